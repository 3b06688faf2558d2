// Files and paths on the machine's drive C:.
//
// A Windows path maps to the host as follows:
// - "C:\..." (either case of the drive letter) and a rooted "\..." name
//   $ZELDAQ_ROOT/drive_c/...; other drive letters and UNC names do not exist.
// - A relative path is taken from the current directory.
// - A path that begins with '/' is a host path and passes through unchanged.
// '\' and '/' both separate components. Each component that exists is found
// ignoring case (Windows-1252), so "c:\WINDOWS\INF" reaches drive_c/Windows/inf;
// the components from the first missing one on are kept as written, which is
// how new files get the case their creator gave them. ".." never climbs above
// the drive. A path of MAX_PATH (260) characters or more is refused with
// ERROR_FILENAME_EXCED_RANGE.
//
// The calls set the last error on failure, with Windows' codes.
#pragma once
#include <cstdio>
#include <string>

#include "win32/errors.h"
#include "win32/types.h"

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x04;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];
};
using PWIN32_FIND_DATAA = WIN32_FIND_DATAA*;
using LPWIN32_FIND_DATAA = WIN32_FIND_DATAA*;

extern "C" {

// "C:\Windows", "C:\Windows\system32" and "C:\Windows\SysWOW64". The length
// without NUL, or the size needed with the NUL when uSize is too small.
UINT GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize);
UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize);
UINT GetSystemWow64DirectoryA(LPSTR lpBuffer, UINT uSize);

// Lists the entries of a folder whose names match the last component of
// lpFileName: '*' matches any run of characters, '?' exactly one, case is
// ignored, and a pattern ending in ".*" also matches names without a dot
// ("*.*" matches everything). Entries come in case-insensitive name order,
// "." and ".." included except in the drive's root, as they were when
// FindFirstFileA ran. No match: ERROR_FILE_NOT_FOUND; no such folder:
// ERROR_PATH_NOT_FOUND. FindNextFileA past the last: ERROR_NO_MORE_FILES.
HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData);
BOOL FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData);
BOOL FindClose(HANDLE hFindFile);

// FILE_ATTRIBUTE_DIRECTORY for a folder, FILE_ATTRIBUTE_NORMAL for a file,
// FILE_ATTRIBUTE_READONLY when the owner may not write it.
DWORD GetFileAttributesA(LPCSTR lpFileName);

// Copies through a temporary file beside the target, so the target is either
// the old file or the whole new one; the last write time is kept.
BOOL CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists);
BOOL DeleteFileA(LPCSTR lpFileName);
BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
}

// The C runtime's open on a Windows path, the form a program opens files with
// on both systems: 0 with *file set, or an errno value (EINVAL for a null
// argument, ENOENT, ENAMETOOLONG, ...) with *file null. Modes as win32_fopen's.
using errno_t = int;
extern "C" errno_t fopen_s(FILE** file, const char* path, const char* mode);

// The host path of a Windows path, by the mapping above. False (last error
// set) when the path is invalid or names another drive.
bool win32_to_host_path(const char* path, std::string& host);

// The C runtime's calls on Windows paths: as fopen, remove and rename, with
// errno set (ENOENT, ENAMETOOLONG) when a path cannot be mapped. A 't' in the
// mode (text mode) is accepted and means nothing here; an 'x' after 'w' makes
// the open fail (EEXIST) when the file exists. A file opened for writing or
// appending is never reached through a link at its name, nor one of another
// user but root: EACCES (on Windows no standard user plants a link for
// another to write through; here a member of a writable folder could).
FILE* win32_fopen(const char* path, const char* mode);
int win32_remove(const char* path);
int win32_rename(const char* from, const char* to);
