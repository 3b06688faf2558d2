// zeldaqd --usb: the family's modules on the machine's USB buses arrive and
// leave through the same Plug and Play path as simulated ones.
#pragma once
#include <memory>
#include <string>

#include "modules.h"
#include "usb/bus.h"

// Watching from now on (the modules present arrive at once); null with why
// when libusb cannot start. `modules` must outlive the bus.
std::unique_ptr<usb::Bus> watch_bus(Modules& modules, std::string& why);
