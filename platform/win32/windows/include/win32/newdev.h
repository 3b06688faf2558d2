// Windows: the system's own header.
#pragma once
#include "win32/setupapi.h"
#include <newdev.h>
