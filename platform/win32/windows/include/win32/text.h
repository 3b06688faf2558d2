// Windows: part of the system's <windows.h>.
#pragma once
#include "win32/types.h"
