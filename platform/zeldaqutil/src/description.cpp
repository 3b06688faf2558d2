// Descriptions of device numbers, kept in device_map.Description as UTF-8,
// read and written through zeldaqd, and handed out as UTF-16 with the
// terminating NUL.
#include <cstring>

#include "common/delivery.h"
#include "common/status.h"
#include "host/control.h"
#include "posix/utf.h"
#include "win32/machine.h"
#include "zeldaqutil/zeldaqutil.h"

namespace {

// The host's status, or the code of a host that could not be asked.
DWORD ask(DWORD number, wire::DescriptionOp op, std::u16string& text) {
  std::int32_t status = 0;
  std::string why;
  switch (control::description(win32_root(), number, op, text, status, why)) {
    case control::Outcome::Answered: return static_cast<DWORD>(status);
    case control::Outcome::Refused: return 0xC0000022u;
    case control::Outcome::NotRunning:
    case control::Outcome::Failed: break;
  }
  return ZELDAQUTIL_HOST_GONE;
}

}  // namespace

DWORD DeviceGetDescription(DWORD deviceNumber, DWORD* count, void* buffer) {
  if (!count) return static_cast<DWORD>(ZEL_E_NULL_POINTER);
  std::u16string text;
  if (const DWORD status = ask(deviceNumber, wire::DescriptionOp::Get, text); status != 0) return status;
  text += u'\0';
  return deliver({reinterpret_cast<const std::uint8_t*>(text.data()), text.size() * 2}, count, buffer);
}

DWORD DeviceSetDescription(DWORD deviceNumber, DWORD count, const void* buffer) {
  if (count && !buffer) return static_cast<DWORD>(ZEL_E_NULL_POINTER);
  if (count % 2 || count > wire::MAX_DESCRIPTION_BYTES) return static_cast<DWORD>(ZEL_E_VALUE_NOT_ALLOWED);
  std::u16string units(count / 2, u'\0');
  if (count) std::memcpy(units.data(), buffer, count);
  if (const auto end = units.find(u'\0'); end != std::u16string::npos) units.resize(end);
  if (!zposix::utf16_to_utf8(units)) return static_cast<DWORD>(ZEL_E_VALUE_NOT_ALLOWED);
  return ask(deviceNumber, wire::DescriptionOp::Set, units);
}
