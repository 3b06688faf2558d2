// What the configuration manager asks of the registry beyond the Reg* calls.
#pragma once
#include <string>

#include "win32/types.h"

namespace win32_internal {

// The stored spelling of the key HKLM\\<path> (names compared as the registry
// compares them), found by one indexed lookup per level; ERROR_FILE_NOT_FOUND
// when there is no such key.
LSTATUS stored_key_path(const std::string& path, std::string& stored);

}  // namespace win32_internal
