// Reading numbers and comparing words the way the editor's users write them.
#pragma once
#include <cstddef>
#include <string_view>

// A device number as C's atoi reads it: leading blanks, a sign, the digits up
// to the first other character; no digits give 0. Values beyond int saturate.
// `used` (when given) receives how many characters the number took, 0 when
// there was no digit.
int ReadDeviceNumber(std::string_view text, std::size_t* used = nullptr);

// True when the whole text is one decimal number (sign allowed).
bool IsWholeNumber(std::string_view text);

// ASCII comparison ignoring case, as the command words and the file's tags use.
bool EqualNoCase(std::string_view a, std::string_view b);

bool IsBlank(char c);
