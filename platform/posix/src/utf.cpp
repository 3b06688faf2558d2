/*
 * Converts between UTF-8 and UTF-16 one code point at a time. Bad UTF-8 is replaced and the
 * conversion goes on, while bad UTF-16 ends it without a result.
 */
#include "posix/utf.h"

namespace zposix {
namespace {
constexpr char32_t REPLACEMENT = 0xFFFD;

// One code point from `text` at `i` (advanced past it).
char32_t decode(const std::string& text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i++]);
  if (lead < 0x80) return lead;
  int extra;
  if (lead >= 0xC2 && lead <= 0xDF)
    extra = 1;
  else if (lead >= 0xE0 && lead <= 0xEF)
    extra = 2;
  else if (lead >= 0xF0 && lead <= 0xF4)
    extra = 3;
  else
    return REPLACEMENT;
  // Keeps the lead byte's payload: 0x7F shifted by 2, 3 or 4 leaves 5, 4 or 3 bits.
  char32_t c = lead & (0x7F >> (extra + 1));
  for (int k = 0; k < extra; ++k) {
    // The offending byte is not consumed, so it can start the next code point.
    if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return REPLACEMENT;
    c = (c << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
  }
  const char32_t least[] = {0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms: E0 80 80 decodes to 0, below the 0x800 that three bytes must reach.
  if (c < least[extra] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return REPLACEMENT;
  return c;
}
}  // namespace

std::u16string utf8_to_utf16(const std::string& text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = decode(text, i);
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      // U+1F680 less 0x10000 is 0xF680; its upper bits give D83D and its low ten DE80.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return out;
}

std::optional<std::string> utf16_to_utf8(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xDC00 && c < 0xE000) return std::nullopt;
    if (c >= 0xD800 && c < 0xDC00) {
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] >= 0xE000) return std::nullopt;
      // Joins the pair and steps over its second half; the loop then moves past the first.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace zposix
