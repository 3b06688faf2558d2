#include "setwright/reboot.h"

#include "privilege.h"
#include "win32/security.h"

namespace {

// Planned, hardware, installation.
constexpr DWORD REBOOT_REASON = 0x80010002;

}  // namespace

void RebootSystem(void) {
  // Without the privilege the request is refused; a token that cannot be
  // adjusted leaves it as it is.
  EnablePrivilege(SE_SHUTDOWN_NAME);
  InitiateSystemShutdownExA(nullptr, nullptr, 0, FALSE, TRUE, REBOOT_REASON);
}
