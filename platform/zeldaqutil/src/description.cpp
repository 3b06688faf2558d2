// Descriptions of device numbers, kept in device_map.Description as UTF-8 and
// handed out as UTF-16 with the terminating NUL.
#include <vector>

#include "configdb.h"
#include "common/delivery.h"
#include "posix/utf.h"
#include "resolve.h"
#include "zeldaqutil/zeldaqutil.h"

namespace {
// Far beyond any description a device list shows; a count above it is refused.
constexpr DWORD MAX_DESCRIPTION_BYTES = 65534;
}

DWORD DeviceGetDescription(DWORD deviceNumber, DWORD* count, void* buffer) {
  if (!count) return static_cast<DWORD>(ZEL_E_NULL_POINTER);
  std::string why, description;
  // The database where this process may read it, else zeldaqd's answer
  // (a member reads no file of the configuration).
  if (auto database = configdb::Database::open(false, why)) {
    configdb::Row row;
    const configdb::Result found = database->row(deviceNumber, row);
    if (found != configdb::Result::Ok)
      return static_cast<DWORD>(found == configdb::Result::NotFound ? ZEL_E_NOT_CONNECTED : ZEL_E_REGISTRY);
    description = row.description;
  } else {
    wire::DeviceRecord device{};
    const DWORD status = resolve_number(deviceNumber, device);
    if (status) return status == ZELDAQUTIL_HOST_GONE ? static_cast<DWORD>(ZEL_E_REGISTRY) : status;
    description = wire::get_text(device.description);
  }
  const std::u16string text = zposix::utf8_to_utf16(description) + u'\0';
  return deliver({reinterpret_cast<const std::uint8_t*>(text.data()), text.size() * 2}, count, buffer);
}

DWORD DeviceSetDescription(DWORD deviceNumber, DWORD count, const void* buffer) {
  if (count && !buffer) return static_cast<DWORD>(ZEL_E_NULL_POINTER);
  if (count % 2 || count > MAX_DESCRIPTION_BYTES) return static_cast<DWORD>(ZEL_E_VALUE_NOT_ALLOWED);
  std::u16string units(count / 2, u'\0');
  if (count) std::memcpy(units.data(), buffer, count);
  if (const auto end = units.find(u'\0'); end != std::u16string::npos) units.resize(end);
  const auto text = zposix::utf16_to_utf8(units);
  if (!text) return static_cast<DWORD>(ZEL_E_VALUE_NOT_ALLOWED);
  std::string why;
  auto database = configdb::Database::open(false, why);
  const configdb::Result stored = database ? database->set_description(deviceNumber, *text) : configdb::Result::Failed;
  if (stored == configdb::Result::Ok) return 0;
  return static_cast<DWORD>(stored == configdb::Result::NotFound ? ZEL_E_NOT_CONNECTED : ZEL_E_REGISTRY);
}
