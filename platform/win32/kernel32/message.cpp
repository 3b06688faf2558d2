/*
 * Builds message texts from a caller's string, a module's table or the system table.
 * FormatMessageA finds the message, splits it into literal pieces and inserts, reads the
 * arguments, prints each insert and delivers the result in the caller's buffer or a new block.
 * Parsing has to finish before the first argument is read, because the types of the inserts decide
 * how the argument list is walked. Formats given to snprintf are rebuilt from checked parts, not
 * passed on as the message wrote them. LocalFree releases a block delivered this way.
 */
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "internal.h"
#include "win32/message.h"
#include "win32/module.h"

using namespace win32_internal;

extern const Win32MessageTable win32_system_messages;

namespace {

// An insert number has at most two digits, so tables indexed by it need 99 + 1 places.
constexpr int MAX_INSERT = 99;

// The printf conversion of one insert, checked and put in host terms.
struct Conversion {
  // The kind decides both how the argument is fetched and the type it is printed as, so it must
  // agree with the length and letter in format.
  enum Kind { Text, Signed32, Unsigned32, Signed64, Unsigned64, Character } kind = Text;
  std::string format = "%s";
};

// The longest text a call produces: its buffer may not be larger than 64K bytes.
constexpr std::size_t MAX_TEXT = 65536;

// A width and precision ("12", "5.2", ".3") that stay below MAX_TEXT: a larger
// one could only make a text the call must refuse, after printing it.
bool within_text_limit(std::string_view width) {
  // Checks each part between dots on its own: "5.2" is tested as 5 and then 2, and the empty part
  // before ".3" passes.
  for (std::size_t start = 0; start <= width.size();) {
    const std::size_t dot = std::min(width.find('.', start), width.size());
    const std::string_view digits = width.substr(start, dot - start);
    const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size());
    // Leading zeros are not counted, so "000012" is 12. More than five digits are refused before
    // std::stoul, which therefore cannot overflow; 65535 passes and 65536 does not.
    if (digits.size() - first > 5 || (first < digits.size() && std::stoul(std::string(digits.substr(first))) >= MAX_TEXT))
      return false;
    start = dot + 1;
  }
  return true;
}

// Parses the text between the two '!' of "%1!...!": flags, width, precision,
// a length and one conversion. Nothing else may reach snprintf.
std::optional<Conversion> parse_conversion(std::string_view text) {
  std::size_t i = text.find_first_not_of("-+ #0");
  // Empty text or flags alone hold no conversion letter.
  if (i == std::string_view::npos) return std::nullopt;
  const std::string_view head = text.substr(0, i);
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
  const std::string_view width = text.substr(head.size(), i - head.size());
  if (std::count(width.begin(), width.end(), '.') > 1 || !within_text_limit(width)) return std::nullopt;
  std::string_view rest = text.substr(i);
  bool wide = false;
  std::string_view narrow;  // h and hh carry over; l and I32 mean 32 bits, the default
  // Longer prefixes stand before their own beginnings, or "ll" would match as "l" and leave a
  // stray letter. At least one character must remain after the length for the conversion.
  for (const std::string_view length : {"I64", "ll", "I32", "hh", "h", "l"}) {
    if (rest.starts_with(length) && rest.size() > length.size()) {
      wide = length == "I64" || length == "ll";
      if (length[0] == 'h') narrow = length;
      rest.remove_prefix(length.size());
      break;
    }
  }
  // Exactly the conversion letter may be left; this also turns away a '*' width, which would need
  // an argument of its own.
  if (rest.size() != 1) return std::nullopt;
  Conversion c;
  switch (rest[0]) {
    case 's': c.kind = Conversion::Text; break;
    case 'c': c.kind = Conversion::Character; break;
    case 'd': case 'i': c.kind = wide ? Conversion::Signed64 : Conversion::Signed32; break;
    case 'u': case 'x': case 'X': case 'o': c.kind = wide ? Conversion::Unsigned64 : Conversion::Unsigned32; break;
    // Among the letters refused are n, which would write through its argument, and the
    // floating-point ones, whose values the integer slots do not carry.
    default: return std::nullopt;
  }
  // A length belongs to integer conversions only: snprintf has no "%llc" or "%hs".
  const bool integer = c.kind != Conversion::Text && c.kind != Conversion::Character;
  const std::string length = integer ? (wide ? "ll" : std::string(narrow)) : std::string();
  // For "-08I64x" the head is "-0", the width "8" and the length "ll", which gives "%-08llx".
  c.format = "%" + std::string(head) + std::string(width) + length + rest[0];
  return c;
}

// One piece of a parsed message: literal text or an insert.
struct Piece {
  std::string text;
  int insert = 0;  // 1..99 for an insert
  Conversion conversion;
};

// Splits a message into literal text and inserts; false on a malformed insert.
bool parse(std::string_view message, bool ignore_inserts, bool spaces_for_line_ends, std::vector<Piece>& pieces) {
  std::string literal;
  auto flush = [&] {
    if (!literal.empty()) pieces.push_back({std::move(literal), 0, {}});
    // A moved-from string has no specified value, so it is cleared before it collects the next
    // literal.
    literal.clear();
  };
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    // Only line ends written in the message become spaces, with "\r\n" counting as one; a "%n"
    // still gives a line break further down.
    if (spaces_for_line_ends && (c == '\r' || c == '\n')) {
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      literal += ' ';
      continue;
    }
    if (c != '%' || i + 1 == message.size()) {
      literal += c;
      continue;
    }
    const char e = message[++i];
    // "%0" ends the message here: the loop is left and whatever follows is dropped.
    if (e == '0') break;
    if (e >= '1' && e <= '9') {
      std::size_t start = i - 1, end = i + 1;
      // At most one more digit is taken, so "%123" is insert 12 followed by a literal "3".
      if (end < message.size() && std::isdigit(static_cast<unsigned char>(message[end]))) ++end;
      Piece piece{{}, std::atoi(std::string(message.substr(i, end - i)).c_str()), {}};
      if (end < message.size() && message[end] == '!') {
        const std::size_t close = message.find('!', end + 1);
        if (close == std::string_view::npos) return false;
        auto conversion = parse_conversion(message.substr(end + 1, close - end - 1));
        // With inserts ignored, an unknown conversion is kept as literal text, but a missing
        // closing '!' has failed already in either mode.
        if (!conversion && !ignore_inserts) return false;
        if (conversion) piece.conversion = *conversion;
        end = close + 1;
      }
      // The loop's own increment then moves on to end, the first character after the insert.
      i = end - 1;
      if (ignore_inserts) {
        literal += message.substr(start, end - start);
        continue;
      }
      flush();
      pieces.push_back(std::move(piece));
      continue;
    }
    switch (e) {
      case 'n': literal += "\r\n"; break;
      case 'r': literal += '\r'; break;
      case 't': literal += '\t'; break;
      case 'b': literal += ' '; break;
      case '%': case '.': case '!': case ' ': literal += e; break;
      // An escape without a meaning keeps both its characters.
      default: literal += '%'; literal += e; break;
    }
  }
  flush();
  return true;
}

// The raw value of every insert up to the highest one used, read in order.
std::vector<std::uint64_t> collect_arguments(const std::vector<Piece>& pieces, bool array, va_list* arguments) {
  int highest = 0;
  std::vector<Conversion::Kind> kinds(MAX_INSERT + 1, Conversion::Text);
  std::vector<bool> known(MAX_INSERT + 1, false);
  for (const Piece& p : pieces) {
    if (p.insert == 0) continue;
    highest = std::max(highest, p.insert);
    // The first use of a number decides how its argument is read; later uses print the same raw
    // value their own way. With -1 for "%1!d! %1!x!" the text is "-1 ffffffff".
    if (!known[p.insert]) kinds[p.insert] = p.conversion.kind;
    known[p.insert] = true;
  }
  std::vector<std::uint64_t> values(highest + 1, 0);
  if (array) {
    // With the array flag the pointer is to pointer-sized slots, not to a va_list; insert 1 is
    // slot 0.
    const auto* items = reinterpret_cast<const DWORD_PTR*>(arguments);
    for (int i = 1; i <= highest; ++i) values[i] = items[i - 1];
    return values;
  }
  va_list ap;
  // Reading from a copy leaves the caller's list where it was.
  va_copy(ap, *arguments);
  for (int i = 1; i <= highest; ++i) {
    // An argument list can only be read in order, so a number the message skips must still be
    // consumed. In "%1 %3!d!" the unused second argument is read as a string pointer, the default
    // kind.
    switch (known[i] ? kinds[i] : Conversion::Text) {
      case Conversion::Text: values[i] = reinterpret_cast<std::uintptr_t>(va_arg(ap, const char*)); break;
      // A char passed through a variable argument list arrives as an int, so both kinds are read
      // alike.
      case Conversion::Signed32: case Conversion::Character: values[i] = static_cast<std::uint64_t>(va_arg(ap, int)); break;
      case Conversion::Unsigned32: values[i] = va_arg(ap, unsigned int); break;
      case Conversion::Signed64: values[i] = static_cast<std::uint64_t>(va_arg(ap, long long)); break;
      case Conversion::Unsigned64: values[i] = va_arg(ap, unsigned long long); break;
    }
  }
  va_end(ap);
  return values;
}

// One insert as text: measured, then printed whole.
template <class T>
std::string print(const std::string& format, T argument) {
  const int needed = std::snprintf(nullptr, 0, format.c_str(), argument);
  // Zero is an empty text and a negative count a failed conversion; both give an empty string.
  if (needed <= 0) return {};
  // snprintf counts without the NUL but writes it, so one extra byte is held until the resize
  // below.
  std::string out(static_cast<std::size_t>(needed) + 1, '\0');
  std::snprintf(out.data(), out.size(), format.c_str(), argument);
  out.resize(static_cast<std::size_t>(needed));
  return out;
}

std::string format_insert(const Conversion& c, std::uint64_t value) {
  switch (c.kind) {
    case Conversion::Text: return print(c.format, reinterpret_cast<const char*>(static_cast<std::uintptr_t>(value)));
    case Conversion::Character: return print(c.format, static_cast<int>(value));
    // Only the low 32 bits count, so the upper half of a 64-bit array slot does not affect the
    // number.
    case Conversion::Signed32: return print(c.format, static_cast<std::int32_t>(value));
    case Conversion::Unsigned32: return print(c.format, static_cast<std::uint32_t>(value));
    case Conversion::Signed64: return print(c.format, static_cast<long long>(value));
    case Conversion::Unsigned64: return print(c.format, static_cast<unsigned long long>(value));
  }
  return {};
}

const char* find_in(const Win32MessageTable* table, DWORD id) {
  if (table == nullptr) return nullptr;
  const Win32MessageEntry* end = table->entries + table->count;
  // The binary search needs entries in ascending order of id; one out of order could be missed.
  const Win32MessageEntry* it = std::lower_bound(table->entries, end, id,
                                                 [](const Win32MessageEntry& e, DWORD wanted) { return e.id < wanted; });
  return it != end && it->id == id ? it->text : nullptr;
}

bool language_served(DWORD language) {
  // Lookup goes by id alone, so a language that is neither neutral, a default nor US English is
  // refused beforehand.
  return language == 0 || language == LANG_USER_DEFAULT || language == LANG_SYSTEM_DEFAULT ||
         language == MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US) || language == MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);
}

// The message text the flags ask for, or NULL with the error.
const char* find_message(DWORD flags, LPCVOID source, DWORD id, DWORD language, DWORD& error) {
  if (flags & FORMAT_MESSAGE_FROM_STRING) {
    // Set before the return so that a null source string is reported as a bad parameter. A string
    // takes precedence over the tables, and neither id nor language is looked at.
    error = ERROR_INVALID_PARAMETER;
    return static_cast<const char*>(source);
  }
  if (!(flags & (FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM))) {
    error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  if (!language_served(language)) {
    error = ERROR_RESOURCE_LANG_NOT_FOUND;
    return nullptr;
  }
  error = ERROR_MR_MID_NOT_FOUND;
  if (flags & FORMAT_MESSAGE_FROM_HMODULE) {
    const Win32MessageTable* table = nullptr;
    HMODULE module = static_cast<HMODULE>(const_cast<void*>(source));
    // A bad module handle ends the search even when the system table was also asked for.
    if (!module_messages(module, table, error)) return nullptr;
    if (const char* text = find_in(table, id)) return text;
    if (table == nullptr) error = ERROR_RESOURCE_TYPE_NOT_FOUND;
  }
  if (flags & FORMAT_MESSAGE_FROM_SYSTEM) {
    if (const char* text = find_in(&win32_system_messages, id)) return text;
    // When both tables were asked for, a module without a table no longer matters; the id was
    // simply not found.
    error = ERROR_MR_MID_NOT_FOUND;
  }
  return nullptr;
}

DWORD deliver(const std::string& text, DWORD flags, LPSTR buffer, DWORD size) {
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // With this flag the buffer argument is the address of a pointer that receives the block.
    auto* out = reinterpret_cast<LPSTR*>(buffer);
    if (out == nullptr) return fail(ERROR_INVALID_PARAMETER, DWORD{0});
    // Here size is a minimum: a text of 10 characters with size 100 gets 100 bytes, with size 0 it
    // gets 11.
    auto* block = static_cast<char*>(LocalAlloc(LMEM_FIXED, std::max<std::size_t>(text.size() + 1, size)));
    if (block == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY, DWORD{0});
    std::memcpy(block, text.c_str(), text.size() + 1);
    *out = block;
    return static_cast<DWORD>(text.size());
  }
  // The NUL must fit as well. A short buffer gives 0 and is left untouched, and the size needed is
  // not returned.
  if (buffer == nullptr || text.size() + 1 > size) return fail(ERROR_INSUFFICIENT_BUFFER, DWORD{0});
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

}  // namespace

DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPSTR lpBuffer,
                     DWORD nSize, va_list* Arguments) {
  const DWORD width = dwFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
  // Either no bit of the width mask is set, which keeps the message's line ends, or all are, which
  // turns them into spaces; a real column width is refused.
  if (width != 0 && width != FORMAT_MESSAGE_MAX_WIDTH_MASK) return fail(ERROR_INVALID_PARAMETER, DWORD{0});
  DWORD error = ERROR_SUCCESS;
  const char* message = find_message(dwFlags, lpSource, dwMessageId, dwLanguageId, error);
  if (message == nullptr) return fail(error, DWORD{0});
  const bool ignore_inserts = (dwFlags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0;
  std::vector<Piece> pieces;
  if (!parse(message, ignore_inserts, width != 0, pieces)) return fail(ERROR_INVALID_PARAMETER, DWORD{0});
  const bool has_inserts = std::any_of(pieces.begin(), pieces.end(), [](const Piece& p) { return p.insert != 0; });
  // Arguments may be NULL as long as the message turns out to have no inserts.
  if (has_inserts && Arguments == nullptr) return fail(ERROR_INVALID_PARAMETER, DWORD{0});
  const std::vector<std::uint64_t> values =
      has_inserts ? collect_arguments(pieces, (dwFlags & FORMAT_MESSAGE_ARGUMENT_ARRAY) != 0, Arguments)
                  : std::vector<std::uint64_t>();
  std::string text;
  for (const Piece& p : pieces) {
    text += p.insert == 0 ? p.text : format_insert(p.conversion, values[p.insert]);
    // Tested after each piece, so a long message stops early; at most 65535 characters and the NUL
    // are delivered.
    if (text.size() >= MAX_TEXT) return fail(ERROR_INSUFFICIENT_BUFFER, DWORD{0});
  }
  return deliver(text, dwFlags, lpBuffer, nSize);
}

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  // A request for 0 bytes is raised to 1, so that NULL means failure and nothing else.
  void* block = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, std::max<SIZE_T>(uBytes, 1)) : std::malloc(std::max<SIZE_T>(uBytes, 1));
  return block != nullptr ? block : fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HLOCAL>(nullptr));
}

HLOCAL LocalFree(HLOCAL hMem) {
  // Freeing NULL does nothing, and the NULL returned is how Windows reports success.
  std::free(hMem);
  return nullptr;
}
