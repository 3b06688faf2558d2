// Text helpers shared by the utility's sources.
#pragma once
#include <string>
#include <string_view>

#include "win32/text.h"

// `text` upper-cased by the current code page, as the utility compares names.
inline std::string UpperCopy(std::string_view text) {
  std::string upper(text);
  if (!upper.empty()) CharUpperA(upper.data());
  return upper;
}

// Every id contains the empty one (and starts with it): an operation that
// matches ids by containment or prefix refuses it rather than take every device.
inline bool MissingId(const char* id) { return id == nullptr || id[0] == '\0'; }
