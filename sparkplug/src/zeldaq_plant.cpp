/*
 * Puts the library's C calls behind the Plant and Module interfaces, turning fixed-size records
 * into strings and vectors. The plant holds one subscription to device changes, opened on first
 * need by listing or by reading changes, and dropped when a read fails. Opening a module gives an
 * object that owns its device handle and, when the model has inputs, a watch on its input lines.
 * Events and changes are taken in bounded rounds, so a busy device cannot hold the caller for
 * good.
 */
#include "zeldaq_plant.h"

#include <zeldaq/zeldaq.h>

#include <cstring>

namespace spark {
namespace {

class ZeldaqModule : public Module {
 public:
  ZeldaqModule(zeldaq_device* device, zeldaq_watch* watch, ModuleInfo info)
      : device_(device), watch_(watch), info_(std::move(info)) {}
  ~ZeldaqModule() override {
    // The watch was made from the device, so it is closed first.
    zeldaq_watch_close(watch_);
    zeldaq_close(device_);
  }
  // A copy would close the same two handles a second time.
  ZeldaqModule(const ZeldaqModule&) = delete;
  ZeldaqModule& operator=(const ZeldaqModule&) = delete;

  const ModuleInfo& info() const override { return info_; }
  // Without inputs there is no watch, and -1 is a descriptor that poll() passes over.
  int event_fd() const override { return watch_ ? zeldaq_watch_fd(watch_) : -1; }

  Status take_events(std::vector<LineEvent>& events) override {
    if (!watch_) return 0;
    zeldaq_event taken[64];
    // At most four full rounds of 64, which makes EVENT_BATCH; a shorter round means nothing more
    // is waiting. Events added before a failing round stay in the vector.
    for (std::size_t total = 0; total < EVENT_BATCH;) {
      std::size_t count = 0;
      const Status status = zeldaq_watch_wait(watch_, 0, taken, 64, &count);
      if (status != 0) return status;
      for (std::size_t i = 0; i < count; ++i) {
        // These entries are not passed on as line events, but they still count towards the batch.
        if (taken[i].line >= ZELDAQ_PORT_EVENT) continue;
        LineEvent event;
        event.line = taken[i].line;
        event.coalesced = taken[i].coalesced != 0;
        std::memcpy(event.ports, taken[i].ports, 4);
        // Seconds become whole milliseconds with the fraction cut off: 1.2345 gives 1234.
        event.time_ms = static_cast<std::uint64_t>(taken[i].time * 1000.0);
        events.push_back(event);
      }
      total += count;
      if (count < 64) break;
    }
    return 0;
  }
  Status read_inputs(std::uint8_t ports[4]) override { return ok(zeldaq_read_inputs(device_, 0, info_.input_ports, ports)); }
  Status read_outputs(std::uint8_t ports[4]) override {
    return ok(zeldaq_read_outputs(device_, 0, info_.output_ports, ports));
  }
  Status write_output_port(unsigned port, std::uint8_t value) override {
    return ok(zeldaq_write_outputs(device_, port, 1, &value));
  }
  Status write_output_line(unsigned line, bool level) override {
    return ok(zeldaq_write_output_line(device_, line, level ? 1 : 0));
  }

 private:
  // Ranges are the model's own, so the warning is no news.
  static Status ok(Status status) { return status == ZELDAQ_W_RANGE_ADJUSTED ? 0 : status; }

  zeldaq_device* device_;
  zeldaq_watch* watch_;
  ModuleInfo info_;
};

Change::Kind kind_of(int kind) {
  switch (kind) {
    case ZELDAQ_CHANGE_ARRIVED: return Change::arrived;
    case ZELDAQ_CHANGE_REMOVED: return Change::removed;
    case ZELDAQ_CHANGE_PENDING: return Change::pending;
    default: return Change::changed;
  }
}

// A field filled to its last byte has no terminator, so the array size bounds the search.
std::string text(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

ZeldaqPlant::~ZeldaqPlant() { zeldaq_changes_close(changes_); }

// Does nothing while a subscription is open, so each entry point may call it first.
Status ZeldaqPlant::follow() {
  if (changes_) return 0;
  return zeldaq_changes_open(root(), &changes_);
}

int ZeldaqPlant::changes_fd() const { return changes_ ? zeldaq_changes_fd(changes_) : -1; }

Status ZeldaqPlant::take_changes(std::vector<Change>& changes) {
  if (const Status status = follow(); status != 0) return status;
  zeldaq_change taken[32];
  // Eight rounds of 32 take at most 256 changes in one call.
  for (int round = 0; round < 8; ++round) {
    std::size_t count = 0;
    const Status status = zeldaq_changes_read(changes_, taken, 32, &count);
    if (status != 0) {
      // Followed afresh at the next listing, which the edge node makes next.
      zeldaq_changes_close(changes_);
      changes_ = nullptr;
      return status;
    }
    for (std::size_t i = 0; i < count; ++i)
      changes.push_back({kind_of(taken[i].kind), text(taken[i].serial, sizeof taken[i].serial),
                         text(taken[i].state, sizeof taken[i].state)});
    if (count < 32) break;
  }
  return 0;
}

Status ZeldaqPlant::list(std::vector<Listed>& modules) {
  // Following starts before the listing, so a module that comes or goes while the list is read
  // still shows up as a change.
  if (const Status status = follow(); status != 0) return status;
  std::vector<zeldaq_device_entry> entries(32);
  std::size_t count = 0;
  Status status = zeldaq_list(root(), entries.data(), entries.size(), &count);
  if (status == ZELDAQ_E_BUFFER_TOO_SMALL) {
    // The failed call left the needed size in count. Should the list outgrow that before the
    // second call, its status goes back to the caller.
    entries.resize(count);
    status = zeldaq_list(root(), entries.data(), entries.size(), &count);
  }
  if (status != 0) return status;
  // Cleared only now, so a failed listing leaves the caller's vector as it was.
  modules.clear();
  for (std::size_t i = 0; i < count && i < entries.size(); ++i)
    modules.push_back({text(entries[i].serial, sizeof entries[i].serial), text(entries[i].state, sizeof entries[i].state),
                       entries[i].number != ZELDAQ_NO_NUMBER});
  return 0;
}

Status ZeldaqPlant::open(const std::string& serial, std::unique_ptr<Module>& module) {
  zeldaq_device* device = nullptr;
  Status status = zeldaq_open_serial(root(), serial.c_str(), ZELDAQ_OPEN_CONTROL, &device);
  if (status != 0) return status;
  zeldaq_info info{};
  status = zeldaq_get_info(device, &info);
  zeldaq_watch* watch = nullptr;
  if (status == 0 && info.input_ports > 0) {
    uint32_t lines[32];
    // Lines are numbered through the ports, eight to each: two input ports give 0 to 15.
    for (uint32_t line = 0; line < 8 * info.input_ports && line < 32; ++line) lines[line] = line;
    status = zeldaq_watch_lines(device, lines, 8 * info.input_ports, ZELDAQ_EDGE_BOTH, &watch);
  }
  // Reached when either the info or the watch failed. No ZeldaqModule owns the device yet, so it
  // has to be closed here.
  if (status != 0) {
    zeldaq_close(device);
    return status;
  }
  module = std::make_unique<ZeldaqModule>(
      device, watch,
      ModuleInfo{text(info.serial, sizeof info.serial), text(info.model, sizeof info.model),
                 text(info.firmware_version, sizeof info.firmware_version), info.input_ports, info.output_ports});
  return 0;
}

std::string ZeldaqPlant::describe(Status status) const { return zeldaq_strerror(status); }

}  // namespace spark
