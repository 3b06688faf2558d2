// UTF-16 texts of the device interfaces and the UTF-8 of the database.
#pragma once
#include <optional>
#include <string>

// Undecodable bytes become U+FFFD.
std::u16string utf8_to_utf16(const std::string& text);
// Empty optional for a lone surrogate.
std::optional<std::string> utf16_to_utf8(const std::u16string& text);
