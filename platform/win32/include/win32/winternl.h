// The native process-information query of "ntdll.dll", which every process
// has loaded (GetModuleHandleA("ntdll") finds it), and the records it and
// ReadProcessMemory (<win32/process.h>) hand out, in their 64-bit layouts.
#pragma once
#include "win32/types.h"

// Its status values are <win32/ntstatus.h>'s, as on Windows.
using NTSTATUS = LONG;

enum PROCESSINFOCLASS { ProcessBasicInformation = 0 };

struct UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
};

struct RTL_USER_PROCESS_PARAMETERS {
  BYTE Reserved1[16];
  PVOID Reserved2[10];
  UNICODE_STRING ImagePathName;
  UNICODE_STRING CommandLine;
};
using PRTL_USER_PROCESS_PARAMETERS = RTL_USER_PROCESS_PARAMETERS*;

struct PEB {
  BYTE Reserved1[2];
  BYTE BeingDebugged;
  BYTE Reserved2[1];
  PVOID Reserved3[2];
  PVOID Ldr;
  PRTL_USER_PROCESS_PARAMETERS ProcessParameters;
  PVOID Reserved4[3];
};
using PPEB = PEB*;

struct PROCESS_BASIC_INFORMATION {
  NTSTATUS ExitStatus;
  PPEB PebBaseAddress;
  ULONG_PTR AffinityMask;
  LONG BasePriority;
  ULONG_PTR UniqueProcessId;
  ULONG_PTR InheritedFromUniqueProcessId;
};

static_assert(sizeof(PROCESS_BASIC_INFORMATION) == 48);
static_assert(offsetof(PEB, ProcessParameters) == 0x20);
static_assert(offsetof(RTL_USER_PROCESS_PARAMETERS, CommandLine) == 0x70);

extern "C" {
// ProcessBasicInformation of a handle with PROCESS_QUERY_INFORMATION (or the
// limited right); the record's length must be exactly its size
// (STATUS_INFO_LENGTH_MISMATCH otherwise). Other classes:
// STATUS_INVALID_INFO_CLASS.
NTSTATUS NTAPI NtQueryInformationProcess(HANDLE ProcessHandle, PROCESSINFOCLASS ProcessInformationClass,
                                   PVOID ProcessInformation, ULONG ProcessInformationLength, ULONG* ReturnLength);
}
