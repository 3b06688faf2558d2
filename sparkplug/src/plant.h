// The device side as the edge node sees it: the modules of a machine root,
// their changes, and one opened module's ports and events. The framework
// library stands behind it (zeldaq_plant.cpp); the tests put their own.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace spark {

using Status = std::uint32_t;  // the framework library's codes: 0 success

struct ModuleInfo {
  std::string serial;
  std::string model;
  std::string firmware;
  unsigned input_ports = 0;   // 0 to 4
  unsigned output_ports = 0;  // 0 to 4
};

struct LineEvent {
  unsigned line = 0;          // port * 8 + bit
  bool coalesced = false;     // earlier occurrences may have been swallowed by the latch
  std::uint8_t ports[4]{};    // the input ports captured at the event
  std::uint64_t time_ms = 0;  // when the edge node received it, ms since the epoch
};

struct Change {
  enum Kind { arrived, removed, changed, pending } kind;
  std::string serial;
  std::string state;  // as the library words it: "running", "disabled", ...
};

struct Listed {
  std::string serial;
  std::string state;
  bool numbered = false;  // a device number is configured for it
};

class Module {
 public:
  virtual ~Module() = default;
  virtual const ModuleInfo& info() const = 0;
  // Readable while events wait; -1 when the module has no input lines.
  virtual int event_fd() const = 0;
  // The events waiting, without waiting (appended); an error when the module left.
  virtual Status take_events(std::vector<LineEvent>& events) = 0;
  virtual Status read_inputs(std::uint8_t ports[4]) = 0;
  virtual Status read_outputs(std::uint8_t ports[4]) = 0;
  virtual Status write_output_port(unsigned port, std::uint8_t value) = 0;
  virtual Status write_output_line(unsigned line, bool level) = 0;
};

class Plant {
 public:
  virtual ~Plant() = default;
  // Readable when changes wait.
  virtual int changes_fd() const = 0;
  virtual Status take_changes(std::vector<Change>& changes) = 0;
  virtual Status list(std::vector<Listed>& modules) = 0;
  // The module with its control handle, and its input lines watched.
  virtual Status open(const std::string& serial, std::unique_ptr<Module>& module) = 0;
  virtual std::string describe(Status status) const = 0;
};

}  // namespace spark
