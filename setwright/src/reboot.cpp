#include "setwright/reboot.h"

#include "win32/security.h"
#include "win32/sync.h"

namespace {

// Planned, hardware, installation.
constexpr DWORD REBOOT_REASON = 0x80010002;

// Without the privilege enabled the request below is refused; a token that
// cannot be opened or a name that cannot be looked up leaves it as it is.
void EnableShutdownPrivilege() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (LookupPrivilegeValueA(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid))
    AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  CloseHandle(token);
}

}  // namespace

void RebootSystem(void) {
  EnableShutdownPrivilege();
  InitiateSystemShutdownExA(nullptr, nullptr, 0, FALSE, TRUE, REBOOT_REASON);
}
