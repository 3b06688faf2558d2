/*
 * Parses decimal device numbers with saturation and compares words without regard to case; the
 * whole-number check reuses the parser and judges its answer by the count of characters it
 * consumed.
 */
#include "text.h"

#include <cctype>
#include <climits>
#include <cstdint>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

}  // namespace

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

int ReadDeviceNumber(std::string_view text, std::size_t* used) {
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  const bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  const std::size_t first = i;
  std::int64_t value = 0;
  // Digits past the range are still consumed but no longer added, so the 64-bit value cannot
  // overflow: 123456789012 stops at 12345678901 and then becomes INT_MAX.
  for (; i < text.size() && IsDigit(text[i]); ++i)
    if (value <= INT_MAX) value = value * 10 + (text[i] - '0');
  if (used != nullptr) *used = i > first ? i : 0;
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

bool IsWholeNumber(std::string_view text) {
  std::size_t used = 0;
  ReadDeviceNumber(text, &used);
  // The parser skips leading blanks, so they are refused here; testing used first keeps text[0]
  // off an empty text.
  return used != 0 && used == text.size() && !IsBlank(text[0]);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}
