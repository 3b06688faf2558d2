/*
 * Connects the USB bus watcher to the modules, so that arrivals and departures on the bus become
 * attach and detach calls and its messages go to the log.
 */
#include "real_modules.h"

#include "log.h"

std::unique_ptr<usb::Bus> watch_bus(Modules& modules, std::string& why) {
  auto bus = std::make_unique<usb::Bus>();
  usb::BusEvents events{
      [&modules](std::shared_ptr<UsbBackend> module, const std::string& serial, const std::string& location) {
        // The reason for a refusal is dropped here; the bus learns only whether the module was
        // taken.
        std::string refused;
        return NT_SUCCESS(modules.attach(std::move(module), serial, location, refused));
      },
      [&modules](const std::string& serial) { modules.detach(serial); },
      [](const std::string& line) { log_line("%s", line.c_str()); }};
  if (!bus->start(std::move(events), why)) return nullptr;
  return bus;
}
