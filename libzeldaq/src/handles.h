// What the C API's opaque handles hold. Private to the library (and to the
// benchmark, which reaches a device's object through them).
#pragma once
#include <memory>

#include "configuration.h"
#include "device.h"

struct zeldaq_device {
  std::unique_ptr<Device> device;
};
struct zeldaq_watch {
  Watch* watch;
};
struct zeldaq_changes {
  std::unique_ptr<Changes> changes;
};
