/*
 * Carries requests to the driver on a device's handle and serves the events of the device object
 * and its module. An event has two sides: a handle, created once per slot and registered by a
 * request, and a latch, reached by its index through the shared block.
 */
#include "driver.h"

#include <algorithm>

#include "common/ioctl.h"
#include "win32/sync.h"
#include "zeldaqutil/zeldaqutil.h"

DWORD send(const KernDevice& kern, DWORD ioctl, const void* input, DWORD input_length, void* output,
           DWORD output_length) {
  return DeviceIoctlWrapper(kern.handle, ioctl, input, input_length, output, output_length, nullptr);
}

void announce_change(const KernDevice& kern) {
  const std::uint32_t id = EVENT_ID_DEVICE_CHANGE;
  send(kern, IOCTL_DAQ_SIGNAL_EVENT, &id, sizeof id);
}

DWORD provide_event(const KernDevice& kern, DWORD event_id, HANDLE& slot, HANDLE* handle) {
  if (!handle) return code(ZEL_E_NULL_POINTER);
  *handle = nullptr;
  // A filled slot is handed out again, so later calls get the same handle and do not register it
  // twice.
  if (!slot) {
    slot = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // A refused registration leaves a handle that is never signalled; the
    // caller's bounded wait then tells. It is not retried, as on Windows.
    if (slot) {
      const EventRegistration registration{event_id, 0, reinterpret_cast<std::uintptr_t>(slot)};
      send(kern, IOCTL_DAQ_REGISTER_EVENTS, &registration, sizeof registration);
    }
  }
  *handle = slot;
  return slot ? 0 : code(ZEL_E_NO_RESOURCES);
}

DWORD read_latch(const KernDevice& kern, unsigned index, ZDaqEventStatus* status) {
  if (!status) return code(ZEL_E_NULL_POINTER);
  status->latched = load_latch(*kern.block, index);
  return 0;
}

DWORD clear_latch(const KernDevice& kern, unsigned index) {
  exchange_latch(*kern.block, index, 0);
  return 0;
}

// A block count of 200 gives MAX_PORTS, while smaller counts pass unchanged; buffers sized by
// MAX_PORTS rely on this bound.
unsigned port_count(std::uint8_t block_count) { return std::min<unsigned>(block_count, MAX_PORTS); }
