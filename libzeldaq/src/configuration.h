// The configuration as zeldaqd tells it: the device list, numbers for new
// modules, a serial's number, and the devices' changes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host/wire.h"
#include "zeldaq/zeldaq.h"

// The Win32 layer's root as the process found it first, before the library
// made any other root the process's own.
const std::string& default_root();
// The machine root a call names: `root`, else the process's (the Win32
// layer's: the one the process chose, else ZELDAQ_ROOT, else the default).
std::string root_of(const char* root);

// Each returns ZELDAQ_OK, or the status with the reason.
zeldaq_status list_devices(const std::string& root, std::vector<wire::DeviceRecord>& records, std::string& why);
zeldaq_status configure_devices(const std::string& root, std::vector<wire::ConfigureOutcome>& outcomes,
                                std::string& why);
zeldaq_status resolve_serial(const std::string& root, const std::string& serial, std::uint32_t& number,
                             std::string& why);

// A subscription to the devices' changes.
class Changes {
 public:
  static zeldaq_status open(const std::string& root, Changes*& changes, std::string& why);
  int fd() const { return socket_.get(); }
  // Up to `capacity` changes that have come, without waiting;
  // ZELDAQ_E_NOT_RUNNING once zeldaqd is gone.
  zeldaq_status read(zeldaq_change* out, std::size_t capacity, std::size_t& count);
  zeldaq_status wait(int timeout_ms, zeldaq_change* out, std::size_t capacity, std::size_t& count);

 private:
  wire::Fd socket_;
  bool gone_ = false;
};
