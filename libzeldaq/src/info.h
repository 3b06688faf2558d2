// What the device object tells of a device, as zeldaq_info holds it.
#pragma once
#include <string>

#include "framework.h"
#include "zeldaq/zeldaq.h"

// A UTF-16 text property as UTF-8; "?" with the code when it cannot be read.
std::string text_property(ZDaqInterface& object, DWORD id);

// Under the device's lock.
zeldaq_status device_info(FrameworkDevice& device, zeldaq_info& info);
