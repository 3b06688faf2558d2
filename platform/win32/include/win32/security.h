// The process token and its privileges, and the request to shut the machine
// down or restart it.
//
// Every process runs with one token. It holds the privileges named below, as
// an administrator's token does, all of them disabled when the process
// starts; AdjustTokenPrivileges enables or disables them for the rest of the
// process. The machine says whether its user is an administrator: the value
// "Elevated" (REG_DWORD) under HKEY_LOCAL_MACHINE WIN32_SESSION_KEY; missing
// or non-zero, the token is elevated; 0, it is a standard user's token, which
// does not hold SE_DEBUG_NAME and reports TokenIsElevated 0. The value is
// read at each call that depends on it, so a test can change the user of its
// own machine root. A call that needs a privilege checks that it is enabled, as
// Windows does, so a caller that forgets to enable it fails here too.
//
// The machine is never shut down or restarted: InitiateSystemShutdownExA
// records the request in the hive under HKEY_LOCAL_MACHINE
// WIN32_SHUTDOWN_REQUEST_KEY, where tests and operators read it:
//   "Requests"         REG_DWORD  requests recorded so far under this root
//   "Reboot"           REG_DWORD  bRebootAfterShutdown of the latest request
//   "ForceAppsClosed"  REG_DWORD  bForceAppsClosed of the latest request
//   "Timeout"          REG_DWORD  dwTimeout of the latest request
//   "Reason"           REG_DWORD  dwReason of the latest request
//   "Message"          REG_SZ     lpMessage of the latest request; absent when
//                                 it gave none
//
// The calls set the last error on failure, with Windows' codes.
#pragma once
#include "win32/errors.h"
#include "win32/types.h"

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
using PLUID = LUID*;

struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};

inline constexpr DWORD ANYSIZE_ARRAY = 1;

struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[ANYSIZE_ARRAY];
};
using PTOKEN_PRIVILEGES = TOKEN_PRIVILEGES*;

inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;

// Token access rights.
inline constexpr DWORD TOKEN_QUERY = 0x0008;

enum TOKEN_INFORMATION_CLASS { TokenElevation = 20 };

struct TOKEN_ELEVATION {
  DWORD TokenIsElevated;
};
inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;

// The privileges a token holds.
#define SE_SHUTDOWN_NAME "SeShutdownPrivilege"
#define SE_DEBUG_NAME "SeDebugPrivilege"

inline constexpr char WIN32_SHUTDOWN_REQUEST_KEY[] = "SYSTEM\\ZelMachine\\ShutdownRequest";
inline constexpr char WIN32_SESSION_KEY[] = "SYSTEM\\ZelMachine\\Session";

extern "C" {

// The pseudo-handle of the calling process; it needs no closing.
HANDLE GetCurrentProcess();

// Opens the token of the process (only the calling process, by its
// pseudo-handle) with the given rights; CloseHandle closes it.
BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle);

// The identifier of a privilege by its name (case-insensitive);
// ERROR_NO_SUCH_PRIVILEGE for a name the system does not know. Only the local
// system can be asked (lpSystemName NULL or empty; else ERROR_BAD_NETPATH).
BOOL LookupPrivilegeValueA(LPCSTR lpSystemName, LPCSTR lpName, PLUID lpLuid);

// Enables (SE_PRIVILEGE_ENABLED in Attributes) or disables each privilege of
// NewState, or with DisableAllPrivileges every privilege of the token. Needs
// TOKEN_ADJUST_PRIVILEGES. Succeeds with the last error ERROR_SUCCESS, or
// ERROR_NOT_ALL_ASSIGNED when the token does not hold one of them (the others
// are adjusted). The previous state is not reported here: PreviousState must
// be NULL (else ERROR_NOT_SUPPORTED).
BOOL AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                           DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength);

// TokenElevation only (else ERROR_INVALID_PARAMETER); needs TOKEN_QUERY.
// ERROR_INSUFFICIENT_BUFFER when TokenInformationLength is too small, with
// the size needed in *ReturnLength.
BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass, LPVOID TokenInformation,
                         DWORD TokenInformationLength, PDWORD ReturnLength);

// Records a request to shut down (or, with bRebootAfterShutdown, restart) the
// local machine, as described above. Needs SE_SHUTDOWN_NAME enabled in the
// process token (else ERROR_PRIVILEGE_NOT_HELD). Remote machines
// (a non-empty lpMachineName) answer ERROR_BAD_NETPATH.
BOOL InitiateSystemShutdownExA(LPSTR lpMachineName, LPSTR lpMessage, DWORD dwTimeout, BOOL bForceAppsClosed,
                               BOOL bRebootAfterShutdown, DWORD dwReason);
}
