// Windows: the C runtime's own header.
#pragma once
#include <io.h>
