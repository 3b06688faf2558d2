/*
 * Keeps one process token with two privileges, and turns a shutdown call into a request stored in
 * the registry. OpenProcessToken accepts the pseudo handle from GetCurrentProcess, and the handle
 * it makes carries the access rights that later calls test. The privilege states live in a single
 * object behind a mutex, so a change through one handle shows through the others. Shutdown starts
 * disabled: a caller opens the token with TOKEN_ADJUST_PRIVILEGES, looks up the LUID and enables
 * it before InitiateSystemShutdownExA will record anything.
 */
#include <array>
#include <cstring>
#include <mutex>

#include "handles.h"
#include "internal.h"
#include "win32/registry.h"
#include "win32/security.h"

using namespace win32_internal;

namespace {

struct Privilege {
  const char* name;
  DWORD luid;  // the low part; the high part is 0 for every system privilege
  bool enabled;
  bool administrators_only;
};

// The process token: one per process, shared by every handle opened on it.
struct Token {
  std::mutex mutex;
  // The mutex guards the enabled flags. Names and LUIDs are not written after construction, which
  // is why LookupPrivilegeValueA can read them without the lock.
  std::array<Privilege, 2> privileges{{{SE_SHUTDOWN_NAME, 19, false, false}, {SE_DEBUG_NAME, 20, false, true}}};
};

Token& token() {
  static Token t;
  return t;
}

struct TokenObject : KernelObject {
  explicit TokenObject(DWORD access_rights) : access(access_rights) {}
  DWORD access;
};

const HANDLE current_process = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));

// The machine's word on its user; an unreadable setting leaves the default,
// an administrator.
bool elevated() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, WIN32_SESSION_KEY, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return true;
  DWORD value = 1, size = sizeof value, type = 0;
  const LSTATUS rc = RegQueryValueExA(key, "Elevated", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  // False needs a readable four-byte REG_DWORD holding 0. A missing value, another type or another
  // size counts as elevated.
  return rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value || value != 0;
}

bool local(LPCSTR machine) { return machine == nullptr || *machine == '\0'; }

DWORD set_dword(HKEY key, const char* name, DWORD value) {
  return static_cast<DWORD>(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value));
}

// Writes the request's values, the counter last, so that a reader that sees
// the new count also sees the request it counts.
DWORD record_shutdown(LPCSTR message, DWORD timeout, BOOL force, BOOL reboot, DWORD reason) {
  HKEY key = nullptr;
  DWORD rc = static_cast<DWORD>(RegCreateKeyA(HKEY_LOCAL_MACHINE, WIN32_SHUTDOWN_REQUEST_KEY, &key));
  if (rc != ERROR_SUCCESS) return rc;
  // The old count is read before anything is written; without one it is 0, so the first request
  // stores 1.
  DWORD requests = 0, size = sizeof requests;
  if (RegQueryValueExA(key, "Requests", nullptr, nullptr, reinterpret_cast<BYTE*>(&requests), &size) != ERROR_SUCCESS)
    requests = 0;
  // Each write runs only if the one before succeeded. rc thus keeps the first error, and a failed
  // request leaves the counter as it was.
  rc = set_dword(key, "Reboot", reboot ? 1 : 0);
  if (rc == ERROR_SUCCESS) rc = set_dword(key, "ForceAppsClosed", force ? 1 : 0);
  if (rc == ERROR_SUCCESS) rc = set_dword(key, "Timeout", timeout);
  if (rc == ERROR_SUCCESS) rc = set_dword(key, "Reason", reason);
  if (rc == ERROR_SUCCESS && message != nullptr)
    rc = static_cast<DWORD>(RegSetValueExA(key, "Message", 0, REG_SZ, reinterpret_cast<const BYTE*>(message),
                                           static_cast<DWORD>(std::strlen(message) + 1)));
  if (rc == ERROR_SUCCESS && message == nullptr) {
    // A request without a message must not inherit the previous one's text. Finding none to delete
    // is no error.
    const LSTATUS gone = RegDeleteValueA(key, "Message");
    if (gone != ERROR_FILE_NOT_FOUND) rc = static_cast<DWORD>(gone);
  }
  if (rc == ERROR_SUCCESS) rc = set_dword(key, "Requests", requests + 1);
  RegCloseKey(key);
  return rc;
}

bool shutdown_privilege_enabled() {
  Token& t = token();
  std::lock_guard lock(t.mutex);
  for (const Privilege& p : t.privileges)
    if (std::strcmp(p.name, SE_SHUTDOWN_NAME) == 0) return p.enabled;
  return false;
}

}  // namespace

HANDLE GetCurrentProcess() { return current_process; }

BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
  if (TokenHandle == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
  if (ProcessHandle != current_process) return fail(ERROR_INVALID_HANDLE, FALSE);
  *TokenHandle = insert_handle(std::make_shared<TokenObject>(DesiredAccess));
  return TRUE;
}

BOOL LookupPrivilegeValueA(LPCSTR lpSystemName, LPCSTR lpName, PLUID lpLuid) {
  if (lpName == nullptr || lpLuid == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
  if (!local(lpSystemName)) return fail(ERROR_BAD_NETPATH, FALSE);
  for (const Privilege& p : token().privileges) {
    if (equal_nocase(p.name, lpName)) {
      *lpLuid = {p.luid, 0};
      return TRUE;
    }
  }
  return fail(ERROR_NO_SUCH_PRIVILEGE, FALSE);
}

BOOL AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                           DWORD /*BufferLength*/, PTOKEN_PRIVILEGES PreviousState, PDWORD /*ReturnLength*/) {
  const auto handle = find_handle_as<TokenObject>(TokenHandle);
  if (!handle) return fail(ERROR_INVALID_HANDLE, FALSE);
  if ((handle->access & TOKEN_ADJUST_PRIVILEGES) == 0) return fail(ERROR_ACCESS_DENIED, FALSE);
  // The previous state is not reported, so a caller who asks for it is refused before any
  // privilege changes.
  if (PreviousState != nullptr) return fail(ERROR_NOT_SUPPORTED, FALSE);
  if (!DisableAllPrivileges && NewState == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
  Token& t = token();
  std::lock_guard lock(t.mutex);
  if (DisableAllPrivileges) {
    for (Privilege& p : t.privileges) p.enabled = false;
    // Success sets the last error too, since TRUE alone does not tell a full assignment from a
    // partial one.
    return fail(ERROR_SUCCESS, TRUE);
  }
  const bool administrator = elevated();
  bool all_assigned = true;
  for (DWORD i = 0; i < NewState->PrivilegeCount; ++i) {
    const LUID_AND_ATTRIBUTES& wanted = NewState->Privileges[i];
    bool held = false;
    for (Privilege& p : t.privileges) {
      // A privilege reserved to administrators counts as not held without elevation, but the loop
      // goes on with the remaining entries.
      if (wanted.Luid.HighPart == 0 && wanted.Luid.LowPart == p.luid && (administrator || !p.administrators_only)) {
        p.enabled = (wanted.Attributes & SE_PRIVILEGE_ENABLED) != 0;
        held = true;
      }
    }
    // If a user who is not elevated asks for LUIDs 19 and 20, 19 is set and 20 is not, and the
    // call returns TRUE with ERROR_NOT_ALL_ASSIGNED.
    all_assigned = all_assigned && held;
  }
  return fail(all_assigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED, TRUE);
}

BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass, LPVOID TokenInformation,
                         DWORD TokenInformationLength, PDWORD ReturnLength) {
  const auto handle = find_handle_as<TokenObject>(TokenHandle);
  if (!handle) return fail(ERROR_INVALID_HANDLE, FALSE);
  if ((handle->access & TOKEN_QUERY) == 0) return fail(ERROR_ACCESS_DENIED, FALSE);
  if (TokenInformationClass != TokenElevation || ReturnLength == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
  *ReturnLength = sizeof(TOKEN_ELEVATION);
  // The needed length is already stored here, so a caller can pass a null buffer first to learn
  // the size.
  if (TokenInformation == nullptr || TokenInformationLength < sizeof(TOKEN_ELEVATION))
    return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  const TOKEN_ELEVATION elevation{elevated() ? 1u : 0u};
  std::memcpy(TokenInformation, &elevation, sizeof elevation);
  return TRUE;
}

BOOL InitiateSystemShutdownExA(LPSTR lpMachineName, LPSTR lpMessage, DWORD dwTimeout, BOOL bForceAppsClosed,
                               BOOL bRebootAfterShutdown, DWORD dwReason) {
  if (!local(lpMachineName)) return fail(ERROR_BAD_NETPATH, FALSE);
  // The flag is copied under the token's lock, which is released before the registry is written.
  if (!shutdown_privilege_enabled()) return fail(ERROR_PRIVILEGE_NOT_HELD, FALSE);
  const DWORD rc = record_shutdown(lpMessage, dwTimeout, bForceAppsClosed, bRebootAfterShutdown, dwReason);
  return rc == ERROR_SUCCESS ? TRUE : fail(rc, FALSE);
}
