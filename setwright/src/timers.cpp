/*
 * Runs two repeating timers during an installation: one makes the notification area drop stale
 * icons, the other ends processes whose command line starts the install wizard. Both are thread
 * timers without a window, so their callbacks run only while the thread that started them
 * dispatches messages, and that same thread must stop them. To find the wizard, each tick takes a
 * snapshot of the processes and reads every command line it can out of the process's own memory.
 */
#include "setwright/timers.h"

#include <cstring>
#include <string>

#include "entry_point.h"
#include "privilege.h"
#include "win32/module.h"
#include "win32/ntstatus.h"
#include "win32/process.h"
#include "win32/security.h"
#include "win32/sync.h"
#include "win32/text.h"
#include "win32/winternl.h"

namespace {

constexpr UINT TIMER_PERIOD_MS = 100;
constexpr DWORD TIMER_STOP_WAIT_MS = 200;
constexpr char WIZARD_COMMAND[] = "rundll32.exe newdev.dll";
// What is read of a process: its environment block and its parameters, and
// a command line of at most this many bytes.
constexpr SIZE_T PEB_READ_BYTES = 48;
constexpr SIZE_T PARAMETERS_READ_BYTES = 240;
// In bytes, as UNICODE_STRING counts: 1040 bytes are 520 UTF-16 units, and the buffer adds one for
// a terminator.
constexpr USHORT MAX_COMMAND_LINE_BYTES = 1040;

// Read and written only by the thread that runs the timers.
UINT_PTR trayTimer = 0;
UINT_PTR killerTimer = 0;

void StartTimer(UINT_PTR& id, TIMERPROC callback) {
  // An id other than 0 means the timer is running, so a second start does not add another. If
  // SetTimer fails the id stays 0 and the next start tries again.
  if (id == 0) id = SetTimer(nullptr, 0, TIMER_PERIOD_MS, callback);
}

void StopTimer(UINT_PTR& id) {
  KillTimer(nullptr, id);
  // Blocks the caller for two timer periods, even when the timer was not running.
  Sleep(TIMER_STOP_WAIT_MS);
  id = 0;
}

// Moving the mouse over the notification area makes it drop the icons of
// processes that have ended.
void RefreshTrayIcons(HWND, UINT, UINT_PTR, DWORD) {
  HWND window = FindWindowA("Shell_TrayWnd", nullptr);
  for (const char* child : {"TrayNotifyWnd", "SysPager", "ToolbarWindow32"}) {
    // Each window is looked up inside the one before; if a level is missing the tick does nothing.
    if (window == nullptr) return;
    window = FindWindowExA(window, nullptr, child, nullptr);
  }
  if (window != nullptr) PostMessageA(window, WM_MOUSEMOVE, 0, MAKELPARAM(0, 0));
}

bool ReadMemory(HANDLE process, const void* at, void* buffer, SIZE_T size) {
  SIZE_T read = 0;
  // A partial read counts as a failure, so callers never use a half-filled structure.
  return ReadProcessMemory(process, at, buffer, size, &read) && read == size;
}

// The command line of an open process, as 8-bit text that fits `size` bytes
// with its terminator.
bool ReadOpenProcessCommandLine(HANDLE process, char* buffer, DWORD size) {
  HMODULE ntdll = GetModuleHandleA("ntdll");
  if (ntdll == nullptr) return false;
  using QueryEntry = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  // The function is looked up at run time, so a missing export makes the read fail instead of
  // keeping the program from starting.
  const auto query = EntryPoint<QueryEntry>(ntdll, "NtQueryInformationProcess");
  if (query == nullptr) return false;
  PROCESS_BASIC_INFORMATION basic{};
  if (query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) != STATUS_SUCCESS) return false;
  PEB peb{};
  static_assert(sizeof peb >= PEB_READ_BYTES);
  // Only the start of the block is read, enough to reach ProcessParameters; the rest of `peb`
  // stays zero. The pointers found are addresses in the other process and must go through
  // ReadMemory, never be followed directly.
  if (!ReadMemory(process, basic.PebBaseAddress, &peb, PEB_READ_BYTES)) return false;
  BYTE raw[PARAMETERS_READ_BYTES];
  if (!ReadMemory(process, peb.ProcessParameters, raw, sizeof raw)) return false;
  RTL_USER_PROCESS_PARAMETERS parameters{};
  // The bytes read must cover the whole structure, so PARAMETERS_READ_BYTES may not fall below its
  // size.
  std::memcpy(&parameters, raw, sizeof parameters);
  const UNICODE_STRING& line = parameters.CommandLine;
  if (line.Length > MAX_COMMAND_LINE_BYTES) return false;
  WCHAR text[MAX_COMMAND_LINE_BYTES / sizeof(WCHAR) + 1] = {};
  if (!ReadMemory(process, line.Buffer, text, line.Length)) return false;
  const int length = line.Length / sizeof(WCHAR);
  BOOL defaulted = FALSE;
  // WideCharToMultiByte refuses a length of 0, so an empty command line is handled apart. This
  // first call only measures.
  const int needed = length == 0 ? 0 : WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, length, nullptr, 0, nullptr, &defaulted);
  // One byte is kept for the terminator: a buffer of 260 takes at most 259 bytes of text.
  if (needed + 1 > static_cast<int>(size)) return false;
  if (length > 0 && WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, length, buffer, needed, nullptr, &defaulted) != needed)
    return false;
  // With an explicit length the conversion writes no terminator, so it is added here.
  buffer[needed] = '\0';
  return true;
}

bool ReadProcessCommandLine(DWORD processId, char* buffer, DWORD size) {
  // Without the debug privilege nothing is read, so the process is passed over.
  if (!EnablePrivilege(SE_DEBUG_NAME)) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId);
  if (process == nullptr) return false;
  const bool read = ReadOpenProcessCommandLine(process, buffer, size);
  CloseHandle(process);
  return read;
}

void KillInstallWizardProcesses() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32 entry{};
  // Process32First fails unless the structure's size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    char commandLine[MAX_PATH];
    if (!ReadProcessCommandLine(entry.th32ProcessID, commandLine, sizeof commandLine)) continue;
    // The match is case-sensitive and may lie anywhere in the line, so a path before
    // "rundll32.exe" does not matter.
    if (std::strstr(commandLine, WIZARD_COMMAND) == nullptr) continue;
    // Opened again, because the handle used for reading had no right to terminate and is already
    // closed.
    HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    TerminateProcess(process, 0);
    CloseHandle(process);
  }
  CloseHandle(snapshot);
}

}  // namespace

BOOL EliminateInstalldevIconinSystemTrayTimer(int start) {
  if (start != 0)
    StartTimer(trayTimer, RefreshTrayIcons);
  else
    StopTimer(trayTimer);
  // The result is constant and does not tell whether the timer started.
  return FALSE;
}

BOOL KillSetwrightAPTimer(int start) {
  if (start != 0)
    StartTimer(killerTimer, KillerInstallProcTimer);
  else
    StopTimer(killerTimer);
  return TRUE;
}

void KillerInstallProcTimer(HWND, UINT, UINT_PTR, DWORD) { KillInstallWizardProcesses(); }
