// This process's DEVINST numbers for instance ids (1 is the root node).
#pragma once
#include <string>

#include "win32/cfgmgr32.h"

namespace win32_internal::devtree {

// The number of an instance id, given out on first use and kept.
DEVINST devinst_of(const std::string& id);
// The id behind a number; empty for a number never given out.
std::string id_of(DEVINST devinst);

}  // namespace win32_internal::devtree
