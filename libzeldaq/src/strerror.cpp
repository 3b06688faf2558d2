// The text of every status a client can meet: the package's codes, the
// library's own, and the system's few that pass through.
#include <cstdint>

#include "zeldaq/zeldaq.h"

namespace {

// Both members are constants of the program, so the pointer given to a client stays valid and is
// not the client's to free.
struct Text {
  std::uint32_t code;
  const char* text;
};

// Named constants and bare numbers stand side by side; a bare number is a code listed here without
// a constant. One row per code is enough, as the search stops at the first match, and the order of
// the rows changes no answer.
constexpr Text TEXTS[] = {
    {ZELDAQ_OK, "success"},
    {ZELDAQ_W_RANGE_ADJUSTED, "the port range was wrapped or cut to the model's ports"},
    {0xE0000000u, "not a device object"},
    {ZELDAQ_E_OUT_OF_RANGE, "a port, line or value is out of the device's range"},
    {0xE0000002u, "unknown event"},
    {0xE0000004u, "no resources"},
    {ZELDAQ_E_NULL_POINTER, "a pointer the call needs is null"},
    {ZELDAQ_E_BUFFER_TOO_SMALL, "the buffer is too small"},
    {0xE0000007u, "the data is too long"},
    {0xE0000008u, "not supported by the device"},
    {0xE0000009u, "the event is not supported by the device"},
    {0xE000000Au, "unknown kind or property"},
    {0xE000000Bu, "the property is read-only"},
    {0xE000000Eu, "the value is not allowed"},
    {ZELDAQ_E_NEEDS_CONTROL_HANDLE, "the operation needs the device's control handle"},
    {ZELDAQ_E_IN_USE, "the device is in use: another program holds its control handle"},
    {ZELDAQ_E_DISCONNECTED, "the device is no longer connected"},
    {0xE0000016u, "not a product of the family"},
    {0xE0000017u, "the configuration cannot be read or written"},
    {0xE000001Du, "the tag does not match"},
    {0xE0000023u, "the transfer failed"},
    {ZELDAQ_E_NOT_CONFIGURED, "no device has that number or serial configured"},
    {ZELDAQ_E_NO_DRIVER, "the module has no driver, or its device library is not installed"},
    {ZELDAQ_E_NOT_RUNNING, "no zeldaqd serves the machine root"},
    {ZELDAQ_E_PERMISSION_DENIED, "zeldaqd refuses this user: not root nor a member of its group"},
    {ZELDAQ_E_BAD_ARGUMENT, "a name, index, value or timeout the call cannot take"},
    {ZELDAQ_E_CLOSED, "the object was closed"},
    {ZELDAQ_E_DISABLED, "the device is disabled"},
    {ZELDAQ_E_NOT_NEWER, "the firmware file is not newer than the device's firmware"},
    {ZELDAQ_E_WRONG_MODEL, "not a firmware file for the device's model"},
    {ZELDAQ_E_CANCELLED, "the firmware download was cancelled before its first erase"},
    {ZELDAQ_E_NO_CONTROL, "the operation needs a device opened with ZELDAQ_OPEN_CONTROL"},
    {ZELDAQ_E_ROOT, "the machine root cannot be used (another root's devices are open in this process)"},
    {0xC0000022u, "access denied"},
    {0xC000000Eu, "no such device"},
    {0xC00000B5u, "zeldaqd did not answer in time"},
};

}  // namespace

// The answer is a text for any code, never null, so a client can pass it straight to printf.
extern "C" const char* zeldaq_strerror(zeldaq_status code) {
  for (const Text& t : TEXTS)
    if (t.code == code) return t.text;
  // An error has both top bits set. A code such as 0xE0000050 masks to 0xC0000000 and is called an
  // error, while 0xA0000099 masks to 0x80000000 and counts as an unknown status, as warnings have
  // only the upper of the two bits.
  return (code & 0xC0000000u) == 0xC0000000u ? "an error without a text of its own" : "an unknown status";
}
