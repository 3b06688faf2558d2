// The current device node of the process: the set and element that
// CreateDeviceNode made, for the operations that work on that node.
#pragma once
#include "win32/setupapi.h"

struct CurrentNode {
  // NULL before the first CreateDeviceNode and after the node was closed or
  // deleted; INVALID_HANDLE_VALUE when the set could not be created.
  HDEVINFO set = nullptr;
  SP_DEVINFO_DATA device = {};
};

CurrentNode& CurrentDeviceNode();
