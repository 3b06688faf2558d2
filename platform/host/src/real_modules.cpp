/*
 * Connects the USB bus watcher to the module list through three callbacks: arrivals are attached,
 * departures detached by serial, and the bus's messages logged.
 */
#include "real_modules.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"

namespace {
// Where the system lists its USB devices; without it nothing can arrive.
constexpr char USB_SUBSYSTEM[] = "/sys/bus/usb";
}  // namespace

std::unique_ptr<usb::Bus> watch_bus(Modules& modules, std::string& why) {
  // Logged without giving up: the bus is still started, and its own result decides whether the
  // caller gets one.
  if (access(USB_SUBSYSTEM, F_OK) != 0)
    log_line("--usb: this machine has no USB subsystem (%s: %s): no real module can arrive", USB_SUBSYSTEM,
             std::strerror(errno));
  auto bus = std::make_unique<usb::Bus>();
  // An arrival's NTSTATUS is reduced to accepted or not for the bus.
  usb::BusEvents events{
      [&modules](std::shared_ptr<UsbBackend> module, const std::string& serial, const std::string& location) {
        std::string refused;
        return NT_SUCCESS(modules.attach(std::move(module), serial, location, refused));
      },
      [&modules](const std::string& serial) { modules.detach(serial); },
      [](const std::string& line) { log_line("%s", line.c_str()); }};
  if (!bus->start(std::move(events), why)) return nullptr;
  return bus;
}
