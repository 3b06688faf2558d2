// Windows: the system's tool-help snapshots beside <windows.h>.
#pragma once
#include "win32/types.h"
#include <tlhelp32.h>
