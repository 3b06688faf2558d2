#pragma once
#include "setwright/api.h"

// Asks the system to restart the local computer once it has shut down: no
// message, no delay, applications not forced closed, reason "planned,
// hardware, installation". Whether the request was accepted is not reported.
extern "C" SETWRIGHT_API void RebootSystem(void);
