/*
 * Decides from the descriptors a USB device sends whether it can be driven, and turns them into
 * the structures the backend uses. The configuration is read in two steps, cut to the bytes that
 * arrived, then walked descriptor by descriptor with a small running state that compares announced
 * counts with found ones. The serial number takes two string reads, the first only to learn a
 * language. A failed check ends the work with its reason in `why`, and nothing is kept between
 * calls.
 */
#include "descriptors.h"

#include <algorithm>
#include <cstdio>

#include "common/models.h"
#include "context.h"

namespace usb {
namespace {

constexpr std::uint8_t DT_DEVICE = 1;
constexpr std::uint8_t DT_CONFIG = 2;
constexpr std::uint8_t DT_STRING = 3;
constexpr std::uint8_t DT_INTERFACE = 4;
constexpr std::uint8_t DT_ENDPOINT = 5;
constexpr std::size_t CONFIG_SIZE = 9;
constexpr std::size_t INTERFACE_SIZE = 9;
constexpr std::size_t ENDPOINT_SIZE = 7;

std::string at(std::size_t offset) { return "at offset " + std::to_string(offset); }

// The interface being walked: how many endpoints it announced, how many came.
struct Walk {
  // Holds only interfaces at alternate setting 0, so its size is also the interface number
  // expected next.
  std::vector<UsbInterfaceInfo> interfaces;
  bool in_default_setting = false;
  bool seen_interface = false;
  unsigned announced = 0;
  unsigned found = 0;
};

// Passes before the first interface and after an alternate setting other than 0, whose endpoint
// count is not compared. When it does compare, an entry exists, so size() - 1 names the interface
// just walked.
bool close_interface(Walk& walk, std::string& why) {
  if (walk.in_default_setting && walk.found != walk.announced) {
    why = "interface " + std::to_string(walk.interfaces.size() - 1) + " announces " + std::to_string(walk.announced) +
          " endpoint(s) but lists " + std::to_string(walk.found);
    return false;
  }
  return true;
}

bool open_interface(Walk& walk, std::span<const std::uint8_t> d, std::size_t offset, std::string& why) {
  if (d.size() < INTERFACE_SIZE) {
    why = "an interface descriptor " + at(offset) + " is " + std::to_string(d.size()) + " bytes long";
    return false;
  }
  // The previous interface is judged here, before its counts are overwritten below.
  if (!close_interface(walk, why)) return false;
  walk.seen_interface = true;
  walk.in_default_setting = d[3] == 0;
  walk.announced = d[4];
  walk.found = 0;
  if (!walk.in_default_setting) return true;
  // Numbers must run 0, 1, 2 without gap or repeat, so that an index in the vector is the
  // interface number; Device::claim counts on this. After interface 0, a 2 or a second 0 is
  // refused.
  if (d[2] != walk.interfaces.size()) {
    why = "interface " + std::to_string(d[2]) + " " + at(offset) + " is out of order";
    return false;
  }
  walk.interfaces.emplace_back();
  return true;
}

bool add_endpoint(Walk& walk, std::span<const std::uint8_t> d, std::size_t offset, std::string& why) {
  if (d.size() < ENDPOINT_SIZE || !walk.seen_interface) {
    why = "an endpoint descriptor " + at(offset) + (walk.seen_interface ? " is too short" : " precedes every interface");
    return false;
  }
  ++walk.found;
  // Without this return, endpoints of other alternate settings would be added to the last
  // interface kept.
  if (!walk.in_default_setting) return true;
  // The low 11 bits are the packet size. Bytes 00 0A give 0x0A00, masked to 0x200, or 512.
  const auto max_packet = static_cast<std::uint16_t>((d[4] | d[5] << 8) & 0x7FF);
  walk.interfaces.back().endpoints.push_back({d[2], static_cast<UsbEndpointType>(d[3] & 3), max_packet});
  return true;
}

}  // namespace

bool is_family(std::uint16_t id_vendor, std::uint16_t id_product) {
  if (id_vendor != ZEL_USB_VENDOR_ID) return false;
  for (const ModelInfo& model : model_table())
    if (model.id_product == id_product) return true;
  return false;
}

bool check_device_descriptor(const libusb_device_descriptor& descriptor, std::string& why) {
  if (descriptor.bLength != LIBUSB_DT_DEVICE_SIZE || descriptor.bDescriptorType != DT_DEVICE) {
    why = "its device descriptor is not one (length " + std::to_string(descriptor.bLength) + ", type " +
          std::to_string(descriptor.bDescriptorType) + ")";
    return false;
  }
  if (descriptor.bNumConfigurations == 0) {
    why = "it has no configuration";
    return false;
  }
  return true;
}

std::optional<std::vector<UsbInterfaceInfo>> parse_configuration(std::span<const std::uint8_t> bytes,
                                                                 std::string& why) {
  // The size is tested first, so the header bytes read here and below, up to bytes[4], exist.
  if (bytes.size() < CONFIG_SIZE || bytes[0] < CONFIG_SIZE || bytes[1] != DT_CONFIG) {
    why = "its configuration descriptor is not one";
    return std::nullopt;
  }
  const std::size_t total = bytes[2] | bytes[3] << 8;
  if (total != bytes.size()) {
    why = "its configuration claims " + std::to_string(total) + " bytes but " + std::to_string(bytes.size()) +
          " came";
    return std::nullopt;
  }
  Walk walk;
  for (std::size_t offset = bytes[0]; offset < bytes.size();) {
    const std::size_t length = bytes[offset];
    // A length below 2 leaves no type byte, and 0 would hold the walk at one offset forever. The
    // second test keeps the whole descriptor inside the bytes: with 32 in all, one at offset 25
    // may claim at most 7.
    if (length < 2 || offset + length > bytes.size()) {
      why = "a descriptor " + at(offset) + " claims " + std::to_string(length) + " bytes";
      return std::nullopt;
    }
    const auto d = bytes.subspan(offset, length);
    // Descriptors of other types, such as class-specific ones, are stepped over.
    if (d[1] == DT_INTERFACE && !open_interface(walk, d, offset, why)) return std::nullopt;
    if (d[1] == DT_ENDPOINT && !add_endpoint(walk, d, offset, why)) return std::nullopt;
    offset += length;
  }
  // No later interface descriptor closes the last one.
  if (!close_interface(walk, why)) return std::nullopt;
  if (walk.interfaces.empty()) {
    why = "it has no usable interface";
    return std::nullopt;
  }
  if (walk.interfaces.size() != bytes[4]) {
    why = "its configuration announces " + std::to_string(bytes[4]) + " interface(s) but lists " +
          std::to_string(walk.interfaces.size());
    return std::nullopt;
  }
  return std::move(walk.interfaces);
}

std::string bus_name(std::uint16_t id_vendor, std::uint16_t id_product, unsigned bus, unsigned address) {
  char text[64];
  std::snprintf(text, sizeof text, "%04X:%04X on bus %u, device %u", id_vendor, id_product, bus, address);
  return text;
}

USB_DEVICE_DESCRIPTOR to_backend(const libusb_device_descriptor& d) {
  return USB_DEVICE_DESCRIPTOR{d.bLength,         d.bDescriptorType, d.bcdUSB,        d.bDeviceClass,
                               d.bDeviceSubClass, d.bDeviceProtocol, d.bMaxPacketSize0, d.idVendor,
                               d.idProduct,       d.bcdDevice,       d.iManufacturer, d.iProduct,
                               d.iSerialNumber,   d.bNumConfigurations};
}

std::optional<std::vector<UsbInterfaceInfo>> read_configuration(const DescriptorReader& read, std::string& why) {
  std::vector<std::uint8_t> bytes(CONFIG_SIZE);
  int got = read(DT_CONFIG, 0, 0, bytes);
  // A short or failed header read skips the second request and is refused further down. A claimed
  // total below 9 shrinks the buffer, which parse_configuration then refuses.
  if (got == static_cast<int>(CONFIG_SIZE)) {
    bytes.resize(bytes[2] | bytes[3] << 8);
    got = read(DT_CONFIG, 0, 0, bytes);
  }
  if (got < 0) {
    why = "its configuration descriptor cannot be read: " + error_text(got);
    return std::nullopt;
  }
  // Cut to what came, so that parse_configuration compares the claimed total with real bytes: 32
  // claimed and 20 received is refused, not read as 12 trailing zeros.
  bytes.resize(std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(got)));
  return parse_configuration(bytes, why);
}

namespace {

// String descriptor `index` as it came: its length byte within what came, its
// type a string's, its text whole UTF-16 units.
std::optional<std::vector<std::uint8_t>> read_string(const DescriptorReader& read, std::uint8_t index,
                                                     std::uint16_t language, std::string& why) {
  std::vector<std::uint8_t> bytes(255);
  const int got = read(DT_STRING, index, language, bytes);
  if (got < 0) {
    why = "its string descriptor " + std::to_string(index) + " cannot be read: " + error_text(got);
    return std::nullopt;
  }
  // Two bytes must have come before the length and type mean anything. The length counts those
  // two, so four characters make 10, and an odd length would split a character.
  if (got < 2 || bytes[0] > got || bytes[0] < 2 || bytes[0] % 2 != 0 || bytes[1] != DT_STRING) {
    why = "its string descriptor " + std::to_string(index) + " is malformed";
    return std::nullopt;
  }
  bytes.resize(bytes[0]);
  return bytes;
}

}  // namespace

std::optional<std::string> read_serial(const DescriptorReader& read, std::uint8_t index, std::string& why) {
  if (index == 0) {
    why = "it reports no serial number";
    return std::nullopt;
  }
  const auto languages = read_string(read, 0, 0, why);
  if (!languages) return std::nullopt;
  // Two header bytes and one two-byte language code make 4.
  if (languages->size() < 4) {
    why = "it lists no language for its strings";
    return std::nullopt;
  }
  const auto text = read_string(read, index, (*languages)[2] | (*languages)[3] << 8, why);
  if (!text) return std::nullopt;
  std::string serial;
  // Starts after the header and takes units low byte first: 41 00 is 'A'. A character stored as a
  // surrogate pair becomes two '?', and a string with no text gives an empty serial, not a
  // failure.
  for (std::size_t i = 2; i + 1 < text->size(); i += 2) {
    const unsigned unit = (*text)[i] | (*text)[i + 1] << 8;
    serial += unit < 0x80 ? static_cast<char>(unit) : '?';
  }
  return serial;
}

}  // namespace usb
