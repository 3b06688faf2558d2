// The C API: opaque handles over the library's objects, statuses only, no
// exception ever crosses it.
#include <algorithm>
#include <cstring>
#include <new>

#include "configuration.h"
#include "device.h"
#include "firmware.h"
#include "handles.h"
#include "info.h"
#include "win32/machine.h"
#include "zeldaq/zeldaq.h"


namespace {

constexpr std::uint32_t LINES = 32;

// Devices open in this process: their device library reaches the driver
// under the process's machine root, so that root stays while any is open.
std::mutex roots_mutex;
// Changed under roots_mutex. An open still in progress counts too, because enter_root adds one
// before the device is opened.
std::size_t open_devices = 0;

// Zeroes the whole field first, so the text ends in a zero and no old bytes stay behind it. Text
// that is too long is cut by bytes: a 32-byte field keeps the first 31.
template <std::size_t N>
void copy_text(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// Makes `root` the process's machine root, unless devices are open under another.
zeldaq_status enter_root(const std::string& root) {
  default_root();  // settled before the process's root may change
  std::lock_guard guard(roots_mutex);
  // Opening again under the same root only raises the count. With one device open under /a, an
  // open under /b returns ZELDAQ_E_ROOT; with none open, the root is switched.
  if (win32_root() != root) {
    if (open_devices > 0 || !win32_set_root(root) || win32_root().empty()) return ZELDAQ_E_ROOT;
  }
  // Counted before the device is opened, so that another open cannot switch the root in the middle
  // of Device::open. A successful enter_root needs one leave_root: from open_number if the open
  // fails, otherwise from zeldaq_close.
  ++open_devices;
  return ZELDAQ_OK;
}

// Lowers the count only. The root last entered stays the process's root at zero too, and calls
// that name no root go on using it.
void leave_root() {
  std::lock_guard guard(roots_mutex);
  --open_devices;
}

zeldaq_status open_number(const char* root, std::uint32_t number, std::uint32_t flags, zeldaq_device** device) {
  // Refused before the root is entered, so a bad argument cannot switch the process's root.
  if (flags > ZELDAQ_OPEN_CONTROL || number == ZELDAQ_NO_NUMBER) return ZELDAQ_E_BAD_ARGUMENT;
  if (const zeldaq_status entered = enter_root(root_of(root)); entered != ZELDAQ_OK) return entered;
  Failure failure;
  auto opened = Device::open(number, flags, failure);
  // If the allocation fails, the initializer is not run and `opened` still holds the device. That
  // is how the failure branch tells a device left without a handle from one that did not open.
  zeldaq_device* made = opened ? new (std::nothrow) zeldaq_device{std::move(opened)} : nullptr;
  if (made == nullptr) {
    leave_root();
    // A failure whose status is 0 would read as success to the caller, so the fixed error status
    // replaces it.
    return opened || failure.status == 0 ? static_cast<zeldaq_status>(0xE0000004u) : failure.status;
  }
  *device = made;
  return ZELDAQ_OK;
}

// Every call on a device: its lock held around the device object's operation.
template <class F>
zeldaq_status locked(zeldaq_device* device, bool needs_control, F&& operation) {
  // The null and control checks come before the lock, so a refused call does not wait behind a
  // long operation such as a firmware download.
  if (device == nullptr) return ZELDAQ_E_NULL_POINTER;
  if (needs_control && !device->device->control()) return ZELDAQ_E_NO_CONTROL;
  std::lock_guard guard(device->device->lock());
  // The operation returns the device library's own code; device_status changes only the
  // no-such-device code and passes the others on.
  return device_status(operation(device->device->framework()));
}

zeldaq_status property(zeldaq_device* device, DWORD id, void* buffer, DWORD size, bool read) {
  if (buffer == nullptr) return ZELDAQ_E_NULL_POINTER;
  return locked(device, false, [&](FrameworkDevice& f) {
    // Property takes the count by pointer. This copy is dropped afterwards, since the callers have
    // fixed sizes of 4 or 32 bytes.
    DWORD count = size;
    return f.dio().Property(id, &count, buffer, read ? ZDAQ_PROPERTY_READ : 0);
  });
}

// Checks the arguments of the single-line calls without touching the device. The reads pass their
// level pointer to be tested; the write has a plain value and passes false.
zeldaq_status line_operation(zeldaq_device* device, std::uint32_t line, bool needs_level_pointer, const void* level) {
  if (device == nullptr) return ZELDAQ_E_NULL_POINTER;
  if (needs_level_pointer && level == nullptr) return ZELDAQ_E_NULL_POINTER;
  return line < LINES ? ZELDAQ_OK : ZELDAQ_E_BAD_ARGUMENT;
}

}  // namespace

extern "C" {

const char* zeldaq_default_root(void) { return default_root().c_str(); }

zeldaq_status zeldaq_list(const char* root, zeldaq_device_entry* entries, size_t capacity, size_t* count) {
  // Null `entries` with capacity 0 asks for the count alone. The status is then
  // ZELDAQ_E_BUFFER_TOO_SMALL if there are devices and ZELDAQ_OK if there are none.
  if (count == nullptr || (entries == nullptr && capacity > 0)) return ZELDAQ_E_NULL_POINTER;
  std::vector<wire::DeviceRecord> records;
  std::string why;
  if (const zeldaq_status status = list_devices(root_of(root), records, why); status != ZELDAQ_OK) return status;
  *count = records.size();
  // With 5 devices and room for 3, the first 3 entries are filled, *count is 5 and the status is
  // ZELDAQ_E_BUFFER_TOO_SMALL. The caller may read only the smaller of capacity and *count.
  for (std::size_t i = 0; i < std::min(capacity, records.size()); ++i) {
    const wire::DeviceRecord& r = records[i];
    zeldaq_device_entry& e = entries[i];
    e = {};
    e.number = r.number;
    e.product_id = r.product_id;
    copy_text(e.model, wire::get_text(r.model));
    copy_text(e.serial, wire::get_text(r.serial));
    copy_text(e.state, wire::get_text(r.state));
    copy_text(e.description, wire::get_text(r.description));
  }
  return capacity < records.size() ? ZELDAQ_E_BUFFER_TOO_SMALL : ZELDAQ_OK;
}

zeldaq_status zeldaq_configure(const char* root, size_t* assigned) {
  std::vector<wire::ConfigureOutcome> outcomes;
  std::string why;
  const zeldaq_status status = configure_devices(root_of(root), outcomes, why);
  // Written whatever the status, so a caller can learn how many modules have a number even when
  // the call as a whole failed.
  if (assigned != nullptr)
    *assigned = static_cast<std::size_t>(std::count_if(outcomes.begin(), outcomes.end(),
                                                       [](const auto& o) { return o.number != wire::NO_NUMBER; }));
  return status;
}

zeldaq_status zeldaq_resolve_serial(const char* root, const char* serial, uint32_t* number) {
  if (serial == nullptr || number == nullptr) return ZELDAQ_E_NULL_POINTER;
  std::string why;
  return resolve_serial(root_of(root), serial, *number, why);
}

zeldaq_status zeldaq_changes_open(const char* root, zeldaq_changes** changes) {
  if (changes == nullptr) return ZELDAQ_E_NULL_POINTER;
  *changes = nullptr;
  // The caller's handle stays null unless the subscription succeeds, and closing a null handle
  // does nothing.
  Changes* made = nullptr;
  std::string why;
  if (const zeldaq_status status = Changes::open(root_of(root), made, why); status != ZELDAQ_OK) return status;
  *changes = new zeldaq_changes{std::unique_ptr<Changes>(made)};
  return ZELDAQ_OK;
}

int zeldaq_changes_fd(const zeldaq_changes* changes) { return changes ? changes->changes->fd() : -1; }

zeldaq_status zeldaq_changes_read(zeldaq_changes* changes, zeldaq_change* out, size_t capacity, size_t* count) {
  if (changes == nullptr || count == nullptr || (out == nullptr && capacity > 0)) return ZELDAQ_E_NULL_POINTER;
  return changes->changes->read(out, capacity, *count);
}

zeldaq_status zeldaq_changes_wait(zeldaq_changes* changes, int timeout_ms, zeldaq_change* out, size_t capacity,
                                  size_t* count) {
  if (changes == nullptr || count == nullptr || (out == nullptr && capacity > 0)) return ZELDAQ_E_NULL_POINTER;
  // Unlike zeldaq_watch_wait, this call has no endless wait: 0 looks once, and a time that runs
  // out without a change gives ZELDAQ_OK with *count 0.
  if (timeout_ms < 0) return ZELDAQ_E_BAD_ARGUMENT;
  return changes->changes->wait(timeout_ms, out, capacity, *count);
}

void zeldaq_changes_close(zeldaq_changes* changes) { delete changes; }

zeldaq_status zeldaq_open(const char* root, uint32_t number, uint32_t flags, zeldaq_device** device) {
  if (device == nullptr) return ZELDAQ_E_NULL_POINTER;
  *device = nullptr;
  return open_number(root, number, flags, device);
}

zeldaq_status zeldaq_open_serial(const char* root, const char* serial, uint32_t flags, zeldaq_device** device) {
  if (device == nullptr || serial == nullptr) return ZELDAQ_E_NULL_POINTER;
  *device = nullptr;
  // The serial is looked up before open_number enters the root, so a serial that is not found
  // leaves the process's root and the device count as they were.
  std::uint32_t number = 0;
  std::string why;
  if (const zeldaq_status status = resolve_serial(root_of(root), serial, number, why); status != ZELDAQ_OK)
    return status;
  return open_number(root, number, flags, device);
}

void zeldaq_close(zeldaq_device* device) {
  if (device == nullptr) return;
  // The root is released after the device is gone, because the Device destructor may still call
  // the device library, which needs the root in place.
  delete device;
  leave_root();
}

zeldaq_status zeldaq_get_info(zeldaq_device* device, zeldaq_info* info) {
  if (info == nullptr) return ZELDAQ_E_NULL_POINTER;
  return locked(device, false, [&](FrameworkDevice& f) { return device_info(f, *info); });
}

zeldaq_status zeldaq_read_inputs(zeldaq_device* device, uint32_t start_port, uint32_t count, uint8_t* values) {
  // Null is accepted with count 0. The port range is not tested here but goes to the device
  // library as given.
  if (values == nullptr && count > 0) return ZELDAQ_E_NULL_POINTER;
  return locked(device, true, [&](FrameworkDevice& f) { return f.dio().ReadInputPorts(start_port, count, values); });
}

zeldaq_status zeldaq_read_input_line(zeldaq_device* device, uint32_t line, int* level) {
  if (const zeldaq_status bad = line_operation(device, line, true, level); bad != ZELDAQ_OK) return bad;
  return locked(device, true, [&](FrameworkDevice& f) {
    BYTE value = 0;
    // *level is written even when the code is an error, so it means something only with ZELDAQ_OK.
    // A refusal before the operation runs leaves it untouched.
    const DWORD code = f.dio().ReadInputBit(line / 8, line % 8, &value);
    *level = value;
    return code;
  });
}

zeldaq_status zeldaq_write_outputs(zeldaq_device* device, uint32_t start_port, uint32_t count, const uint8_t* values) {
  if (values == nullptr && count > 0) return ZELDAQ_E_NULL_POINTER;
  return locked(device, true, [&](FrameworkDevice& f) { return f.dio().WriteOutputPorts(start_port, count, values); });
}

zeldaq_status zeldaq_write_output_line(zeldaq_device* device, uint32_t line, int level) {
  if (const zeldaq_status bad = line_operation(device, line, false, nullptr); bad != ZELDAQ_OK) return bad;
  // Other values are refused because the cast to BYTE would change some of them: 256 would be
  // written as 0.
  if (level != 0 && level != 1) return ZELDAQ_E_BAD_ARGUMENT;
  return locked(device, true, [&](FrameworkDevice& f) {
    return f.dio().WriteOutputBit(line / 8, line % 8, static_cast<BYTE>(level));
  });
}

zeldaq_status zeldaq_read_outputs(zeldaq_device* device, uint32_t start_port, uint32_t count, uint8_t* values) {
  if (values == nullptr && count > 0) return ZELDAQ_E_NULL_POINTER;
  return locked(device, true,
                [&](FrameworkDevice& f) { return f.dio().ReadBackOutputPorts(start_port, count, values); });
}

zeldaq_status zeldaq_read_output_line(zeldaq_device* device, uint32_t line, int* level) {
  if (const zeldaq_status bad = line_operation(device, line, true, level); bad != ZELDAQ_OK) return bad;
  return locked(device, true, [&](FrameworkDevice& f) {
    BYTE value = 0;
    const DWORD code = f.dio().ReadBackOutputBit(line / 8, line % 8, &value);
    *level = value;
    return code;
  });
}

zeldaq_status zeldaq_get_inversion(zeldaq_device* device, uint8_t mask[4]) {
  // A device opened without control is not refused here: property() asks locked() for none, and
  // the device library's own code is the answer.
  return property(device, ZDAQ_PROP_INPUT_INVERSION, mask, 4, true);
}
zeldaq_status zeldaq_set_inversion(zeldaq_device* device, const uint8_t mask[4]) {
  // Property has one non-const buffer for both directions, hence the cast. Without the read flag
  // the call is a write.
  return property(device, ZDAQ_PROP_INPUT_INVERSION, const_cast<uint8_t*>(mask), 4, false);
}
zeldaq_status zeldaq_get_triggers(zeldaq_device* device, uint8_t triggers[32]) {
  return property(device, ZDAQ_PROP_TRIGGERS, triggers, 32, true);
}
zeldaq_status zeldaq_set_triggers(zeldaq_device* device, const uint8_t triggers[32]) {
  // All 32 bytes are checked before any is written, so one bad value leaves the device as it was.
  // Null skips this check and is refused by property().
  if (triggers != nullptr && std::any_of(triggers, triggers + 32, [](uint8_t t) { return t > ZELDAQ_EDGE_BOTH; }))
    return ZELDAQ_E_BAD_ARGUMENT;
  return property(device, ZDAQ_PROP_TRIGGERS, const_cast<uint8_t*>(triggers), 32, false);
}
zeldaq_status zeldaq_get_pattern_mask(zeldaq_device* device, uint8_t mask[4]) {
  if (mask == nullptr) return ZELDAQ_E_NULL_POINTER;
  return locked(device, false, [&](FrameworkDevice& f) { return read_pattern_mask(f.dio(), mask); });
}
zeldaq_status zeldaq_set_pattern_mask(zeldaq_device* device, const uint8_t mask[4]) {
  if (mask == nullptr) return ZELDAQ_E_NULL_POINTER;
  return locked(device, false, [&](FrameworkDevice& f) { return write_pattern_mask(f.dio(), mask); });
}

zeldaq_status zeldaq_property(zeldaq_device* device, int module, uint32_t property_id, uint32_t* count, void* buffer,
                              uint32_t flags) {
  if (count == nullptr) return ZELDAQ_E_NULL_POINTER;
  if (module != 0 && module != 1) return ZELDAQ_E_BAD_ARGUMENT;
  return locked(device, false, [&](FrameworkDevice& f) {
    ZDaqInterface& target = module == 0 ? static_cast<ZDaqInterface&>(f.device()) : f.dio();
    // Here the count does go back to the caller, also when the code is an error. A null `buffer`
    // is passed on as it is.
    DWORD n = *count;
    const DWORD code = target.Property(property_id, &n, buffer, flags);
    *count = n;
    return code;
  });
}

zeldaq_status zeldaq_watch_lines(zeldaq_device* device, const uint32_t* lines, size_t count, int edge,
                                 zeldaq_watch** watch) {
  if (device == nullptr || lines == nullptr || watch == nullptr) return ZELDAQ_E_NULL_POINTER;
  *watch = nullptr;
  if (count == 0 || count > LINES || edge < ZELDAQ_EDGE_RISING || edge > ZELDAQ_EDGE_BOTH) return ZELDAQ_E_BAD_ARGUMENT;
  // Tested here because Device::watch_lines takes the device's lock itself, so this call does not
  // go through locked().
  if (!device->device->control()) return ZELDAQ_E_NO_CONTROL;
  std::vector<unsigned> wanted;
  for (std::size_t i = 0; i < count; ++i) {
    if (lines[i] >= LINES) return ZELDAQ_E_BAD_ARGUMENT;
    if (std::find(wanted.begin(), wanted.end(), lines[i]) == wanted.end()) wanted.push_back(lines[i]);
  }
  Watch* made = nullptr;
  // On success the new handle takes over `made`; zeldaq_watch_close deletes both.
  if (const zeldaq_status status = device->device->watch_lines(wanted, edge, made); status != ZELDAQ_OK) return status;
  *watch = new zeldaq_watch{made};
  return ZELDAQ_OK;
}

zeldaq_status zeldaq_watch_pattern(zeldaq_device* device, uint32_t port, uint8_t mask, zeldaq_watch** watch) {
  if (device == nullptr || watch == nullptr) return ZELDAQ_E_NULL_POINTER;
  *watch = nullptr;
  // The port is checked later, by Device::watch_pattern, against the number of pattern ports the
  // device reports.
  if (!device->device->control()) return ZELDAQ_E_NO_CONTROL;
  Watch* made = nullptr;
  if (const zeldaq_status status = device->device->watch_pattern(port, mask, made); status != ZELDAQ_OK)
    return status;
  *watch = new zeldaq_watch{made};
  return ZELDAQ_OK;
}

int zeldaq_watch_fd(const zeldaq_watch* watch) { return watch ? watch->watch->fd() : -1; }

zeldaq_status zeldaq_watch_wait(zeldaq_watch* watch, int timeout_ms, zeldaq_event* events, size_t capacity,
                                size_t* count) {
  if (watch == nullptr || events == nullptr || count == nullptr) return ZELDAQ_E_NULL_POINTER;
  *count = 0;
  // -1 waits without limit and 0 looks once. Capacity 0 is refused because harvest would take
  // nothing, the signalled event would keep the poll ready, and Watch::wait would spin.
  if (timeout_ms < -1 || capacity == 0) return ZELDAQ_E_BAD_ARGUMENT;
  return watch->watch->wait(timeout_ms, events, capacity, *count);
}

zeldaq_status zeldaq_watch_clear(zeldaq_watch* watch) {
  if (watch == nullptr) return ZELDAQ_E_NULL_POINTER;
  return watch->watch->clear();
}

void zeldaq_watch_close(zeldaq_watch* watch) {
  if (watch == nullptr) return;
  // The device is null if it was closed first; its destructor has then stopped the events already.
  // Otherwise unwatch must run before the deletes, since the device's list points at this Watch
  // and unwatch reads its members.
  if (Device* device = watch->watch->device()) device->unwatch(*watch->watch);
  delete watch->watch;
  delete watch;
}

zeldaq_status zeldaq_download_firmware(zeldaq_device* device, const char* path, uint32_t flags,
                                       zeldaq_progress_fn progress, void* context) {
  if (device == nullptr || path == nullptr) return ZELDAQ_E_NULL_POINTER;
  if (flags & ~ZELDAQ_FIRMWARE_ALLOW_NOT_NEWER) return ZELDAQ_E_BAD_ARGUMENT;
  if (!device->device->control()) return ZELDAQ_E_NO_CONTROL;
  // Held for the whole download: other locked calls on this device wait until it ends, and
  // progress calls made from inside it run with the lock held.
  std::lock_guard guard(device->device->lock());
  return download_firmware(device->device->framework(), path, flags & ZELDAQ_FIRMWARE_ALLOW_NOT_NEWER, progress, context);
}

}  // extern "C"
