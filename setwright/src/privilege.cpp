/*
 * Switches on one named privilege in the process token. The former state is not asked for, so
 * nothing here can restore it.
 */
#include "privilege.h"

#include "win32/security.h"
#include "win32/sync.h"

bool EnablePrivilege(const char* name) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
  TOKEN_PRIVILEGES privileges{};
  // The structure has room for one entry, whose Luid the lookup below fills before the token is
  // adjusted.
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // A token without the privilege "succeeds" with ERROR_NOT_ALL_ASSIGNED.
  const bool enabled = LookupPrivilegeValueA(nullptr, name, &privileges.Privileges[0].Luid) &&
                       AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
                       GetLastError() == ERROR_SUCCESS;
  CloseHandle(token);
  return enabled;
}
