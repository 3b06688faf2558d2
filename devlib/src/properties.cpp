// Properties of both interfaces and the device's user data block.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "common/delivery.h"
#include "common/ioctl.h"
#include "driver.h"
#include "zeldaqutil/zeldaqutil.h"

namespace {

// Kinds of the port settings request.
enum : std::uint32_t {
  SETTINGS_WRITE_1 = 0,  // block 1 and the value
  SETTINGS_WRITE_2 = 1,
  SETTINGS_READ_2 = 2,
  SETTINGS_ACTION = 3,
  SETTINGS_READ_1 = 4,
};
// A settings read or the action sends the record without its block.
constexpr DWORD SETTINGS_SHORT_INPUT = 12;
constexpr std::size_t SETTINGS_BLOCK_BYTES = 16;

// Kinds of the line configuration request.
enum : std::uint32_t { LINE_CONFIG_TRIGGERS = 1, LINE_CONFIG_PATTERN_MASK = 5 };
// Trigger settings run from 0 to this value; write_triggers refuses a larger one.
constexpr std::uint8_t MAX_TRIGGER_SETTING = 3;

// Where the last written settings live in the block's part reserved for this
// library, common to every process that has the device open.
constexpr std::size_t CACHE_BLOCK_1 = 0x298 - offsetof(SharedDeviceBlock, library_reserved);
// The positions are written as offsets in the whole block and turned into indexes of
// library_reserved. Each cached block takes 16 bytes, so 0x298, 0x2A8 and 0x2B8 follow each other
// without a gap; a larger SETTINGS_BLOCK_BYTES would make them overlap.
constexpr std::size_t CACHE_BLOCK_2 = 0x2A8 - offsetof(SharedDeviceBlock, library_reserved);
constexpr std::size_t CACHE_VALUE = 0x2B8 - offsetof(SharedDeviceBlock, library_reserved);

constexpr char LIBRARY_VERSION_TEXT[] = "4, 0, 1, 2";
constexpr std::size_t DRIVER_VERSION_BUFFER = 64;
constexpr std::size_t LOCATION_BUFFER = 512;
// The 512-byte buffer holds 256 UTF-16 units: 255 characters and the closing NUL.
constexpr std::size_t LOCATION_MAX_CHARS = 255;
// The three location fields at 0x78 to 0x7B, shown as one text.
constexpr std::size_t LOCATION_FIELDS = 0x78;

bool is_read(DWORD flags) { return flags & ZDAQ_PROPERTY_READ; }

const std::uint8_t* bytes_of(const SharedDeviceBlock& block) { return reinterpret_cast<const std::uint8_t*>(&block); }
std::uint8_t* cache(SharedDeviceBlock& block, std::size_t at) { return block.library_reserved + at; }

DWORD deliver_bytes(const void* value, std::size_t length, DWORD* count, void* buffer) {
  return deliver({static_cast<const std::uint8_t*>(value), length}, count, buffer);
}

DWORD deliver_u32(std::uint32_t value, DWORD* count, void* buffer) {
  return deliver_bytes(&value, sizeof value, count, buffer);
}

// Texts go out as UTF-16 with their NUL, one character per byte of `text`.
DWORD deliver_text(std::string_view text, DWORD* count, void* buffer) {
  std::u16string wide;
  // The cast keeps a char of 0x80 or more from being sign-extended where char is signed: 0xB0
  // becomes 0x00B0, not 0xFFB0.
  for (char c : text) wide.push_back(static_cast<std::uint8_t>(c));
  wide.push_back(u'\0');
  return deliver_bytes(wide.data(), wide.size() * sizeof(char16_t), count, buffer);
}

// "4, 0, 1, 2" reads 4.0.1.2: blanks dropped, commas made periods.
DWORD deliver_version(const char* text, std::size_t capacity, DWORD* count, void* buffer) {
  std::string shown;
  // The capacity ends the scan when the text fills its buffer without a NUL, which a driver's
  // answer could do.
  for (std::size_t i = 0; i < capacity && text[i] != '\0'; ++i)
    if (text[i] != ' ') shown.push_back(text[i] == ',' ? '.' : text[i]);
  return deliver_text(shown, count, buffer);
}

DWORD deliver_driver_version(const KernDevice& kern, DWORD* count, void* buffer) {
  char text[DRIVER_VERSION_BUFFER] = {};
  // The library's text goes in first, with its NUL, and the driver's answer is then written over
  // it.
  std::memcpy(text, LIBRARY_VERSION_TEXT, sizeof LIBRARY_VERSION_TEXT);
  // A driver that does not answer leaves the library's own version.
  send(kern, IOCTL_DAQ_GET_DRIVER_VERSION, nullptr, 0, text, sizeof text);
  return deliver_version(text, sizeof text, count, buffer);
}

DWORD deliver_location(const KernDevice& kern, DWORD* count, void* buffer) {
  char16_t text[LOCATION_BUFFER / sizeof(char16_t)] = {};
  std::size_t length = 0;
  // When the request fails, length stays 0 and the caller gets an empty text, a single NUL, rather
  // than the driver's error.
  if (send(kern, IOCTL_DAQ_GET_LOCATION, nullptr, 0, text, sizeof text) == 0)
    while (length < LOCATION_MAX_CHARS && text[length] != u'\0') ++length;
  // At the limit of 255 this writes the last element of the array, so the text is terminated even
  // when the driver filled the whole buffer.
  text[length] = u'\0';
  return deliver_bytes(text, (length + 1) * sizeof(char16_t), count, buffer);
}

DWORD deliver_location_fields(const SharedDeviceBlock& block, DWORD* count, void* buffer) {
  const std::uint8_t* fields = bytes_of(block) + LOCATION_FIELDS;
  char text[16];
  // The shift binds tighter than the or, so fields[3] is the high byte of the first number. Bytes
  // 02 1F 01 00 give "1 1f-2". The longest text, "FFFF ff-ff", takes 11 bytes with its NUL and
  // fits.
  std::snprintf(text, sizeof text, "%X %02x-%x", fields[2] | fields[3] << 8, fields[1], fields[0]);
  return deliver_text(text, count, buffer);
}

DWORD request_settings(const KernDevice& kern, std::uint32_t kind, PortSettingsRecord& reply) {
  const PortSettingsRecord request{kind, 0, 0, {}};
  // Clearing the reply first means that whatever the driver leaves unwritten reads as 0.
  reply = {};
  return send(kern, IOCTL_DAQ_PORT_SETTINGS, &request, SETTINGS_SHORT_INPUT, &reply, sizeof reply);
}

// A failed request is reported and nothing is delivered; what is delivered
// never goes past the caller's count.
DWORD read_setting(const KernDevice& kern, DWORD id, DWORD* count, void* buffer) {
  if (!buffer) return code(ZEL_E_NULL_POINTER);
  // Two read kinds serve four properties: block 1 and the value come from one record, block 2 and
  // the state from the other.
  const bool block_1 = id == ZDAQ_PROP_SETTINGS_BLOCK_1 || id == ZDAQ_PROP_SETTINGS_VALUE;
  PortSettingsRecord reply;
  const DWORD status = request_settings(kern, block_1 ? SETTINGS_READ_1 : SETTINGS_READ_2, reply);
  if (status != 0) return status;
  if (id == ZDAQ_PROP_SETTINGS_BLOCK_1 || id == ZDAQ_PROP_SETTINGS_BLOCK_2)
    return deliver_bytes(reply.block, port_count(kern.block->output_ports), count, buffer);
  // Only the low byte of the parameter is delivered: parameter_a for the value, parameter_b for
  // the state.
  const auto byte = static_cast<std::uint8_t>(id == ZDAQ_PROP_SETTINGS_VALUE ? reply.parameter_a : reply.parameter_b);
  return deliver_bytes(&byte, sizeof byte, count, buffer);
}

// Block 1 and the value go to the module together, so each write sends the
// last written other half along.
DWORD write_setting(KernDevice& kern, DWORD id, const DWORD* count, const void* buffer) {
  // Writing the state only triggers the action. It carries no data, so it is handled before the
  // pointer checks and succeeds or fails without looking at buffer or count.
  if (id == ZDAQ_PROP_SETTINGS_STATE) {
    const PortSettingsRecord action{SETTINGS_ACTION, 0, 0, {}};
    return send(kern, IOCTL_DAQ_PORT_SETTINGS, &action, SETTINGS_SHORT_INPUT);
  }
  if (!buffer || !count) return code(ZEL_E_NULL_POINTER);
  // A block may be shorter than 16 bytes, even empty, but not longer; the value needs at least one
  // byte because data[0] is read below.
  if (*count > SETTINGS_BLOCK_BYTES || (id == ZDAQ_PROP_SETTINGS_VALUE && *count == 0))
    return code(ZEL_E_BUFFER_TOO_SMALL);
  const auto* data = static_cast<const std::uint8_t*>(buffer);
  SharedDeviceBlock& block = *kern.block;
  // Zeroed so that block bytes the caller does not supply, and parameters not set below, go to the
  // driver as 0.
  PortSettingsRecord request{};
  if (id == ZDAQ_PROP_SETTINGS_VALUE) {
    request.kind = SETTINGS_WRITE_1;
    request.parameter_a = data[0];
    // The value cannot be sent alone, so the block 1 last kept in the shared cache is sent with
    // it. Since the cache is common to all processes on the device, that block may come from
    // another one.
    std::memcpy(request.block, cache(block, CACHE_BLOCK_1), SETTINGS_BLOCK_BYTES);
    std::memcpy(cache(block, CACHE_VALUE), &request.parameter_a, sizeof request.parameter_a);
  } else {
    const bool block_1 = id == ZDAQ_PROP_SETTINGS_BLOCK_1;
    request.kind = block_1 ? SETTINGS_WRITE_1 : SETTINGS_WRITE_2;
    // Only block 1 travels with the value; a write of block 2 leaves parameter_a at 0.
    if (block_1) std::memcpy(&request.parameter_a, cache(block, CACHE_VALUE), sizeof request.parameter_a);
    // Both limits apply: with 2 output ports, a count of 16 copies 2 bytes and a count of 1 copies
    // 1. The other bytes stay 0.
    std::memcpy(request.block, data, std::min<std::size_t>(*count, port_count(block.output_ports)));
    // All 16 bytes are cached, zeros included, so a shorter write leaves nothing of an earlier,
    // longer one behind.
    std::memcpy(cache(block, block_1 ? CACHE_BLOCK_1 : CACHE_BLOCK_2), request.block, SETTINGS_BLOCK_BYTES);
  }
  return send(kern, IOCTL_DAQ_PORT_SETTINGS, &request, sizeof request);
}

// This test and the choices in read_setting and write_setting depend on the settings ids lying
// together from block 1 to the state; an unrelated id placed between them would be treated as a
// setting.
bool is_setting(DWORD id) { return id >= ZDAQ_PROP_SETTINGS_BLOCK_1 && id <= ZDAQ_PROP_SETTINGS_STATE; }

DWORD read_device_property(DeviceObject& device, DWORD id, DWORD* count, void* buffer) {
  const SharedDeviceBlock& block = *device.block;
  switch (id) {
    case ZDAQ_PROP_DESCRIPTION: return DeviceGetDescription(device.device_number, count, buffer);
    case ZDAQ_PROP_PRODUCT_ID: return deliver_u32(block.product_id, count, buffer);
    case ZDAQ_PROP_IDENTIFICATION: return deliver_u32(block.identification, count, buffer);
    case ZDAQ_PROP_LOCATION_FIELDS: return deliver_location_fields(block, count, buffer);
    case ZDAQ_PROP_DRIVER_VERSION: return deliver_driver_version(device, count, buffer);
    case ZDAQ_PROP_LIBRARY_VERSION: return deliver_version(LIBRARY_VERSION_TEXT, sizeof LIBRARY_VERSION_TEXT, count, buffer);
    case ZDAQ_PROP_LOCATION: return deliver_location(device, count, buffer);
    default:
      if (is_setting(id)) return read_setting(device, id, count, buffer);
      // Ids not answered from the block, the driver or the library are looked up by product and
      // module kind, so fixed properties need no case here.
      return PropReadValueDB(block.product_id, ZDAQ_MODULE_KIND_DEVICE, id, count, buffer);
  }
}

DWORD write_device_property(DeviceObject& device, DWORD id, const DWORD* count, const void* buffer) {
  // The description is the one property of the device besides the settings that can be written, so
  // it is tested before the read-only range.
  if (id == ZDAQ_PROP_DESCRIPTION)
    return count ? DeviceSetDescription(device.device_number, *count, buffer) : code(ZEL_E_NULL_POINTER);
  if (id >= ZDAQ_PROP_PRODUCT_ID && id <= ZDAQ_PROP_LOCATION) return code(ZEL_E_READ_ONLY);
  if (is_setting(id)) return write_setting(device, id, count, buffer);
  // Unlike a read, a write does not fall back to the property database, so an id found there is
  // reported as unknown here.
  return code(ZEL_E_UNKNOWN_KIND);
}

// Interrupt lines of the device; the block's count is bounded like a port count.
unsigned interrupt_lines(const SharedDeviceBlock& block) { return 8 * port_count(block.interrupt_ports); }

DWORD read_module_property(const KernDevice& kern, DWORD id, DWORD* count, void* buffer) {
  const SharedDeviceBlock& block = *kern.block;
  std::uint8_t value[MAX_LINES] = {};
  switch (id) {
    case ZDAQ_PROP_TRIGGERS:
      // Lines beyond the device's interrupt ports keep the 0 from the initialisation; the caller
      // is offered all MAX_LINES bytes whatever the device has.
      std::copy_n(block.trigger, interrupt_lines(block), value);
      return deliver_bytes(value, sizeof value, count, buffer);
    case ZDAQ_PROP_PATTERN_MASK:
      for (unsigned line = 0; line < MAX_LINES; ++line) value[line] = (block.pattern_mask[line / 8] >> line % 8) & 1;
      return deliver_bytes(value, sizeof value, count, buffer);
    case ZDAQ_PROP_INPUT_INVERSION: return deliver_bytes(block.input_inversion, sizeof block.input_inversion, count, buffer);
    default: return PropReadValueDB(block.product_id, ZDAQ_MODULE_KIND_DIO, id, count, buffer);
  }
}

// A line configuration request: the header followed directly by N data bytes. The asserts where it
// is used pin the size, since the record goes to the driver as raw bytes.
template <std::size_t N>
struct ArrayWrite {
  ArrayWriteHeader header;
  std::uint8_t data[N];
};

DWORD write_triggers(const KernDevice& kern, const DWORD* count, const std::uint8_t* settings) {
  const unsigned lines = interrupt_lines(*kern.block);
  // One byte for each line the device has is required; bytes beyond that are ignored.
  if (*count < lines) return code(ZEL_E_BUFFER_TOO_SMALL);
  // The header names the real number of lines, while the record keeps its full 44 bytes and the
  // unused entries are 0.
  ArrayWrite<MAX_LINES> request{{LINE_CONFIG_TRIGGERS, 0, lines}, {}};
  static_assert(sizeof request == 44);
  for (unsigned line = 0; line < lines; ++line) {
    // Checked while the request is still being built, so one bad setting refuses the whole write
    // and the driver sees none of it.
    if (settings[line] > MAX_TRIGGER_SETTING) return code(ZEL_E_VALUE_NOT_ALLOWED);
    request.data[line] = settings[line];
  }
  return send(kern, IOCTL_DIO_SET_LINE_CONFIG, &request, sizeof request);
}

DWORD write_pattern_mask(const KernDevice& kern, const DWORD* count, const std::uint8_t* lines) {
  // All MAX_LINES bytes are required, even on a device with fewer lines, because the loop below
  // reads every one.
  if (*count < MAX_LINES) return code(ZEL_E_BUFFER_TOO_SMALL);
  ArrayWrite<MAX_PORTS> request{{LINE_CONFIG_PATTERN_MASK, 0, MAX_PORTS}, {}};
  static_assert(sizeof request == 16);
  for (unsigned line = 0; line < MAX_LINES; ++line)
    if (lines[line] != 0) request.data[line / 8] |= static_cast<std::uint8_t>(1u << line % 8);
  return send(kern, IOCTL_DIO_SET_LINE_CONFIG, &request, sizeof request);
}

// The driver applies the mask to input reads and captured event data; it
// takes it from the block, so no request is needed.
DWORD write_input_inversion(const KernDevice& kern, const DWORD* count, const std::uint8_t* mask) {
  if (*count < sizeof kern.block->input_inversion) return code(ZEL_E_BUFFER_TOO_SMALL);
  // The copy changes the block shared by every process that has the device open, so the new mask
  // counts for their reads as well. Extra bytes from the caller are ignored.
  std::memcpy(kern.block->input_inversion, mask, sizeof kern.block->input_inversion);
  return 0;
}

DWORD write_module_property(const KernDevice& kern, DWORD id, const DWORD* count, const void* buffer) {
  // The id is tested before the pointers, so an id that cannot be written is reported as such even
  // when buffer or count is null.
  if (id != ZDAQ_PROP_TRIGGERS && id != ZDAQ_PROP_PATTERN_MASK && id != ZDAQ_PROP_INPUT_INVERSION) return code(ZEL_E_UNKNOWN_KIND);
  if (!buffer || !count) return code(ZEL_E_NULL_POINTER);
  const auto* data = static_cast<const std::uint8_t*>(buffer);
  if (id == ZDAQ_PROP_TRIGGERS) return write_triggers(kern, count, data);
  if (id == ZDAQ_PROP_PATTERN_MASK) return write_pattern_mask(kern, count, data);
  return write_input_inversion(kern, count, data);
}

}  // namespace

// Only the read flag is looked at here; the announce flag has no effect on a device property.
DWORD DeviceObject::Property(DWORD propertyId, DWORD* count, void* buffer, DWORD flags) {
  return is_read(flags) ? read_device_property(*this, propertyId, count, buffer)
                        : write_device_property(*this, propertyId, count, buffer);
}

DWORD DioModule::Property(DWORD propertyId, DWORD* count, void* buffer, DWORD flags) {
  if (is_read(flags)) return read_module_property(*kern, propertyId, count, buffer);
  const DWORD status = write_module_property(*kern, propertyId, count, buffer);
  // Announced only after a successful write, so a woken listener finds the change in place. The
  // announcement's own outcome does not alter the status returned.
  if (status == 0 && (flags & ZDAQ_PROPERTY_ANNOUNCE)) announce_change(*kern);
  return status;
}

// A read without a buffer still goes to the driver, which refuses it: the
// caller learns the driver's view of the tag.
DWORD DeviceObject::ReadUserBlock(DWORD tag, DWORD length, void* buffer) {
  if (length == 0 || !buffer) return send(*this, IOCTL_DAQ_READ_USER_BLOCK, &tag, sizeof tag);
  // A longer request is cut to the size of the user data without a remark; bytes of the caller's
  // buffer beyond that stay as they were.
  const DWORD wanted = std::min<DWORD>(length, USER_BLOCK_DATA_BYTES);
  std::uint8_t data[USER_BLOCK_DATA_BYTES] = {};
  const DWORD status = send(*this, IOCTL_DAQ_READ_USER_BLOCK, &tag, sizeof tag, data, wanted);
  // The driver fills a local array first, so a failed read leaves the caller's buffer untouched.
  if (status == 0) std::memcpy(buffer, data, wanted);
  return status;
}

DWORD DeviceObject::WriteUserBlock(DWORD tag, DWORD length, const void* data) {
  // Too long a write is refused, not cut as a read is, and this holds even when data is null.
  if (length > USER_BLOCK_DATA_BYTES) return code(ZEL_E_DATA_TOO_LONG);
  struct {
    std::uint32_t tag;
    std::uint8_t data[USER_BLOCK_DATA_BYTES];
  } request{tag, {}};
  // Without data only the tag is sent, whatever length says.
  const DWORD carried = data ? length : 0;
  if (carried) std::memcpy(request.data, data, carried);
  // sizeof covers request.tag alone, so the length is the 4 bytes of the tag plus the data
  // carried: 10 data bytes make a request of 14. The unused tail of the array is not sent.
  return send(*this, IOCTL_DAQ_WRITE_USER_BLOCK, &request, sizeof request.tag + carried);
}
