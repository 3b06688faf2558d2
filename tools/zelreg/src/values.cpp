/*
 * Converts value data between command-line text and the bytes the registry stores, and type
 * numbers to and from their names. The public functions choose by type among the helpers above
 * them, which keep no state between calls. Bytes travel in std::string, which can hold embedded
 * NULs. Text that does not suit its type gives nullopt and no partial result, while stored data of
 * an unexpected size is still shown, as plain hexadecimal.
 */
#include "values.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "win32/registry.h"

namespace {

struct TypeName {
  DWORD type;
  const char* name;
};

// Listings can name all of these, but parse_type passes over REG_NONE and REG_QWORD. Names must be
// in upper case for its comparison to work.
constexpr TypeName TYPES[] = {
    {REG_NONE, "REG_NONE"},     {REG_SZ, "REG_SZ"},       {REG_EXPAND_SZ, "REG_EXPAND_SZ"}, {REG_BINARY, "REG_BINARY"},
    {REG_DWORD, "REG_DWORD"},   {REG_MULTI_SZ, "REG_MULTI_SZ"}, {REG_QWORD, "REG_QWORD"},
};

std::string hex_bytes(const std::string& bytes) {
  std::string out;
  char pair[3];
  for (unsigned char c : bytes) {
    std::snprintf(pair, sizeof pair, "%02X", c);
    out += pair;
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

std::optional<std::string> parse_dword(const std::string& text) {
  // Empty text is zero, so adding a REG_DWORD without /d stores 0.
  if (text.empty()) return std::string(4, '\0');
  // A bare "0x" is too short to count as hexadecimal; it is read as decimal and refused at the x.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  unsigned long long value = 0;
  for (std::size_t i = hex ? 2 : 0; i < text.size(); ++i) {
    const int digit = hex ? hex_digit(text[i]) : (std::isdigit(static_cast<unsigned char>(text[i])) ? text[i] - '0' : -1);
    if (digit < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<unsigned>(digit);
    // Tested after each digit, so value is cut off long before 64 bits could overflow.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  std::string bytes(4, '\0');
  // Lowest byte first: 0x823 becomes 23 08 00 00.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

std::optional<std::string> parse_binary(const std::string& text) {
  // Each byte needs two digits, so "123" is refused; empty text gives empty data.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]), low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

std::string parse_multi(const std::string& text, const std::string& separator) {
  std::string bytes;
  std::size_t start = 0;
  // Each string gets its own NUL and the list one more: "a,b" split at the comma becomes a, NUL,
  // b, NUL, NUL. Empty text skips the loop and leaves the single closing NUL.
  while (!text.empty()) {
    const std::size_t cut = text.find(separator, start);
    bytes += text.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
    bytes += '\0';
    if (cut == std::string::npos) break;
    start = cut + separator.size();
  }
  return bytes + '\0';
}

std::string format_multi(const std::string& bytes, const std::string& separator) {
  std::vector<std::string> strings;
  std::size_t start = 0;
  // Data that lacks its closing NULs is still read to its end.
  while (start < bytes.size()) {
    const std::size_t end = bytes.find('\0', start);
    const std::string s = bytes.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (s.empty()) break;  // the list's closing NUL
    strings.push_back(s);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < strings.size(); ++i) out += (i ? separator : "") + strings[i];
  return out;
}

std::string little_endian_hex(const std::string& bytes) {
  unsigned long long value = 0;
  // Starts at the last byte, the highest: 23 08 00 00 gives 0x823. Callers pass 4 or 8 bytes,
  // which fit the 64-bit value.
  for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", value);
  return text;
}

}  // namespace

std::string type_name(DWORD type) {
  for (const auto& t : TYPES)
    if (t.type == type) return t.name;
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(type));
  return text;
}

std::optional<DWORD> parse_type(const std::string& name) {
  for (const auto& t : TYPES) {
    if (t.type == REG_NONE || t.type == REG_QWORD) continue;
    if (name.size() == std::strlen(t.name) &&
        std::equal(name.begin(), name.end(), t.name, [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; }))
      return t.type;
  }
  return std::nullopt;
}

std::optional<std::string> parse_data(DWORD type, const std::string& text, const std::string& separator) {
  switch (type) {
    case REG_DWORD: return parse_dword(text);
    case REG_BINARY: return parse_binary(text);
    case REG_MULTI_SZ: return parse_multi(text, separator);
    default: return text + '\0';
  }
}

std::string format_data(DWORD type, const std::string& bytes, const std::string& separator) {
  switch (type) {
    case REG_SZ:
    // Without a NUL, find returns npos and the whole data is shown.
    case REG_EXPAND_SZ: return bytes.substr(0, bytes.find('\0'));
    case REG_MULTI_SZ: return format_multi(bytes, separator);
    case REG_DWORD: return bytes.size() == 4 ? little_endian_hex(bytes) : hex_bytes(bytes);
    case REG_QWORD: return bytes.size() == 8 ? little_endian_hex(bytes) : hex_bytes(bytes);
    default: return hex_bytes(bytes);
  }
}
