// UTF-8 and UTF-16, between the host's texts and those Windows callers see.
#pragma once
#include <optional>
#include <string>

namespace zposix {

// Undecodable bytes become U+FFFD.
std::u16string utf8_to_utf16(const std::string& text);
// Empty optional for a lone surrogate.
std::optional<std::string> utf16_to_utf8(const std::u16string& text);

}  // namespace zposix
