// What Windows the machine root stands for, and its language. A root stands
// for Windows 10 x64, version 10.0 build 19045, English (United States),
// unless its hive says otherwise: HKLM "SOFTWARE\Microsoft\Windows
// NT\CurrentVersion" (CurrentMajorVersionNumber and CurrentMinorVersionNumber,
// else CurrentVersion "major.minor"; CurrentBuildNumber; InstallationType
// "Server" for a server) and HKLM "SYSTEM\CurrentControlSet\Control\Nls\Language"
// (Default, four hex digits). Kept beside the registry, which they read.
#pragma once
#include "win32/types.h"

inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
inline constexpr BYTE VER_NT_WORKSTATION = 1;
inline constexpr BYTE VER_NT_SERVER = 3;
inline constexpr WORD VER_SUITE_SINGLEUSERTS = 0x0100;

using LANGID = WORD;

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
};
using LPOSVERSIONINFOA = OSVERSIONINFOA*;

struct OSVERSIONINFOEXA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};

static_assert(sizeof(OSVERSIONINFOA) == 148);
static_assert(sizeof(OSVERSIONINFOEXA) == 156);

extern "C" {
// The root's version. dwOSVersionInfoSize must be the size of either record
// (ERROR_INSUFFICIENT_BUFFER otherwise); the extended one also gets the
// product type and suites. Unlike Windows, no manifest is asked for: every
// caller sees the version the root stands for.
BOOL GetVersionExA(LPOSVERSIONINFOA lpVersionInformation);
// The root's system language.
LANGID GetSystemDefaultLangID();
}
