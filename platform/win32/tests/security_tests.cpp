/*
 * Checks the process token and its privileges, the shutdown request that depends on one of them,
 * and the elevation flag. A typical path opens the token, looks up a privilege by name, adjusts it
 * and reads the last error. Privileges belong to the process and last beyond a test, so both
 * fixtures switch theirs off in the teardown. The machine's side is kept in the registry: a
 * shutdown is read back from there, and elevation is changed by writing there.
 */
#include <string>

#include "machine_fixture.h"
#include "win32/machine.h"
#include "win32/registry.h"
#include "win32/security.h"
#include "win32/sync.h"

namespace {

class Security : public MachineTest {
 protected:
  void TearDown() override {
    set_shutdown_privilege(false);  // the token outlives the test
    MachineTest::TearDown();
  }

  // TRUE means that the calls went through, not that the privilege is held: AdjustTokenPrivileges
  // also succeeds when it could not assign one. The shutdown calls in the tests show the real
  // effect.
  static BOOL set_shutdown_privilege(bool enabled) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return FALSE;
    // The zero LUID is only a placeholder that the lookup fills in.
    TOKEN_PRIVILEGES tp{1, {{{0, 0}, enabled ? SE_PRIVILEGE_ENABLED : 0}}};
    BOOL ok = LookupPrivilegeValueA(nullptr, SE_SHUTDOWN_NAME, &tp.Privileges[0].Luid);
    ok = ok && AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
    CloseHandle(token);
    return ok;
  }

  // A value of the recorded request, or -1 when it is absent.
  static long long recorded(const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, WIN32_SHUTDOWN_REQUEST_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) return -1;
    DWORD value = 0, size = sizeof value;
    const LSTATUS rc = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    // A long long holds each DWORD as a non-negative number, so a reason such as 0x80010002
    // (2147549186) cannot be mistaken for -1.
    return rc == ERROR_SUCCESS ? static_cast<long long>(value) : -1;
  }
};

TEST_F(Security, PrivilegesAreLookedUpByNameInAnyCase) {
  LUID luid{};
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, "seshutdownprivilege", &luid));
  EXPECT_EQ(luid.LowPart, 19u);
  EXPECT_EQ(luid.HighPart, 0);
  EXPECT_FALSE(LookupPrivilegeValueA(nullptr, "SeNoSuchPrivilege", &luid));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
  EXPECT_FALSE(LookupPrivilegeValueA("\\\\other", SE_SHUTDOWN_NAME, &luid));
  EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
}

TEST_F(Security, AdjustingNeedsTheRightAndReportsPrivilegesNotHeld) {
  HANDLE query_only = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &query_only));
  // 19 is the LUID that the lookup gives for the shutdown privilege.
  TOKEN_PRIVILEGES tp{1, {{{19, 0}, SE_PRIVILEGE_ENABLED}}};
  EXPECT_FALSE(AdjustTokenPrivileges(query_only, FALSE, &tp, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(CloseHandle(query_only));

  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
  TOKEN_PRIVILEGES unknown{1, {{{999, 0}, SE_PRIVILEGE_ENABLED}}};
  // The call succeeds although nothing was assigned; only the last error tells. A full success
  // must therefore reset that error, as the next call checks.
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &unknown, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ALL_ASSIGNED);
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  TOKEN_PRIVILEGES previous{};
  // Asking for the previous state is refused outright.
  EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &tp, sizeof previous, &previous, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(CloseHandle(token));
  EXPECT_FALSE(OpenProcessToken(reinterpret_cast<HANDLE>(8), TOKEN_QUERY, &token));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Security, AShutdownNeedsTheEnabledPrivilegeAndIsOnlyRecorded) {
  EXPECT_FALSE(InitiateSystemShutdownExA(nullptr, nullptr, 0, FALSE, TRUE, 0x80010002));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
  // The refused call left no count at all, not a count of zero.
  EXPECT_EQ(recorded("Requests"), -1);

  ASSERT_TRUE(set_shutdown_privilege(true));
  char message[] = "going down";
  ASSERT_TRUE(InitiateSystemShutdownExA(nullptr, message, 30, TRUE, FALSE, 5));
  // Overwrites the first request: the timeout of 30 and the forced closing are gone, while the
  // count covers both.
  ASSERT_TRUE(InitiateSystemShutdownExA(nullptr, nullptr, 0, FALSE, TRUE, 0x80010002));
  EXPECT_EQ(recorded("Requests"), 2);
  EXPECT_EQ(recorded("Reboot"), 1);
  EXPECT_EQ(recorded("ForceAppsClosed"), 0);
  EXPECT_EQ(recorded("Timeout"), 0);
  EXPECT_EQ(recorded("Reason"), 0x80010002);
  EXPECT_EQ(recorded("Message"), -1);  // the latest request gave none

  char remote[] = "\\\\other";
  EXPECT_FALSE(InitiateSystemShutdownExA(remote, nullptr, 0, FALSE, TRUE, 0));
  EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
  ASSERT_TRUE(set_shutdown_privilege(false));
  EXPECT_FALSE(InitiateSystemShutdownExA(nullptr, nullptr, 0, FALSE, TRUE, 0));
  // Neither the remote request nor the one without the privilege was counted.
  EXPECT_EQ(recorded("Requests"), 2);
}

TEST_F(Security, OpenHandlesAreCounted) {
  const std::size_t before = win32_open_handles();
  HANDLE token = nullptr;
  HKEY key = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Counted", &key), ERROR_SUCCESS);
  // Tokens and registry keys go into the same count, one each. Comparing with the earlier count
  // keeps the test independent of handles that were already open.
  EXPECT_EQ(win32_open_handles(), before + 2);
  RegCloseKey(key);
  CloseHandle(token);
  EXPECT_EQ(win32_open_handles(), before);
}

}  // namespace

namespace {

// Covers how the machine's session setting decides whether the process counts as an administrator.
class Elevation : public MachineTest {
 protected:
  void TearDown() override {
    // Runs before the base teardown, while the machine is still in place.
    adjust_debug(false);
    MachineTest::TearDown();
  }
  static void set_elevated(DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, WIN32_SESSION_KEY, &key), ERROR_SUCCESS);
    RegSetValueExA(key, "Elevated", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
  }
  // The last error of enabling or disabling the debug privilege.
  static DWORD adjust_debug(bool enable) {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
    TOKEN_PRIVILEGES tp{1, {{{0, 0}, enable ? SE_PRIVILEGE_ENABLED : 0}}};
    LookupPrivilegeValueA(nullptr, SE_DEBUG_NAME, &tp.Privileges[0].Luid);
    EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr));
    // Read before CloseHandle, which could change the last error.
    const DWORD error = GetLastError();
    CloseHandle(token);
    return error;
  }
  static DWORD is_elevated() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // 99 is neither answer, so a 0 or 1 afterwards must come from the call.
    TOKEN_ELEVATION elevation{99};
    DWORD size = 0;
    EXPECT_TRUE(GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size));
    EXPECT_EQ(size, sizeof elevation);
    CloseHandle(token);
    return elevation.TokenIsElevated;
  }
};

TEST_F(Elevation, AnAdministratorByDefaultAndAStandardUserWhenTheMachineSaysSo) {
  // Nothing has been written to the session key yet, so this is the default.
  EXPECT_EQ(is_elevated(), 1u);
  EXPECT_EQ(adjust_debug(true), ERROR_SUCCESS);
  set_elevated(0);
  EXPECT_EQ(is_elevated(), 0u);
  // The change reaches the running process: the adjustment still succeeds, but the debug privilege
  // is no longer held.
  EXPECT_EQ(adjust_debug(true), ERROR_NOT_ALL_ASSIGNED);
  set_elevated(1);
  EXPECT_EQ(is_elevated(), 1u);
}

TEST_F(Elevation, TheQueryWantsQueryRightsAndRoom) {
  HANDLE token = nullptr;
  // The right to adjust privileges does not include the right to query the token.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  EXPECT_FALSE(GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(token);
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  // Two bytes are too few for the 4-byte structure; the call fails but still reports the size
  // needed.
  EXPECT_FALSE(GetTokenInformation(token, TokenElevation, &elevation, 2, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 4u);
  CloseHandle(token);
}

}  // namespace
