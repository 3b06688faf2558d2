// Windows: the system's own header.
#pragma once
#include "win32/types.h"
#include <wincrypt.h>
