// The property database: fixed values per product and module kind, the
// contents listed in zeldaqutil/README.md.
#include <optional>
#include <vector>

#include "common/models.h"
#include "common/delivery.h"
#include "zeldaqutil/zeldaqutil.h"

namespace {

// The module kinds that have properties; a property id means something only within its kind.
enum : DWORD { KIND_DEVICE = 2, KIND_DIO = 5 };

// Low byte first whatever the host's byte order: 0x828 becomes 28 08 00 00.
std::vector<std::uint8_t> u32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 24)};
}

// ASCII as UTF-16 with its NUL.
std::vector<std::uint8_t> text(const char* ascii) {
  std::vector<std::uint8_t> bytes;
  // Testing after the push lets the NUL through as well: "AB" gives 41 00 42 00 00 00.
  do {
    bytes.push_back(static_cast<std::uint8_t>(*ascii));
    bytes.push_back(0);
  } while (*ascii++);
  return bytes;
}

// An id that the kind does not list falls through to the empty optional, so id 5 is the name for
// KIND_DEVICE and nothing for KIND_DIO.
std::optional<std::vector<std::uint8_t>> value_of(const ModelInfo& model, DWORD kind, DWORD id) {
  if (kind == KIND_DEVICE) switch (id) {
      case 3: return u32(model.product_id);
      case 4: return text("Torvelle");
      case 5: return text(model.name);
      case 6: return u32(ZEL_USB_VENDOR_ID);
      case 7: return u32(model.id_product);
    }
  if (kind == KIND_DIO) switch (id) {
      case 100: return u32(model.input_ports);
      case 101: return u32(model.output_ports);
      // Counted in lines, not ports: one interrupt port gives 8.
      case 102: return u32(8u * model.interrupt_ports);
      case 103: return u32(model.pattern_ports);
      case 104: return u32(8);
    }
  return std::nullopt;
}

}  // namespace

DWORD PropReadValueDB(DWORD productId, DWORD moduleKind, DWORD propertyId, DWORD* count, void* buffer) {
  if (!count) return static_cast<DWORD>(ZEL_E_NULL_POINTER);
  const ModelInfo* model = find_model_by_product_id(productId);
  const auto value = model ? value_of(*model, moduleKind, propertyId) : std::nullopt;
  // An unknown product, kind or id gives the same code, and *count keeps the caller's value.
  if (!value) return static_cast<DWORD>(ZEL_E_UNKNOWN_KIND);
  return deliver(*value, count, buffer);
}
