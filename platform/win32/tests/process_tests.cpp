/*
 * Checks the process list, opening, querying, reading and terminating of other processes, and the
 * conversion of wide text to the ANSI code page. The process tests start sleeping children whose
 * environment assigns them to a machine root, then reach them by process id through the Windows
 * calls. What a handle permits is fixed by the rights given to OpenProcess, so several tests open
 * the same child with different rights.
 */
#include <unistd.h>
#include <cstring>

#include <string>
#include <vector>

#include "machine_fixture.h"
#include "win32/module.h"
#include "win32/process.h"
#include "win32/sync.h"
#include "win32/text.h"
#include "win32/ntstatus.h"
#include "win32/winternl.h"

namespace {
using QueryEntry = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
}  // namespace

namespace {

using test_support::Child;

class Processes : public MachineTest {
 protected:
  // A sleeping child whose host arguments are `argv0` and "60", on `root`.
  std::unique_ptr<Child> sleeper(const std::string& argv0, const std::string& root) {
    // The program run is /bin/sleep, but argv0 is what the child shows as its own name, so a test
    // can choose a Windows path. ZELDAQ_ROOT decides which machine it belongs to.
    return std::make_unique<Child>("/bin/sleep", argv0, std::vector<std::string>{"60"},
                                   std::vector<std::pair<std::string, std::string>>{{"ZELDAQ_ROOT", root}});
  }

  static std::vector<PROCESSENTRY32> snapshot() {
    std::vector<PROCESSENTRY32> entries;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    EXPECT_NE(snap, INVALID_HANDLE_VALUE);
    PROCESSENTRY32 entry{};
    // The size must be set before the first call, which otherwise fails with ERROR_BAD_LENGTH.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snap, &entry); more; more = Process32Next(snap, &entry)) entries.push_back(entry);
    // The end of the list is reported as an error code, read here before CloseHandle can change
    // it.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    CloseHandle(snap);
    return entries;
  }

  static bool listed(const std::vector<PROCESSENTRY32>& entries, DWORD pid) {
    for (const auto& e : entries)
      if (e.th32ProcessID == pid) return true;
    return false;
  }

  // The command line read the way a Windows program reads another's.
  static std::u16string command_line(HANDLE process) {
    // Follows the chain from the query to the PEB, from there to the parameters and then to the
    // text. The pointers met on the way are addresses in the other process, so they go through
    // ReadProcessMemory and are never dereferenced here. A failing step returns its own marker,
    // which shows up in the comparison.
    auto query = reinterpret_cast<QueryEntry>(
        GetProcAddress(GetModuleHandleA("ntdll"), "NtQueryInformationProcess"));
    if (query == nullptr) return u"<no entry>";
    PROCESS_BASIC_INFORMATION basic{};
    if (query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) != STATUS_SUCCESS) return u"<query>";
    PEB peb{};
    SIZE_T read = 0;
    // Only the first 48 bytes are fetched, so ProcessParameters, used next, must lie within them.
    if (!ReadProcessMemory(process, basic.PebBaseAddress, &peb, 48, &read) || read != 48) return u"<peb>";
    BYTE raw[240];
    if (!ReadProcessMemory(process, peb.ProcessParameters, raw, sizeof raw, &read)) return u"<parameters>";
    RTL_USER_PROCESS_PARAMETERS parameters{};
    // Copied out because a byte array has no alignment guarantee; the structure must not be larger
    // than raw.
    std::memcpy(&parameters, raw, sizeof parameters);
    // Length counts bytes, not characters: a command line of 30 characters has a Length of 60.
    std::u16string text(parameters.CommandLine.Length / 2, u'\0');
    if (!ReadProcessMemory(process, parameters.CommandLine.Buffer, text.data(), parameters.CommandLine.Length, &read))
      return u"<text>";
    return text;
  }
};

TEST_F(Processes, TheSnapshotListsTheMachinesProcessesAndNoOthers) {
  test_support::TempDir other("elsewhere");
  auto mine = sleeper("mine", root_);
  auto theirs = sleeper("theirs", other.path());
  const auto entries = snapshot();
  EXPECT_TRUE(listed(entries, GetCurrentProcessId()));
  EXPECT_TRUE(listed(entries, static_cast<DWORD>(mine->pid())));
  EXPECT_FALSE(listed(entries, static_cast<DWORD>(theirs->pid())));
  for (const auto& e : entries)
    if (e.th32ProcessID == static_cast<DWORD>(mine->pid())) {
      // The name comes from argv0, not from the /bin/sleep file that was run.
      EXPECT_STREQ(e.szExeFile, "mine");
      EXPECT_EQ(e.th32ParentProcessID, GetCurrentProcessId());
    }
  // Another root's process cannot be opened either.
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(theirs->pid())), nullptr);
  // A process of another root is reported like an invalid id, not as a refusal of access.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Processes, SnapshotEntriesWantTheirSize) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry - 1;
  EXPECT_FALSE(Process32First(snap, &entry));
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
  CloseHandle(snap);
  EXPECT_EQ(CreateToolhelp32Snapshot(0x8 /* modules */, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST_F(Processes, ACommandLineIsReadThroughTheEnvironmentBlock) {
  auto child = sleeper("C:\\Program Files\\tool.exe", root_);
  // The query needs the first right and the memory reads need the second.
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(child->pid()));
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(command_line(process), u"\"C:\\Program Files\\tool.exe\" 60");
  // Outside what the process shows: a partial copy.
  BYTE byte = 0;
  // Starts at a nonzero value so that the check below proves the failed read stored 0.
  SIZE_T read = 7;
  EXPECT_FALSE(ReadProcessMemory(process, reinterpret_cast<LPCVOID>(0x1000), &byte, 1, &read));
  EXPECT_EQ(GetLastError(), ERROR_PARTIAL_COPY);
  EXPECT_EQ(read, 0u);
  CloseHandle(process);
}

TEST_F(Processes, TheQueryWantsTheRightsAndTheExactRecordLength) {
  auto child = sleeper("tool", root_);
  auto query = reinterpret_cast<QueryEntry>(
      GetProcAddress(GetModuleHandleA("ntdll"), "NtQueryInformationProcess"));
  ASSERT_NE(query, nullptr);
  // PROCESS_TERMINATE alone permits neither the query nor a memory read.
  HANDLE limited = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(child->pid()));
  PROCESS_BASIC_INFORMATION basic{};
  EXPECT_EQ(query(limited, ProcessBasicInformation, &basic, sizeof basic, nullptr), STATUS_ACCESS_DENIED);
  BYTE byte;
  EXPECT_FALSE(ReadProcessMemory(limited, reinterpret_cast<LPCVOID>(0x7FFDF000), &byte, 1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(limited);
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(child->pid()));
  ULONG length = 0;
  // The buffer offered is 8 bytes short; the call fails but still reports the 48 bytes it needs.
  EXPECT_EQ(query(process, ProcessBasicInformation, &basic, sizeof basic - 8, &length), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(length, 48u);
  EXPECT_EQ(query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(basic.UniqueProcessId, static_cast<ULONG_PTR>(child->pid()));
  CloseHandle(process);
}

TEST_F(Processes, TerminateEndsTheProcessAndItsHandleIsSignalled) {
  auto child = sleeper("victim", root_);
  // Termination needs the first right and waiting on the handle the second.
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(child->pid()));
  ASSERT_NE(process, nullptr);
  // A timeout of 0 only polls, showing that the handle is not signalled while the child runs.
  EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(TerminateProcess(process, 0));
  EXPECT_TRUE(child->killed_within(std::chrono::seconds(10)));
  EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
  CloseHandle(process);
}

TEST_F(Processes, TerminateNeedsTheRight) {
  auto child = sleeper("survivor", root_);
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(child->pid()));
  EXPECT_FALSE(TerminateProcess(process, 0));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(child->running());
  CloseHandle(process);
}

TEST(CodePage, WideTextBecomesWindows1252) {
  char out[16] = {};
  BOOL defaulted = TRUE;
  // e acute and the euro sign have bytes; a CJK character and a surrogate pair do not.
  const char16_t text[] = u"\u00e9\u20ac\u4e2d\U0001F600";
  // A length of -1 converts up to and including the terminator. The six UTF-16 units give five
  // bytes: two mapped characters, one "?" for the CJK character, one for the whole surrogate pair,
  // and the NUL. A null buffer of size 0 only asks for that count.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, -1, nullptr, 0, nullptr, &defaulted), 5);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, -1, out, sizeof out, nullptr, &defaulted), 5);
  // The explicit length keeps the NUL in the comparison.
  EXPECT_EQ(std::string(out, 5), std::string("\xE9\x80??\0", 5));
  EXPECT_TRUE(defaulted);
  // Four bytes would hold the characters but not the terminator, so the call fails.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, out, 4, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(WideCharToMultiByte(65001, 0, text, -1, out, sizeof out, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
