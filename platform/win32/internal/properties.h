// Device registry properties by their setup number (SPDRP_*): where each
// lives in the node's key, its type, and which may be written.
#pragma once
#include <string>

#include "win32/types.h"

namespace win32_internal::devtree {

// ERROR_SUCCESS; ERROR_INVALID_DATA when the node lacks the property;
// ERROR_INVALID_REG_PROPERTY for a number that is no property.
DWORD read_property(const std::string& id, DWORD property, DWORD& type, std::string& data);
// Writes (size 0: deletes) a writable property: ERROR_INVALID_REG_PROPERTY for
// one that cannot be written, ERROR_INVALID_DATA for data of the wrong shape
// (a multi-string not ended by an empty string, a DWORD not of 4 bytes).
DWORD write_property(const std::string& id, DWORD property, const BYTE* data, DWORD size);

}  // namespace win32_internal::devtree
