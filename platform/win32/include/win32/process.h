// Processes: the snapshot of the machine's processes, opening, ending and
// reading one, and the calling thread's pause and clock.
//
// A process is on the machine when its environment names the same machine
// root as the caller's (ZELDAQ_ROOT; without it, $HOME/.zeldaq of its own
// HOME), and the calling process always is: a snapshot lists these and only
// these, and OpenProcess opens no other, so a program never reaches the
// processes of another machine root on the same host.
//
// Each process is seen as Windows shows it: its host arguments joined into one
// command line (arguments with blanks or tabs, and empty ones, in double
// quotes, as they stand), which NtQueryInformationProcess (<win32/winternl.h>) and
// ReadProcessMemory present through a process environment block and process
// parameters at the process's own addresses, built when the handle is opened
// with PROCESS_VM_READ. A handle is bound to its process itself (a pidfd), so
// a process id reused after the process ended never reaches the newcomer.
//
// The calls set the last error on failure, with Windows' codes.
#pragma once
#include "win32/errors.h"
#include "win32/types.h"

// Process access rights.
inline constexpr DWORD PROCESS_TERMINATE = 0x0001;
inline constexpr DWORD PROCESS_VM_READ = 0x0010;
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFF;

// CreateToolhelp32Snapshot: the processes (the only kind served).
inline constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;

struct PROCESSENTRY32 {
  DWORD dwSize;  // set to sizeof(PROCESSENTRY32) before Process32First
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  CHAR szExeFile[MAX_PATH];  // the program's file name
};
using LPPROCESSENTRY32 = PROCESSENTRY32*;

extern "C" {

DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

// Pauses the calling thread.
void Sleep(DWORD dwMilliseconds);
// Milliseconds since an arbitrary start, from a steady clock.
DWORD GetTickCount();

// A snapshot of the machine's processes, in process id order; CloseHandle
// closes it. Other kinds than TH32CS_SNAPPROCESS: ERROR_NOT_SUPPORTED and
// INVALID_HANDLE_VALUE.
HANDLE CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID);
// The first or next entry; ERROR_NO_MORE_FILES after the last, and
// ERROR_BAD_LENGTH when dwSize is too small.
BOOL Process32First(HANDLE hSnapshot, LPPROCESSENTRY32 lppe);
BOOL Process32Next(HANDLE hSnapshot, LPPROCESSENTRY32 lppe);

// Opens a process of the machine. ERROR_INVALID_PARAMETER when there is no
// such process on it; ERROR_ACCESS_DENIED when PROCESS_VM_READ is asked of a
// process whose memory the host does not let the caller read (another
// user's process without the rights to trace it, a process without a
// command line). The handle waits signalled once the process has ended.
HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);

// Ends the process at once; it needs PROCESS_TERMINATE (else
// ERROR_ACCESS_DENIED, also for a process that already ended). The host
// cannot hand uExitCode to the process's parent: the process is killed.
BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode);

// Reads the process's environment block, parameters and command line (see
// above); needs PROCESS_VM_READ. A range outside what that view holds fails
// with ERROR_PARTIAL_COPY.
BOOL ReadProcessMemory(HANDLE hProcess, LPCVOID lpBaseAddress, LPVOID lpBuffer, SIZE_T nSize,
                       SIZE_T* lpNumberOfBytesRead);
}
