/*
 * Turns text into the host's values and back: model names or hexadecimal product ids, serials,
 * fault kinds, and the device interface path of a module. The functions keep no state of their
 * own; a parser answers bad text with an empty optional or false. parse_module_arg splits its
 * argument and leaves the halves to parse_model and valid_serial, while model and fault names are
 * matched through iequals, so case does not matter in them.
 */
#include "host/names.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "common/models.h"

namespace names {

namespace {
constexpr const char* FAULT_KINDS[FAULT_KIND_COUNT] = {"unplugged", "no-reply", "invalid-reply", "transfer-error",
                                                       "short-vendor-read"};
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::optional<std::uint16_t> parse_model(std::string_view text) {
  for (const ModelInfo& m : model_table())
    if (iequals(text, m.name)) return m.id_product;
  // At most four digits may follow 0x, so the value stays within 0xFFFF and the cast at the end
  // loses nothing.
  if (text.size() < 3 || text.size() > 6 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
  unsigned value = 0;
  for (char c : text.substr(2)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // For 0x7250 the value grows as 0x7, 0x72, 0x725, 0x7250.
    value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                          : std::toupper(c) - 'A' + 10);
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool valid_serial(std::string_view serial) {
  if (serial.empty() || serial.size() > 31) return false;
  for (char c : serial)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

bool parse_module_arg(std::string_view text, std::uint16_t& id_product, std::string& serial) {
  const auto at = text.find('@');
  // Without an @ the position is npos and the whole text is the model; MXR-7250@A1 splits into
  // MXR-7250 and A1, and an @ with nothing after it is refused as an empty serial.
  auto model = parse_model(text.substr(0, at));
  if (!model) return false;
  serial.clear();
  if (at != std::string_view::npos) {
    if (!valid_serial(text.substr(at + 1))) return false;
    serial = text.substr(at + 1);
  }
  id_product = *model;
  return true;
}

std::optional<unsigned> parse_fault_kind(std::string_view text) {
  for (unsigned k = 0; k < FAULT_KIND_COUNT; ++k)
    if (iequals(text, FAULT_KINDS[k])) return k;
  return std::nullopt;
}

const char* fault_kind_name(unsigned kind) { return kind < FAULT_KIND_COUNT ? FAULT_KINDS[kind] : "unknown"; }

std::string device_interface_path(std::uint16_t id_product, const std::string& serial, const GUID& interface_class) {
  char head[48];
  std::snprintf(head, sizeof head, "\\\\?\\USB#VID_%04X&PID_%04X&MI_00#", ZEL_USB_VENDOR_ID, id_product);
  const GUID& g = interface_class;
  char guid[40];
  // The text takes 38 characters, which with the terminator is 39 of the 40 bytes.
  std::snprintf(guid, sizeof guid, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return head + serial + "#" + guid;
}

}  // namespace names
