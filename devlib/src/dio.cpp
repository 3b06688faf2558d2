// The digital-I/O module: ports, lines and events.
#include <algorithm>
#include <cstring>
#include <optional>

#include "common/ioctl.h"
#include "driver.h"
#include "win32/sync.h"

namespace {

// What a port read asks the driver for at most, whatever the range.
constexpr DWORD PORT_READ_OUTPUT_LENGTH = 16;

struct Range {
  DWORD start;
  DWORD count;
  DWORD result;
};

// A start port beyond the device wraps around and a count beyond it is cut;
// either is told by the warning. A device without ports has no range at all.
Range fix_range(DWORD start, DWORD count, unsigned ports) {
  if (ports == 0) return {start, count, code(ZEL_E_OUT_OF_RANGE)};
  Range range{start, count, 0};
  if (range.start >= ports) {
    range.start %= ports;
    range.result = code(ZEL_W_RANGE_ADJUSTED);
  }
  if (range.count > ports) {
    range.count = ports;
    range.result = code(ZEL_W_RANGE_ADJUSTED);
  }
  return range;
}

bool is_error(DWORD result) { return (result >> 30) == 3; }

// The event index (1 to 40) of a module event.
std::optional<unsigned> module_event_index(DWORD event_id) {
  const auto index = event_id_to_index(event_id);
  if (!index || *index < 1 || *index > DIO_EVENT_COUNT) return std::nullopt;
  return index;
}

// A failed request is reported with the driver's code and nothing is
// delivered; otherwise the range's own result.
DWORD read_ports(const KernDevice& kern, DWORD ioctl, unsigned ports, DWORD start, DWORD count, BYTE* buffer) {
  if (!buffer) return code(ZEL_E_NULL_POINTER);
  const Range range = fix_range(start, count, ports);
  if (is_error(range.result)) return range.result;
  const PortRange request{static_cast<std::int32_t>(range.start), range.count, reinterpret_cast<std::uintptr_t>(buffer)};
  const DWORD status = send(kern, ioctl, &request, sizeof request, buffer, PORT_READ_OUTPUT_LENGTH);
  return status != 0 ? status : range.result;
}

// Bit numbers are not checked: bits 8 to 31 read as 0. Delivered only when
// the port was read without a remark.
DWORD deliver_bit(DWORD read_result, const BYTE (&port)[PORT_READ_OUTPUT_LENGTH], DWORD bit, BYTE* value) {
  if (read_result == 0) *value = static_cast<BYTE>((port[0] >> (bit % 32)) & 1);
  return read_result;
}

}  // namespace

DioModule::~DioModule() {
  for (HANDLE& event : events)
    if (event) CloseHandle(event);
}

DWORD DioModule::InterfaceVersion() { return INTERFACE_VERSION; }
DWORD DioModule::ModuleKind() { return ZDAQ_MODULE_KIND_DIO; }
DWORD DioModule::Number() { return 0; }
DWORD DioModule::AccessMode() { return kern->access_mode; }
DWORD DioModule::Reserved5() { return code(ZEL_E_NOT_SUPPORTED); }
DWORD DioModule::Reserved17() { return code(ZEL_E_NOT_SUPPORTED); }

DWORD DioModule::EventHandle(DWORD eventId, HANDLE* event) {
  const auto index = module_event_index(eventId);
  if (!index) {
    if (event) *event = nullptr;
    return code(ZEL_E_EVENT_NOT_SUPPORTED);
  }
  return provide_event(*kern, eventId, events[*index - 1], event);
}

// Status and clear know the device's event too: its latch is index 0.
DWORD DioModule::EventStatus(DWORD eventId, ZDaqEventStatus* status) {
  const auto index = event_id_to_index(eventId);
  return index ? read_latch(*kern, *index, status) : code(ZEL_E_EVENT_NOT_SUPPORTED);
}

DWORD DioModule::ClearEventStatus(DWORD eventId) {
  const auto index = event_id_to_index(eventId);
  return index ? clear_latch(*kern, *index) : code(ZEL_E_EVENT_NOT_SUPPORTED);
}

DWORD DioModule::ReadInputPorts(DWORD startPort, DWORD portCount, BYTE* buffer) {
  return read_ports(*kern, IOCTL_DIO_READ_INPUT, port_count(kern->block->input_ports), startPort, portCount, buffer);
}

DWORD DioModule::ReadBackOutputPorts(DWORD startPort, DWORD portCount, BYTE* buffer) {
  return read_ports(*kern, IOCTL_DIO_READ_OUTPUT, port_count(kern->block->output_ports), startPort, portCount,
                    buffer);
}

DWORD DioModule::ReadInputBit(DWORD port, DWORD bit, BYTE* value) {
  if (!value) return code(ZEL_E_NULL_POINTER);
  BYTE data[PORT_READ_OUTPUT_LENGTH] = {};
  return deliver_bit(ReadInputPorts(port, 1, data), data, bit, value);
}

DWORD DioModule::ReadBackOutputBit(DWORD port, DWORD bit, BYTE* value) {
  if (!value) return code(ZEL_E_NULL_POINTER);
  BYTE data[PORT_READ_OUTPUT_LENGTH] = {};
  return deliver_bit(ReadBackOutputPorts(port, 1, data), data, bit, value);
}

DWORD DioModule::WriteOutputPorts(DWORD startPort, DWORD portCount, const BYTE* data) {
  if (!data) return code(ZEL_E_NULL_POINTER);
  const unsigned ports = port_count(kern->block->output_ports);
  if (startPort >= ports || portCount > ports) return code(ZEL_E_OUT_OF_RANGE);
  struct {
    PortWriteHeader header;
    BYTE data[MAX_PORTS];
  } request{{startPort, portCount}, {}};
  static_assert(sizeof request == 12);
  std::memcpy(request.data, data, portCount);
  return send(*kern, IOCTL_DIO_WRITE_OUTPUT, &request, sizeof request);
}

DWORD DioModule::WriteOutputBit(DWORD port, DWORD bit, BYTE value) {
  if (port >= port_count(kern->block->output_ports) || bit >= 8) return code(ZEL_E_OUT_OF_RANGE);
  const PortBitWrite request{port, bit, value != 0 ? 1u : 0u};
  return send(*kern, IOCTL_DIO_WRITE_OUTPUT_BIT, &request, sizeof request);
}

DWORD DioModule::StartEvent(DWORD eventId, DWORD startPort, DWORD portCount, BYTE** data) {
  if (data) *data = nullptr;
  const Range range = fix_range(startPort, portCount, port_count(kern->block->input_ports));
  if (is_error(range.result)) return range.result;
  const auto index = module_event_index(eventId);
  if (!index) return code(ZEL_E_EVENT_NOT_SUPPORTED);
  const EventControl request{EVENT_CONTROL_START, eventId, range.start, range.count};
  const DWORD status = send(*kern, IOCTL_DIO_EVENT_CONTROL, &request, sizeof request);
  if (status != 0) return status;
  if (data) *data = event_record(*kern->block, *index).data;
  return range.result;
}

DWORD DioModule::StopEvent(DWORD eventId) {
  if (!module_event_index(eventId)) return code(ZEL_E_EVENT_NOT_SUPPORTED);
  const EventControl request{EVENT_CONTROL_STOP, eventId, 0, 0};
  return send(*kern, IOCTL_DIO_EVENT_CONTROL, &request, sizeof request);
}
