// Helpers shared by the layer's sources; not part of the public interface.
#pragma once
#include <string>
#include <string_view>

#include "win32/errors.h"
#include "win32/types.h"

struct Win32MessageTable;

namespace win32_internal {

// Windows-1252 upper case of one byte.
unsigned char upper_1252(unsigned char c);
std::string upper_copy(std::string_view s);
bool equal_nocase(std::string_view a, std::string_view b);

// Case-insensitive match of a name against a pattern of '*' and '?'.
bool wildcard_match(std::string_view pattern, std::string_view name);

// The system error that best describes an errno value.
DWORD error_from_errno(int err);

// Sets the last error and returns `result`, for the one-line failure paths of
// calls that report through GetLastError.
template <typename T>
T fail(DWORD error, T result) {
  SetLastError(error);
  return result;
}

// Copies `s` with its NUL into a caller's buffer of `size` characters in the
// GetWindowsDirectoryA manner: the length without NUL when it fits, else the
// size needed including the NUL.
UINT copy_out(std::string_view s, LPSTR buffer, UINT size);

// Bumped whenever the root changes, so that state tied to one root (the open
// hive, open keys) can tell it is stale.
unsigned root_epoch();
// The default root of a process of this layer whose environment holds
// `zeldaq_root` and `home` (either empty when unset): the one resolution that
// every default of the package takes.
std::string default_root_for(const std::string& zeldaq_root, const std::string& home);

// The host folder that holds drive C:.
std::string drive_c_root();

// The error for a path that could not be found: ERROR_FILE_NOT_FOUND when its
// folder exists, else ERROR_PATH_NOT_FOUND.
DWORD missing_error(const std::string& host_path);

// The message table of a module (NULL: the process image). False with the
// error when the handle is not a module; `table` is NULL when it has none.
bool module_messages(HMODULE module, const Win32MessageTable*& table, DWORD& error);

}  // namespace win32_internal
