// A firmware download over the firmware page's download core.
#pragma once
#include "framework.h"
#include "zeldaq/zeldaq.h"

// Under the device's lock: the file checked against the device (model, not
// newer unless `allow_not_newer`), then erased, programmed and finished.
zeldaq_status download_firmware(FrameworkDevice& device, const char* path, bool allow_not_newer,
                                zeldaq_progress_fn progress, void* context);
