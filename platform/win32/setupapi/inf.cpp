/*
 * Parses INF setup files and answers questions about them: the driver's date and version, the
 * models meant for a platform, the files to copy and the services to create. Bytes are decoded to
 * code page text, joined into logical lines and stored as sections found through a hash index;
 * then %strings% are replaced and keys indexed. The queries read that finished state, so a
 * successful load or parse must come first. load also asks the machine for its platform, which
 * steers the choice of strings and models, while parse uses the platform already held. Failures
 * come back as an error code with a readable reason in `why`, and check_package runs the queries
 * only to see whether they fail.
 */
#include "inf.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "internal.h"
#include "win32/files.h"
#include "win32/infcheck.h"
#include "win32/setupapi.h"
#include "win32/text.h"
#include "win32/version.h"

namespace win32_internal::inf {

namespace {

// Install sections take these decorations, best first.
constexpr const char* DECORATIONS[] = {"NTamd64", "NT"};
// FILETIME counts units of 100 ns: 86,400 seconds times 10,000,000 units.
constexpr DWORDLONG FILETIME_PER_DAY = 864000000000ull;
constexpr DWORD SPSVCINST_ASSOCSERVICE = 0x2;

// Removes spaces and tabs only; line ends are already gone when for_each_logical_line calls it.
std::string trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return std::string(s.substr(a, b - a));
}

std::string where(unsigned line, const char* what) { return "line " + std::to_string(line) + ": " + what; }

// UTF-16 text (either byte order, with its mark) or UTF-8 with its mark
// becomes text in the code page, as the A calls see it; other bytes are
// text in the code page already.
bool utf16_to_text(std::u16string_view units, std::string& text) {
  // Handled apart because a conversion of zero units returns 0, which the end of this function
  // reads as failure.
  if (units.empty()) return true;
  if (units.find(u'\0') != std::u16string_view::npos) return false;
  text.resize(units.size());
  const int n = WideCharToMultiByte(CP_ACP, 0, units.data(), static_cast<int>(units.size()), text.data(),
                                    static_cast<int>(text.size()), nullptr, nullptr);
  // A failed conversion leaves the text empty rather than full of the zeros that resize put there.
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return n > 0;
}

// Appends to `units` and stops at the first malformed sequence, so after false the output may hold
// the part before it.
bool utf8_to_utf16(std::string_view bytes, std::u16string& units) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // The lead byte tells how many bytes follow. A continuation byte in lead position, or 0xF8 and
    // above, matches no pattern and gives -1.
    const int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    // Also refuses a sequence cut off by the end of the text, which keeps the reads below in
    // bounds.
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= bytes.size()) return false;
    // The mask keeps the lead byte's payload bits: 0x1F with one byte to follow, 0x0F with two,
    // 0x07 with three.
    char32_t c = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      const auto cont = static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
      if ((cont & 0xC0) != 0x80) return false;
      c = (c << 6) | (cont & 0x3F);
    }
    i += static_cast<std::size_t>(extra) + 1;
    if (c > 0x10FFFF) return false;
    if (c >= 0x10000) {
      // Code points above 0xFFFF need a surrogate pair: for U+1F600 the rest is 0xF600, whose
      // upper bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
      units += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      units += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      units += static_cast<char16_t>(c);
    }
  }
  return true;
}

bool narrow(std::string_view bytes, std::string& text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const bool le = bytes.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE;
  const bool be = bytes.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF;
  if (le || be) {
    // An odd size would end in half a unit, and the loop below would read one byte past the end.
    if (bytes.size() % 2 != 0) return false;
    std::u16string units;
    units.reserve(bytes.size() / 2);
    // Starts at 2 to leave out the byte order mark, which would otherwise become part of the first
    // line.
    for (std::size_t i = 2; i < bytes.size(); i += 2)
      units += static_cast<char16_t>(le ? at(i) | (at(i + 1) << 8) : (at(i) << 8) | at(i + 1));
    return utf16_to_text(units, text);
  }
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    std::u16string units;
    return utf8_to_utf16(bytes.substr(3), units) && utf16_to_text(units, text);
  }
  text.assign(bytes);
  // With no mark the bytes are taken as they are, and a NUL is the one sign that they are not
  // text.
  return text.find('\0') == std::string::npos;
}

// Splits the text after a key into fields: commas outside quotes separate,
// "" inside quotes is one quote, blanks outside quotes go (so `Key = "x"` is
// "x"), blanks inside stay.
bool split_fields(std::string_view text, std::vector<std::string>& fields) {
  std::string field;
  std::size_t kept = 0;  // the field's leading part that ends in a quote: never trimmed
  bool quoted_any = false;
  // Runs one step past the end, so the end closes the last field as a comma would. Hence \"a,,b\"
  // gives three fields and an empty text gives one empty field, not none.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',') {
      if (!quoted_any) {
        field = trim(field);
      } else {
        while (field.size() > kept && (field.back() == ' ' || field.back() == '\t')) field.pop_back();
      }
      fields.push_back(std::move(field));
      field.clear();
      kept = 0;
      quoted_any = false;
      continue;
    }
    if (text[i] != '"') {
      field += text[i];
      continue;
    }
    // Blanks before the first quote are dropped, but other text there stays and the quoted text is
    // joined to it: ab\"c\" reads as abc.
    if (!quoted_any && trim(field).empty()) field.clear();
    quoted_any = true;
    // The loop ends with i on the closing quote, and the outer loop then steps past it. Commas and
    // blanks met here are plain text.
    for (++i;; ++i) {
      if (i >= text.size()) return false;
      if (text[i] == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
          continue;
        }
        break;
      }
      field += text[i];
    }
    // Marks how far the field is protected: in \"a \" followed by two blanks, kept is 2, so the
    // trim removes the outer blanks and leaves the inner one.
    kept = field.size();
  }
  return true;
}

// The position of the first `c` outside quotes, or npos.
std::size_t find_unquoted(std::string_view line, char c) {
  // A doubled quote flips the state twice, so \"\" inside a quoted text does not end it. An
  // unclosed quote hides the rest of the line.
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    else if (line[i] == c && !quoted) return i;
  }
  return std::string_view::npos;
}

// Hands each logical line (comments gone, "\" at the end joining the next
// line) with the number of its first line to `take`, until `take` answers an
// error; the lines are never all held at once.
template <typename Take>
DWORD for_each_logical_line(const std::string& text, Take&& take) {
  // `take` is called only with non-empty text, which lets read_text look at front() without a
  // check.
  std::string pending;
  unsigned first = 0;
  unsigned number = 0;
  std::size_t start = 0;
  // With <= a last line without a newline is read too; text that ends in a newline yields one more
  // empty line, which is skipped.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The comment goes before the test for \"\\\", so a continuation mark with a comment after it
    // still joins the next line.
    if (const std::size_t c = find_unquoted(line, ';'); c != std::string_view::npos) line = line.substr(0, c);
    std::string part = trim(line);
    if (pending.empty()) first = number;
    const bool continues = !part.empty() && part.back() == '\\';
    if (continues) part.pop_back();
    // Parts are joined without adding a blank. Those before the \"\\\" stay and the next line's
    // indent is gone: \"a, \\\" and \"b\" make \"a, b\".
    pending += part;
    // An empty line ends a continued one, so its text is handed over here.
    if (!continues && !pending.empty()) {
      if (DWORD e = take(pending, first); e != ERROR_SUCCESS) return e;
      pending.clear();
    }
    start = end + 1;
  }
  // The text may end on a \"\\\" with nothing to join; what was gathered still counts as a line.
  return pending.empty() ? ERROR_SUCCESS : take(pending, first);
}

// How many lines open with '[': room for the sections, reserved at once.
std::size_t section_headers(const std::string& text) {
  // Only a hint for the reservation: indented headers are missed and repeated names are counted
  // twice, and add_section copes with either.
  std::size_t n = !text.empty() && text.front() == '[';
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
    n += at + 1 < text.size() && text[at + 1] == '[';
  return n;
}

// Reads decimal or 0x hex. The limit of 10 characters just fits 4294967295 and 0xFFFFFFFF and
// keeps the sum far from overflowing 64 bits. When `ok` comes back false the returned number is a
// leftover and must not be used.
unsigned parse_number(const std::string& text, bool& ok) {
  ok = !text.empty() && text.size() <= 10;
  unsigned long long v = 0;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  for (std::size_t i = hex ? 2 : 0; ok && i < text.size(); ++i) {
    const char c = text[i];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) ok = false;
    else v = v * (hex ? 16 : 10) + static_cast<unsigned>(d);
  }
  ok = ok && v <= 0xFFFFFFFFull;
  return static_cast<unsigned>(v);
}

// Accepts a single path component: no separator, no colon, neither \".\" nor \"..\", and shorter
// than MAX_PATH.
bool safe_file_name(const std::string& name) {
  return !name.empty() && name.size() < MAX_PATH && name.find_first_of("\\/:") == std::string::npos && name != "." &&
         name != "..";
}

// Tests the path part by part: \"amd64\\x\" passes, \"a\\..\\b\" and \"C:x\" do not, while
// \"a..b\" passes because only a whole part of \"..\" climbs. Empty passes, as it means no
// subfolder.
bool safe_relative(const std::string& path) {
  if (path.empty()) return true;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("\\/", start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part == ".." || part.find(':') != std::string::npos) return false;
    start = end + 1;
  }
  return true;
}

// Whether `path` names a file inside `folder` (both Windows paths).
bool inside(const std::string& path, const std::string& folder) {
  // The separator test keeps C:\\ab\\x from counting as inside C:\\a. The length test guarantees
  // at least one character after the separator, so rest.back() below is valid.
  if (path.size() <= folder.size() + 1 || !equal_nocase(std::string_view(path).substr(0, folder.size()), folder) ||
      path[folder.size()] != '\\')
    return false;
  const std::string rest = path.substr(folder.size() + 1);
  return safe_relative(rest) && rest.back() != '\\' && rest.find('/') == std::string::npos;
}

// A TargetOSVersion decoration of a models section for amd64:
// NTamd64[.major[.minor[.product[.suites[.build]]]]].
struct Decoration {
  // Zero in these three means no lower bound, since applies() only asks that they not exceed the
  // platform's version.
  DWORD major = 0, minor = 0, build = 0;
  DWORD product = 0, suites = 0;
  // Product and suites need flags of their own: a product is compared for equality, so its zero
  // cannot stand for \"not written\".
  bool has_product = false, has_suites = false;
  int given = 0;  // fields written
};

bool parse_decoration(const std::string& text, Decoration& d) {
  constexpr std::string_view ARCH = "NTAMD64";
  const std::string upper = upper_copy(text);
  if (upper.compare(0, ARCH.size(), ARCH) != 0) return false;
  // The bare architecture is complete: it fits every version and keeps `given` at 0, which makes
  // it the least close choice.
  if (upper.size() == ARCH.size()) return true;
  if (upper[ARCH.size()] != '.') return false;
  // In the order the fields are written, where the build comes last, after product and suites.
  DWORD* slots[] = {&d.major, &d.minor, &d.product, &d.suites, &d.build};
  std::size_t start = ARCH.size() + 1;
  for (int field = 0; start <= upper.size(); ++field) {
    if (field == 5) return false;
    std::size_t end = upper.find('.', start);
    if (end == std::string::npos) end = upper.size();
    const std::string part = upper.substr(start, end - start);
    // An empty field keeps its default but still takes its place: NTamd64.10.0...19041 sets major
    // 10, minor 0 and build 19041, with three fields given.
    if (!part.empty()) {
      bool ok = true;
      *slots[field] = parse_number(part, ok);
      if (!ok) return false;
      ++d.given;
      if (field == 2) d.has_product = true;
      if (field == 3) d.has_suites = true;
    }
    start = end + 1;
  }
  return true;
}

bool applies(const Decoration& d, const Platform& p) {
  // Versions compare part by part from the left, so 6.3.9600 is below 10.0.19041. Every suite bit
  // asked for must be set on the machine.
  return std::tie(d.major, d.minor, d.build) <= std::tie(p.major, p.minor, p.build) &&
         (!d.has_product || d.product == p.product_type) && (!d.has_suites || (d.suites & p.suite_mask) == d.suites);
}

bool closer(const Decoration& a, const Decoration& b) {
  return std::tie(a.major, a.minor, a.build, a.given) > std::tie(b.major, b.minor, b.build, b.given);
}

// Days from 1601-01-01 to a date of the Gregorian calendar.
DWORDLONG days_since_1601(unsigned year, unsigned month, unsigned day) {
  // Years are counted from 1 March, so that a leap day is the last day of its year and the month
  // lengths before it follow one formula.
  const unsigned y = year - (month <= 2 ? 1 : 0);
  const unsigned era = y / 400;
  const unsigned yoe = y - era * 400;
  // (153 * m + 2) / 5 is the number of days before month m counted from March: April is m = 1, and
  // 155 / 5 = 31.
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const DWORDLONG days_since_0000 = static_cast<DWORDLONG>(era) * 146097 + doe;
  // For 1601-01-01, y is 1600, era 4, yoe 0 and doy 306, so 4 * 146097 + 306 = 584694 and the
  // result is 0. Earlier dates would wrap below zero, which is why parse_date refuses them.
  return days_since_0000 - 584694;  // 0000-03-01 to 1601-01-01
}

bool parse_date(const std::string& text, DriverVer& out) {
  unsigned m = 0, d = 0, y = 0;
  int used = 0;
  // %n gives the number of characters read, and comparing it with the length refuses trailing text
  // such as \"6/21/2006x\". It does not count towards the 3 that sscanf returns.
  if (std::sscanf(text.c_str(), "%2u/%2u/%4u%n", &m, &d, &y, &used) != 3 || static_cast<std::size_t>(used) != text.size())
    return false;
  static constexpr unsigned DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is tested before it indexes DAYS. The table grants February 29 days, and the last
  // test takes the extra one back outside leap years.
  if (y < 1601 || m < 1 || m > 12 || d < 1 || d > DAYS[m - 1] || (m == 2 && d == 29 && !leap)) return false;
  out.date = days_since_1601(y, m, d) * FILETIME_PER_DAY;
  out.date_text = std::to_string(m) + "-" + std::to_string(d) + "-" + std::to_string(y);
  return true;
}

}  // namespace

// Puts four parts into 16 bits each, the first one highest, so packed versions compare as plain
// numbers: \"10.0.19041.1\" is 0x000A00004A610001. Parts not written are 0, and a part such as
// 70000 is held at 0xFFFF.
DWORDLONG pack_version(const std::string& version) {
  DWORDLONG packed = 0;
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    DWORDLONG v = 0;
    while (at < version.size() && version[at] >= '0' && version[at] <= '9' && v < 0xFFFF)
      v = v * 10 + static_cast<DWORDLONG>(version[at++] - '0');
    packed = (packed << 16) | std::min<DWORDLONG>(v, 0xFFFF);
    if (at < version.size() && version[at] == '.') ++at;
  }
  return packed;
}

Platform machine_platform() {
  Platform p;
  OSVERSIONINFOEXA v{};
  // GetVersionExA reads this size to know that the extended structure, with product type and
  // suites, is wanted.
  v.dwOSVersionInfoSize = sizeof v;
  if (GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&v))) {
    p.major = v.dwMajorVersion;
    p.minor = v.dwMinorVersion;
    p.build = v.dwBuildNumber;
    p.product_type = v.wProductType;
    p.suite_mask = v.wSuiteMask;
  }
  p.language = GetSystemDefaultLangID();
  return p;
}

// Dirid 13 has no entry because its folder differs per package; dirid_folder answers it. An
// unknown dirid gives an empty path, which callers take as a failure.
std::string dirid_path(unsigned dirid) {
  switch (dirid) {
    case 10: return "C:\\Windows";
    case 11: return "C:\\Windows\\System32";
    case 12: return DRIVERS_FOLDER;
    case 17: return "C:\\Windows\\INF";
    default: return {};
  }
}

DWORD InfFile::parse(std::string_view bytes, std::string& why) {
  // Clears what an earlier parse left, so an InfFile can be used again. strings_ points into
  // sections_ and must not outlive its contents.
  sections_.clear();
  index_.clear();
  strings_ = nullptr;
  if (bytes.size() > MAX_INF_SIZE) {
    why = "the file is larger than 1 MB";
    return ERROR_GENERAL_SYNTAX;
  }
  std::string text;
  if (!narrow(bytes, text)) {
    why = "the file is not text";
    return ERROR_WRONG_INF_STYLE;
  }
  if (DWORD e = read_text(text, why); e != ERROR_SUCCESS) return e;
  // Must come before the signature is looked up: value() finds keys through the index that is
  // built here.
  finish_sections();
  const std::string signature = value("Version", "Signature");
  if (!equal_nocase(signature, "$Windows NT$") && !equal_nocase(signature, "$Chicago$")) {
    why = "no [Version] section with the signature $Windows NT$";
    return ERROR_WRONG_INF_STYLE;
  }
  return ERROR_SUCCESS;
}

DWORD InfFile::read_text(const std::string& text, std::string& why) {
  // Reserved before the first add_section, which sizes its hash table by this capacity.
  sections_.reserve(section_headers(text));
  // An index rather than a pointer, because adding a section may move the vector's contents.
  std::size_t current = 0;
  return for_each_logical_line(text, [&](const std::string& raw, unsigned number) -> DWORD {
    if (raw.size() > MAX_LINE) {
      why = where(number, "the line is longer than 4096 characters");
      return ERROR_GENERAL_SYNTAX;
    }
    if (raw.front() == '[') {
      const std::size_t close = raw.find(']');
      // Comments are already gone, so whatever still follows the bracket is an error.
      if (close == std::string::npos || !trim(std::string_view(raw).substr(close + 1)).empty()) {
        why = where(number, "a section name must be in [brackets] alone on its line");
        return ERROR_BAD_SECTION_NAME_LINE;
      }
      std::string name = trim(std::string_view(raw).substr(1, close - 1));
      if (name.size() > MAX_SECTION_NAME) {
        why = where(number, "the section name is longer than 255 characters");
        return ERROR_SECTION_NAME_TOO_LONG;
      }
      current = add_section(std::move(name));
      return ERROR_SUCCESS;
    }
    if (sections_.empty()) {
      why = where(number, "text before the first section");
      return ERROR_EXPECTED_SECTION_NAME;
    }
    Line line;
    line.number = number;
    std::string_view rest = raw;
    // A line without '=' keeps an empty key and has fields only, as the entries of a file list
    // often do.
    if (const std::size_t eq = find_unquoted(rest, '='); eq != std::string_view::npos) {
      std::vector<std::string> key;
      // A comma outside quotes would make more than one field, so a key that holds a comma must be
      // quoted.
      if (!split_fields(rest.substr(0, eq), key) || key.size() != 1) {
        why = where(number, "a key is one name before '='");
        return ERROR_GENERAL_SYNTAX;
      }
      line.key = key[0];
      rest = rest.substr(eq + 1);
    }
    if (!split_fields(rest, line.fields)) {
      why = where(number, "a quoted text is not closed");
      return ERROR_GENERAL_SYNTAX;
    }
    sections_[current].lines.push_back(std::move(line));
    return ERROR_SUCCESS;
  });
}

void InfFile::index_keys(Section& s) {
  // try_emplace keeps the first line of a repeated key, so values() sees that one. The later lines
  // remain in s.lines, and code that must honour repeats, such as file_copies, walks those
  // instead.
  for (std::size_t i = 0; i < s.lines.size(); ++i)
    if (!s.lines[i].key.empty()) s.keys.try_emplace(upper_copy(s.lines[i].key), i);
}

void InfFile::finish_sections() {
  // The strings of the system's language, else of its primary language, else
  // the neutral ones; one section serves the whole file.
  char exact[16], primary[16];
  // For language 0x0C07 the names tried are Strings.0C07, then Strings.0007, then Strings. The low
  // ten bits are the primary language.
  std::snprintf(exact, sizeof exact, "Strings.%04X", platform_.language);
  std::snprintf(primary, sizeof primary, "Strings.%04X", platform_.language & 0x3FFu);
  for (const char* name : {static_cast<const char*>(exact), static_cast<const char*>(primary), "Strings"})
    if ((strings_ = section(name)) != nullptr) break;
  // Indexed before the loop below, because expand() looks strings up by key. The pointer stays
  // good since no section is added after reading.
  if (strings_ != nullptr) index_keys(sections_[static_cast<std::size_t>(strings_ - sections_.data())]);
  // Strings replace %name% everywhere but in the strings sections, once,
  // after the whole file is read; keys are indexed as they then read.
  constexpr std::string_view STRINGS = "Strings";
  for (Section& s : sections_) {
    const std::string_view name = s.name;
    // The test for '.' or the end keeps a section such as StringsExtra from being taken for a
    // strings section.
    if (equal_nocase(name.substr(0, STRINGS.size()), STRINGS) && (name.size() == STRINGS.size() || name[STRINGS.size()] == '.')) {
      if (&s != strings_) index_keys(s);
      continue;
    }
    // Both sides are replaced in place before index_keys runs, so a model line written as %Name%
    // is found under its text.
    for (Line& l : s.lines) {
      l.key = expand(l.key);
      for (std::string& f : l.fields) f = expand(f);
    }
    index_keys(s);
  }
}

DWORD InfFile::load(const std::string& path, std::string& why) {
  // Must be set before parse, since finish_sections picks the strings by platform_.language.
  platform_ = machine_platform();
  FILE* f = win32_fopen(path.c_str(), "rb");
  if (f == nullptr) {
    why = path + ": cannot be opened";
    return errno == ENOENT ? ERROR_FILE_NOT_FOUND : error_from_errno(errno);
  }
  std::string bytes;
  char chunk[8192];
  // Reading stops once the limit is passed, so a huge file costs at most one chunk more, and parse
  // then refuses it by its size.
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0 && bytes.size() <= MAX_INF_SIZE) bytes.append(chunk, n);
  std::fclose(f);
  return parse(bytes, why);
}

std::string InfFile::expand(std::string_view text) const {
  // Text without a percent sign, the common case, is copied as it is.
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t close = text[i] == '%' ? text.find('%', i + 1) : std::string_view::npos;
    // A percent sign with no partner is ordinary text.
    if (close == std::string_view::npos) {
      out += text[i];
      continue;
    }
    const std::string_view name = text.substr(i + 1, close - i - 1);
    // \"%%\" stands for one percent sign, so \"5%%\" reads \"5%\".
    if (name.empty()) {
      out += '%';
    } else if (const Line* l = string_line(name); l != nullptr) {
      // The replacement is not searched again, so a string that names itself cannot loop.
      if (!l->fields.empty()) out += l->fields[0];
    } else {
      // An unknown name stays with its percent signs. services() relies on this: \"%12%\\x.sys\"
      // must arrive there unchanged, as long as no string is named 12.
      out.append(text.substr(i, close - i + 1));
    }
    i = close;
  }
  return out;
}

// Needs the keys of strings_ to be indexed already. Names match without regard to case, as both
// sides go through upper_copy.
const Line* InfFile::string_line(std::string_view name) const {
  if (strings_ == nullptr) return nullptr;
  const auto found = strings_->keys.find(upper_copy(name));
  return found == strings_->keys.end() ? nullptr : &strings_->lines[found->second];
}

// Finds the slot that holds the name or, failing that, the free slot where it belongs. An entry is
// a hash and the section's position plus one, so 0 marks a free slot. The table must not be empty,
// its size must be a power of two for the mask, and at least one slot must be free or the loop
// would not end.
std::size_t InfFile::slot_of(std::size_t hash, std::string_view name) const {
  const std::size_t mask = index_.size() - 1;
  std::size_t at = hash & mask;
  while (index_[at].second != 0 &&
         (index_[at].first != hash || !equal_nocase(sections_[index_[at].second - 1].name, name)))
    at = (at + 1) & mask;
  return at;
}

std::size_t InfFile::add_section(std::string name) {
  // Kept at most half full, so that a probe ends soon.
  if ((sections_.size() + 1) * 2 > index_.size()) {
    // Sized for the reserved capacity, not just the present count, so sections that fit the
    // reservation cause no second rebuild: a capacity of 20 needs 42 slots and gets 64.
    std::size_t size = std::max<std::size_t>(16, index_.size() * 2);
    while (size < (sections_.capacity() + 1) * 2) size *= 2;
    std::vector<std::pair<std::size_t, std::size_t>> old(size);
    // After the swap index_ is the larger empty table, and the old entries are placed anew because
    // their slots depend on the mask. Their stored hashes are used again.
    old.swap(index_);
    for (const auto& entry : old)
      if (entry.second != 0) index_[slot_of(entry.first, sections_[entry.second - 1].name)] = entry;
  }
  const std::size_t hash = std::hash<std::string>{}(upper_copy(name));
  const std::size_t at = slot_of(hash, name);
  // A section named again goes on where it left off.
  if (index_[at].second != 0) return index_[at].second - 1;
  sections_.push_back({std::move(name), {}, {}});
  // Taken after the push, so size() is the new section's position plus one, as slot_of expects.
  index_[at] = {hash, sections_.size()};
  return sections_.size() - 1;
}

const Section* InfFile::section(std::string_view name) const {
  // An empty table would turn the mask in slot_of into all ones and read out of bounds.
  if (index_.empty()) return nullptr;
  const std::size_t at = slot_of(std::hash<std::string>{}(upper_copy(name)), name);
  return index_[at].second == 0 ? nullptr : &sections_[index_[at].second - 1];
}

std::vector<std::string> InfFile::values(std::string_view section_name, std::string_view key) const {
  // A missing section and a missing key both give an empty list, so callers cannot tell them
  // apart. The fields are copied out.
  if (const Section* s = section(section_name))
    if (const auto found = s->keys.find(upper_copy(key)); found != s->keys.end()) return s->lines[found->second].fields;
  return {};
}

std::string InfFile::value(std::string_view section_name, std::string_view key) const {
  const std::vector<std::string> fields = values(section_name, key);
  return fields.empty() ? std::string() : fields[0];
}

DriverVer InfFile::driver_ver() const {
  const std::vector<std::string> fields = values("Version", "DriverVer");
  DriverVer v;
  // A malformed date does not discard the version, which is read on its own below.
  if (!fields.empty() && !parse_date(fields[0], v)) v = {};
  if (fields.size() > 1) {
    v.version_text = fields[1];
    v.version = pack_version(fields[1]);
  }
  return v;
}

// The caller must have checked that fields[0] exists; it is the base name, and the fields after it
// are decorations. With Mfg, NTamd64.6.1, NTamd64.10.0 on a 10.0 machine the answer is
// Mfg.NTamd64.10.0.
std::string InfFile::chosen_models(const Line& m) const {
  Decoration best;
  std::string chosen;
  for (std::size_t i = 1; i < m.fields.size(); ++i) {
    Decoration d;
    const std::string name = m.fields[0] + "." + m.fields[i];
    // A decoration whose section does not exist is passed over here, so a less close one that does
    // exist can still be chosen.
    if (!parse_decoration(m.fields[i], d) || !applies(d, platform_) || section(name) == nullptr) continue;
    if (chosen.empty() || closer(d, best)) {
      best = d;
      chosen = name;
    }
  }
  return chosen;
}

std::vector<Model> InfFile::models() const {
  std::vector<Model> models;
  const Section* manufacturers = section("Manufacturer");
  if (manufacturers == nullptr) return models;
  for (const Line& m : manufacturers->lines) {
    if (m.fields.empty() || m.fields[0].empty()) continue;
    // An amd64 machine takes only sections decorated for amd64.
    const Section* list = section(chosen_models(m));
    if (list == nullptr) continue;
    for (const Line& l : list->lines) {
      // A model needs an install section and a hardware id. The first id may not be blank, as
      // rank_of treats ids[0] as the hardware id.
      if (l.fields.size() < 2 || l.fields[0].empty() || l.fields[1].empty()) continue;
      // A manufacturer line without a key has only the section name to serve as the manufacturer's
      // name.
      Model model{l.key, m.key.empty() ? m.fields[0] : m.key, l.fields[0], {}};
      for (std::size_t i = 1; i < l.fields.size(); ++i)
        if (!l.fields[i].empty()) model.ids.push_back(l.fields[i]);
      models.push_back(std::move(model));
    }
  }
  return models;
}

// Unlike models(), this ignores the platform and gathers ids from the undecorated section and from
// each decorated one listed.
std::vector<std::string> InfFile::all_ids() const {
  std::vector<std::string> ids;
  std::unordered_map<std::string, bool> seen;
  const Section* manufacturers = section("Manufacturer");
  if (manufacturers == nullptr) return ids;
  for (const Line& m : manufacturers->lines) {
    // Index 0 stands for the undecorated section. The size test comes first, so a line without
    // fields is not read.
    for (std::size_t i = 0; i < m.fields.size() && !m.fields[0].empty(); ++i) {
      const Section* list = section(i == 0 ? m.fields[0] : m.fields[0] + "." + m.fields[i]);
      if (list == nullptr) continue;
      for (const Line& l : list->lines)
        for (std::size_t f = 1; f < l.fields.size(); ++f)
          if (!l.fields[f].empty() && seen.try_emplace(upper_copy(l.fields[f]), true).second)
            ids.push_back(upper_copy(l.fields[f]));
    }
  }
  return ids;
}

// Prefers base.NTamd64, then base.NT, then the bare name, and returns the name as the file spells
// it. An empty result means none of them exists.
std::string InfFile::install_section(const std::string& base) const {
  for (const char* decoration : DECORATIONS)
    if (const Section* s = section(base + "." + decoration)) return s->name;
  const Section* s = section(base);
  return s != nullptr ? s->name : std::string();
}

// Takes the dirid as text. What is not a number gives an empty folder, just like an unknown dirid.
std::string InfFile::dirid_folder(const std::string& id_text) const {
  bool ok = true;
  const unsigned id = parse_number(id_text, ok);
  if (!ok) return {};
  return id == 13 ? store_folder_ : dirid_path(id);
}

// Looks for the section's own entry, then DefaultDestDir, then falls back to System32. Callers
// pass an empty section name for a file named directly with '@'.
bool InfFile::destination_of(const std::string& copy_section, std::string& folder) const {
  std::vector<std::string> dirs;
  if (!copy_section.empty()) dirs = values("DestinationDirs", copy_section);
  if (dirs.empty() || dirs[0].empty()) dirs = values("DestinationDirs", "DefaultDestDir");
  folder = dirs.empty() || dirs[0].empty() ? dirid_path(11) : dirid_folder(dirs[0]);
  const std::string sub = dirs.size() > 1 ? dirs[1] : std::string();
  // A dirid that was written but is not known fails here and does not fall back to System32, so
  // files do not land in a folder nobody asked for.
  if (folder.empty() || !safe_relative(sub)) return false;
  if (!sub.empty()) folder += "\\" + sub;
  return true;
}

// The entry's first field names a disk, whose fourth field is a folder, and its second field adds
// a subfolder. With \"x.sys = 1,amd64\" and \"1 = disk,,,\\bin\" the folder is \\bin\\amd64 and
// the result bin\\amd64\\x.sys. Empty means not listed, or a path that leaves the package.
std::string InfFile::source_of(const std::string& file) const {
  for (const char* name : {"SourceDisksFiles.amd64", "SourceDisksFiles"}) {
    const Section* files = section(name);
    if (files == nullptr) continue;
    const auto found = files->keys.find(upper_copy(file));
    // The amd64 section is asked first, and the first section that lists the file decides.
    if (found == files->keys.end()) continue;
    const std::vector<std::string>& entry = files->lines[found->second].fields;
    std::string folder;
    if (!entry.empty()) {
      for (const char* disks : {"SourceDisksNames.amd64", "SourceDisksNames"}) {
        const std::vector<std::string> disk = values(disks, entry[0]);
        if (disk.size() > 3 && !disk[3].empty()) {
          folder = disk[3];
          break;
        }
      }
    }
    if (entry.size() > 1 && !entry[1].empty()) folder += (folder.empty() ? "" : "\\") + entry[1];
    while (!folder.empty() && (folder.front() == '\\' || folder.front() == '/')) folder.erase(0, 1);
    if (!safe_relative(folder)) return {};
    return folder.empty() ? file : folder + "\\" + file;
  }
  return {};
}

// Appends to `out` as it goes, so after false it may hold the copies found before the error.
bool InfFile::file_copies(const std::string& install, std::vector<FileCopy>& out, DWORD& error, std::string& why) const {
  const Section* s = section(install);
  if (s == nullptr) {
    error = ERROR_SECTION_NOT_FOUND;
    why = "no section [" + install + "]";
    return false;
  }
  auto add = [&](const std::string& name, const std::string& source_name, const std::string& folder, unsigned line) {
    // A file copied under its own name gives no source name, and then the target name is looked up
    // instead.
    const std::string source = source_of(source_name.empty() ? name : source_name);
    if (!safe_file_name(name) || source.empty()) {
      error = ERROR_LINE_NOT_FOUND;
      why = where(line, "a file to copy is not a plain name listed in [SourceDisksFiles]");
      return false;
    }
    out.push_back({source, folder + "\\" + name});
    return true;
  };
  // Walks the lines because CopyFiles may occur several times, while the key index knows only the
  // first.
  for (const Line& l : s->lines) {
    if (!equal_nocase(l.key, "CopyFiles")) continue;
    for (const std::string& entry : l.fields) {
      if (entry.empty()) continue;
      std::string folder;
      // '@' names one file directly instead of a section, so there is no section entry in
      // [DestinationDirs] and the default applies.
      if (entry.front() == '@') {
        if (!destination_of({}, folder)) {
          error = ERROR_GENERAL_SYNTAX;
          why = where(l.number, "the default destination folder is not known");
          return false;
        }
        if (!add(entry.substr(1), {}, folder, l.number)) return false;
        continue;
      }
      const Section* files = section(entry);
      if (files == nullptr || !destination_of(entry, folder)) {
        error = files == nullptr ? ERROR_SECTION_NOT_FOUND : ERROR_GENERAL_SYNTAX;
        why = where(l.number, files == nullptr ? "a CopyFiles section does not exist" : "its destination folder is not known");
        return false;
      }
      for (const Line& f : files->lines) {
        // In a file list, \"x.sys,y.sys\" copies y.sys to the name x.sys, and a single name serves
        // as both.
        const std::string name = f.key.empty() ? (f.fields.empty() ? std::string() : f.fields[0]) : f.key;
        const std::string source = f.fields.size() > 1 ? f.fields[1] : std::string();
        if (!add(name, source, folder, f.number)) return false;
      }
    }
  }
  return true;
}

bool InfFile::services(const std::string& services_section, std::vector<Service>& out, DWORD& error,
                       std::string& why) const {
  const Section* s = section(services_section);
  // A missing services section is not an error: the install section simply adds none.
  if (s == nullptr) return true;
  auto refuse = [&](unsigned line, const char* what) {
    error = ERROR_BAD_SERVICE_INSTALLSECT;
    why = where(line, what);
    return false;
  };
  for (const Line& l : s->lines) {
    if (!equal_nocase(l.key, "AddService")) continue;
    Service service;
    bool ok = l.fields.size() >= 2;
    // Flags may be left blank, which means 0, but the field itself must be there.
    if (ok) service.flags = l.fields[1].empty() ? 0 : parse_number(l.fields[1], ok);
    // "AddService=,2": the device runs without a service of its own.
    if (ok && l.fields[0].empty() && (service.flags & SPSVCINST_ASSOCSERVICE)) {
      out.push_back(std::move(service));
      continue;
    }
    const Section* body = ok && l.fields.size() >= 3 && safe_file_name(l.fields[0]) ? section(l.fields[2]) : nullptr;
    if (body == nullptr) return refuse(l.number, "AddService needs a name, flags and an existing service section");
    service.name = l.fields[0];
    bool numbers = true;
    service.type = parse_number(value(body->name, "ServiceType"), numbers);
    service.start = parse_number(value(body->name, "StartType"), numbers);
    service.error_control = parse_number(value(body->name, "ErrorControl"), numbers);
    const std::string binary = value(body->name, "ServiceBinary");
    if (!numbers || binary.empty())
      return refuse(l.number, "the service section needs ServiceType, StartType, ErrorControl and ServiceBinary");
    // "%12%\x.sys": the dirid is resolved here, as dirid 13 depends on the
    // package's place in the store.
    std::string path = binary;
    // The percent signs are still here because expand() leaves names that are not strings alone.
    // The text between them is the dirid and what follows is appended: \"%12%\\x.sys\" becomes the
    // drivers folder plus \\x.sys.
    if (binary.size() > 2 && binary.front() == '%') {
      const std::size_t close = binary.find('%', 1);
      const std::string folder = close == std::string::npos ? std::string() : dirid_folder(binary.substr(1, close - 1));
      path = folder.empty() ? std::string() : folder + binary.substr(close + 1);
    }
    // An empty path, left by an unknown dirid or an unclosed percent sign, is refused here as
    // well, since inside() needs a file below the folder.
    if (!inside(path, DRIVERS_FOLDER) && !inside(path, store_folder_))
      return refuse(l.number, "the service's image must be a file in system32\\drivers or in the package's store folder");
    service.binary = path;
    out.push_back(std::move(service));
  }
  return true;
}

// Fails on the first entry whose key is not a plain file name or whose source cannot be resolved.
// A file listed in both sections appears twice with the same path, because source_of prefers the
// amd64 entry both times.
bool InfFile::package_files(std::vector<std::string>& out) const {
  for (const char* name : {"SourceDisksFiles.amd64", "SourceDisksFiles"}) {
    const Section* files = section(name);
    if (files == nullptr) continue;
    for (const Line& l : files->lines) {
      const std::string source = safe_file_name(l.key) ? source_of(l.key) : std::string();
      if (source.empty()) return false;
      out.push_back(source);
    }
  }
  return true;
}

// Covers the models chosen for the platform held, not each decoration in the file; the source file
// lists are then checked whole.
DWORD InfFile::check_package(std::string& why) const {
  for (const Model& m : models()) {
    const std::string install = install_section(m.install_section);
    if (install.empty()) {
      why = "no install section [" + m.install_section + "]";
      return ERROR_SECTION_NOT_FOUND;
    }
    std::vector<FileCopy> copies;
    std::vector<Service> services;
    DWORD error = ERROR_SUCCESS;
    // The lists are thrown away; only the error counts. `this->` is needed because the local
    // vector hides the method of the same name.
    if (!file_copies(install, copies, error, why) || !this->services(install + ".Services", services, error, why)) return error;
  }
  std::vector<std::string> files;
  if (!package_files(files)) {
    why = "a file of [SourceDisksFiles] is outside the package";
    return ERROR_GENERAL_SYNTAX;
  }
  return ERROR_SUCCESS;
}

}  // namespace win32_internal::inf

DWORD win32_inf_check(const std::uint8_t* data, std::size_t size) {
  using namespace win32_internal::inf;
  InfFile inf;
  std::string why;
  // Null data is read as empty text, which parse refuses for want of a signature.
  const std::string_view bytes(reinterpret_cast<const char*>(data), data == nullptr ? 0 : size);
  // parse is called directly, without load, so the machine is not asked for its version or
  // language.
  if (DWORD e = inf.parse(bytes, why); e != ERROR_SUCCESS) return e;
  return inf.check_package(why);
}
