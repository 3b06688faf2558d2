// Processes of the machine, read from the host's /proc and presented as
// Windows presents them.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "handles.h"
#include "internal.h"
#include "posix/utf.h"
#include "win32/machine.h"
#include "win32/module.h"
#include "win32/process.h"
#include "win32/ntstatus.h"
#include "win32/winternl.h"

using namespace win32_internal;

namespace {

// Reads until the end because /proc files report no useful size. No value means the file could not
// be opened or read, as when the process has ended; an empty string is a real result, such as the
// cmdline of a kernel thread.
std::optional<std::string> read_proc(DWORD pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return data;
}

// The NUL-separated strings of a /proc file.
std::vector<std::string> split_nul(const std::string& data) {
  std::vector<std::string> parts;
  // Empty strings in the middle are kept, while a final NUL adds none: "a\0\0b\0" gives "a", ""
  // and "b". Text without a final NUL still counts as a string.
  for (std::size_t start = 0; start < data.size();) {
    const std::size_t end = std::min(data.find('\0', start), data.size());
    parts.emplace_back(data, start, end - start);
    start = end + 1;
  }
  return parts;
}

// Compares device and inode, so different spellings of one folder, or links to it, are equal. A
// folder that cannot be examined equals nothing.
bool same_folder(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A process belongs here when its environment leads to the same root folder as this one's. /proc
// shows the environment the process was started with, so variables it set later normally don't
// count. An unreadable environment means no.
bool on_this_machine(DWORD pid) {
  if (pid == static_cast<DWORD>(getpid())) return true;
  const auto environ_data = read_proc(pid, "environ");
  if (!environ_data) return false;
  std::string root, home;
  for (const std::string& entry : split_nul(*environ_data)) {
    if (entry.starts_with("ZELDAQ_ROOT=")) root = entry.substr(12);
    if (entry.starts_with("HOME=")) home = entry.substr(5);
  }
  // Works out the other process's root from its own two variables, not from those of the caller.
  root = win32_internal::default_root_for(root, home);
  return !root.empty() && same_folder(root, win32_root());
}

// The host's arguments as one Windows command line.
std::string command_line(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    // An empty argument needs quotes too, or it would vanish from the line: "a b", "" and "c"
    // become "a b" "" c.
    const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (quote) line += '"';
    line += arg;
    if (quote) line += '"';
  }
  return line;
}

// Where a process's Windows view lies in its address space: the environment
// block, the parameters, then the command line.
constexpr std::uintptr_t kViewBase = 0x7FFDF000;
// The offsets must leave room for the structure before them: PEB has to fit below 0x100 and the
// parameters between 0x100 and 0x200.
constexpr std::size_t kParametersAt = 0x100;
constexpr std::size_t kCommandLineAt = 0x200;
// UNICODE_STRING counts bytes in 16 bits.
constexpr std::size_t kMaxCommandLineBytes = 0xFFFC;

// Builds the bytes that ReadProcessMemory serves. Pointers in them are addresses within the view,
// not host pointers: a reader goes from the PEB at 0x7FFDF000 to the parameters at 0x7FFDF100 and
// on to the text at 0x7FFDF200.
std::vector<BYTE> windows_view(const std::string& line) {
  std::u16string text = zposix::utf8_to_utf16(line);
  // The limit is 0x7FFE UTF-16 units. With the terminator, MaximumLength is then at most 0xFFFE,
  // which still fits in a USHORT.
  text.resize(std::min(text.size(), kMaxCommandLineBytes / 2));
  const std::size_t bytes = text.size() * 2;
  // The two extra bytes stay zero and end the text. For "ab" the view is 0x206 bytes, Length is 4
  // and MaximumLength is 6.
  std::vector<BYTE> view(kCommandLineAt + bytes + 2, 0);
  PEB peb{};
  peb.ProcessParameters = reinterpret_cast<PRTL_USER_PROCESS_PARAMETERS>(kViewBase + kParametersAt);
  std::memcpy(view.data(), &peb, sizeof peb);
  RTL_USER_PROCESS_PARAMETERS parameters{};
  parameters.CommandLine.Length = static_cast<USHORT>(bytes);
  parameters.CommandLine.MaximumLength = static_cast<USHORT>(bytes + 2);
  parameters.CommandLine.Buffer = reinterpret_cast<PWSTR>(kViewBase + kCommandLineAt);
  std::memcpy(view.data() + kParametersAt, &parameters, sizeof parameters);
  std::memcpy(view.data() + kCommandLineAt, text.data(), bytes);
  return view;
}

struct Process : KernelObject {
  ~Process() override {
    if (pidfd >= 0) close(pidfd);
  }
  // A pidfd becomes readable when its process ends, which is what a wait needs. It stays -1 in the
  // object made for the pseudo-handle.
  int wait_fd() const override { return pidfd; }
  DWORD pid = 0;
  int pidfd = -1;
  // The rights asked for when the handle was opened; later calls test them here.
  DWORD access = 0;
  std::vector<BYTE> view;  // filled with PROCESS_VM_READ
};

// A list fixed when the snapshot is taken, plus the reading position. The position belongs to the
// snapshot, so two walks over one handle move each other along.
struct Snapshot : KernelObject {
  std::vector<PROCESSENTRY32> entries;
  std::size_t next = 0;
};

std::optional<PROCESSENTRY32> entry_of(DWORD pid) {
  const auto stat_line = read_proc(pid, "stat");
  if (!stat_line) return std::nullopt;
  // "pid (comm) state ppid ... num_threads(20th field) ..."; comm may hold blanks.
  const std::size_t close = stat_line->rfind(')');
  // The last parenthesis is the right one, since the name in between may contain some itself.
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  std::string field;
  // Splitting starts behind ") ", at the third field of the line, so index n holds field n + 3:
  // the parent id, field 4, is at 1 and the thread count, field 20, at 17.
  for (char c : stat_line->substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  if (fields.size() < 18) return std::nullopt;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  entry.th32ProcessID = pid;
  entry.th32ParentProcessID = static_cast<DWORD>(std::strtoul(fields[1].c_str(), nullptr, 10));
  entry.cntThreads = static_cast<DWORD>(std::strtoul(fields[17].c_str(), nullptr, 10));
  entry.pcPriClassBase = 8;
  // The first argument is preferred because the kernel cuts the name in stat short; processes
  // without arguments fall back to that name. If there is no separator, npos + 1 wraps to 0 and
  // the whole argument is used.
  const auto args = split_nul(read_proc(pid, "cmdline").value_or(""));
  std::string name = args.empty() ? stat_line->substr(stat_line->find('(') + 1, close - stat_line->find('(') - 1)
                                  : args[0].substr(args[0].find_last_of("/\\") + 1);
  // Leaves room for the NUL in szExeFile, which holds MAX_PATH characters.
  name.resize(std::min<std::size_t>(name.size(), MAX_PATH - 1));
  std::memcpy(entry.szExeFile, name.c_str(), name.size() + 1);
  return entry;
}

std::shared_ptr<Snapshot> snapshot_of(HANDLE handle) { return find_handle_as<Snapshot>(handle); }

// The caller must set dwSize beforehand. Asking for the first entry rewinds, so a snapshot can be
// walked again; at the end the caller's structure is left untouched.
BOOL next_entry(HANDLE hSnapshot, LPPROCESSENTRY32 lppe, bool first) {
  const auto snapshot = snapshot_of(hSnapshot);
  if (!snapshot) return fail(ERROR_INVALID_HANDLE, FALSE);
  if (lppe == nullptr || lppe->dwSize < sizeof(PROCESSENTRY32)) return fail(ERROR_BAD_LENGTH, FALSE);
  if (first) snapshot->next = 0;
  if (snapshot->next >= snapshot->entries.size()) return fail(ERROR_NO_MORE_FILES, FALSE);
  *lppe = snapshot->entries[snapshot->next++];
  return TRUE;
}

std::shared_ptr<Process> process_of(HANDLE handle) {
  if (handle == reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1))) {
    // The pseudo-handle of the calling process, with every right.
    auto self = std::make_shared<Process>();
    // The object is new on each call and never enters the handle table, so it goes away with the
    // caller's pointer.
    self->pid = static_cast<DWORD>(getpid());
    self->access = PROCESS_ALL_ACCESS;
    self->view = windows_view(command_line(split_nul(read_proc(self->pid, "cmdline").value_or(""))));
    return self;
  }
  return find_handle_as<Process>(handle);
}

// Whether the host lets this process read the other's memory: the same
// check as for tracing it.
bool memory_readable(DWORD pid) {
  // The kernel makes its access check at open, so nothing has to be read.
  const int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// ntdll is loaded in every process.
const struct NtdllModule {
  // Runs during static initialization, without a call from elsewhere.
  NtdllModule() {
    const Win32ModuleExport exports[] = {
        {"NtQueryInformationProcess", reinterpret_cast<FARPROC>(&NtQueryInformationProcess)}};
    win32_register_module("ntdll.dll", exports, nullptr);
  }
} ntdll_module;

}  // namespace

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
// On Linux the main thread's id equals the process id.
DWORD GetCurrentThreadId() { return static_cast<DWORD>(gettid()); }

void Sleep(DWORD dwMilliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds)); }

DWORD GetTickCount() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

HANDLE CreateToolhelp32Snapshot(DWORD dwFlags, DWORD /*th32ProcessID*/) {
  if ((dwFlags & TH32CS_SNAPPROCESS) == 0 || (dwFlags & ~TH32CS_SNAPPROCESS) != 0)
    return fail(ERROR_NOT_SUPPORTED, INVALID_HANDLE_VALUE);
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return fail(error_from_errno(errno), INVALID_HANDLE_VALUE);
  std::vector<DWORD> pids;
  while (const dirent* d = readdir(proc)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(d->d_name, &end, 10);
    // /proc also holds names such as "self" and "meminfo"; only a name that is a number to its
    // last character is a process.
    if (end != d->d_name && *end == '\0' && pid != 0) pids.push_back(static_cast<DWORD>(pid));
  }
  closedir(proc);
  // readdir promises no order; sorting lists the processes by ascending id.
  std::sort(pids.begin(), pids.end());
  auto snapshot = std::make_shared<Snapshot>();
  for (DWORD pid : pids) {
    // A process may end at any point in this loop; it then fails one of the two reads and is left
    // out.
    if (!on_this_machine(pid)) continue;
    if (const auto entry = entry_of(pid)) snapshot->entries.push_back(*entry);
  }
  return insert_handle(std::move(snapshot));
}

BOOL Process32First(HANDLE hSnapshot, LPPROCESSENTRY32 lppe) { return next_entry(hSnapshot, lppe, true); }
BOOL Process32Next(HANDLE hSnapshot, LPPROCESSENTRY32 lppe) { return next_entry(hSnapshot, lppe, false); }

// Failure gives null, unlike the snapshot call's INVALID_HANDLE_VALUE. A process outside this
// machine gets the same error as one that does not exist. On an early return the Process
// destructor closes the pidfd.
HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL /*bInheritHandle*/, DWORD dwProcessId) {
  if (dwProcessId == 0) return fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
  auto process = std::make_shared<Process>();
  process->pid = dwProcessId;
  process->access = dwDesiredAccess;
  process->pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(dwProcessId), 0));
  // Bound to the process first, then checked: a process id reused meanwhile
  // fails the check instead of being opened.
  if (process->pidfd < 0 || !on_this_machine(dwProcessId))
    return fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
  // The view is made once, at opening, so later changes to the command line do not show through
  // this handle. A process without arguments is refused.
  if ((dwDesiredAccess & PROCESS_VM_READ) != 0) {
    const auto args = split_nul(read_proc(dwProcessId, "cmdline").value_or(""));
    if (args.empty() || !memory_readable(dwProcessId)) return fail(ERROR_ACCESS_DENIED, static_cast<HANDLE>(nullptr));
    process->view = windows_view(command_line(args));
  }
  return insert_handle(std::move(process));
}

BOOL TerminateProcess(HANDLE hProcess, UINT /*uExitCode*/) {
  const auto process = find_handle_as<Process>(hProcess);
  if (!process) return fail(ERROR_INVALID_HANDLE, FALSE);
  if ((process->access & PROCESS_TERMINATE) == 0) return fail(ERROR_ACCESS_DENIED, FALSE);
  // The signal goes through the pidfd, so it cannot reach another process that has since taken
  // over the id. Success means the signal was sent; the process may still be ending.
  if (syscall(SYS_pidfd_send_signal, process->pidfd, SIGKILL, nullptr, 0) != 0) return fail(ERROR_ACCESS_DENIED, FALSE);
  return TRUE;
}

BOOL ReadProcessMemory(HANDLE hProcess, LPCVOID lpBaseAddress, LPVOID lpBuffer, SIZE_T nSize,
                       SIZE_T* lpNumberOfBytesRead) {
  // Cleared first, so that every failure reports zero bytes.
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
  const auto process = process_of(hProcess);
  if (!process) return fail(ERROR_INVALID_HANDLE, FALSE);
  if ((process->access & PROCESS_VM_READ) == 0) return fail(ERROR_ACCESS_DENIED, FALSE);
  const auto at = reinterpret_cast<std::uintptr_t>(lpBaseAddress);
  // Each subtraction follows the test that keeps it from wrapping. In a view of 0x206 bytes,
  // address 0x7FFDF200 leaves 6: a read of 6 passes, one of 7 fails as a whole, with nothing
  // copied.
  if (at < kViewBase || at - kViewBase > process->view.size() || nSize > process->view.size() - (at - kViewBase))
    return fail(ERROR_PARTIAL_COPY, FALSE);
  if (nSize > 0 && lpBuffer == nullptr) return fail(ERROR_NOACCESS, FALSE);
  std::memcpy(lpBuffer, process->view.data() + (at - kViewBase), nSize);
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = nSize;
  return TRUE;
}

NTSTATUS NTAPI NtQueryInformationProcess(HANDLE ProcessHandle, PROCESSINFOCLASS ProcessInformationClass,
                                   PVOID ProcessInformation, ULONG ProcessInformationLength, ULONG* ReturnLength) {
  const auto process = process_of(ProcessHandle);
  if (!process) return STATUS_INVALID_HANDLE;
  if ((process->access & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)) == 0)
    return STATUS_ACCESS_DENIED;
  if (ProcessInformationClass != ProcessBasicInformation) return STATUS_INVALID_INFO_CLASS;
  // Set before the length is checked, so a caller with the wrong size learns the right one.
  if (ReturnLength != nullptr) *ReturnLength = sizeof(PROCESS_BASIC_INFORMATION);
  if (ProcessInformationLength != sizeof(PROCESS_BASIC_INFORMATION) || ProcessInformation == nullptr) return STATUS_INFO_LENGTH_MISMATCH;
  PROCESS_BASIC_INFORMATION basic{};
  basic.ExitStatus = 0x103;  // STILL_ACTIVE
  // The address is given only if there is a view behind it, so a handle opened without
  // PROCESS_VM_READ gets null.
  basic.PebBaseAddress = process->view.empty() ? nullptr : reinterpret_cast<PPEB>(kViewBase);
  basic.AffinityMask = 1;
  basic.BasePriority = 8;
  basic.UniqueProcessId = process->pid;
  // If the process is already gone, the parent id stays 0 and the call still succeeds.
  if (const auto entry = entry_of(process->pid)) basic.InheritedFromUniqueProcessId = entry->th32ParentProcessID;
  std::memcpy(ProcessInformation, &basic, sizeof basic);
  return STATUS_SUCCESS;
}
