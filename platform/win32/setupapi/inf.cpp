#include "inf.h"

#include <algorithm>
#include <cstdio>

#include "internal.h"
#include "win32/files.h"
#include "win32/infcheck.h"
#include "win32/setupapi.h"

namespace win32_internal::inf {

namespace {

// The decorations this platform takes, best first.
constexpr const char* DECORATIONS[] = {"NTamd64", "NT"};

std::string trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return std::string(s.substr(a, b - a));
}

std::string where(unsigned line, const char* what) { return "line " + std::to_string(line) + ": " + what; }

// UTF-16LE with its mark becomes 8-bit text when every character fits; a
// UTF-8 mark is dropped.
bool narrow(std::string_view bytes, std::string& text) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    if (bytes.size() % 2 != 0) return false;
    for (std::size_t i = 2; i < bytes.size(); i += 2) {
      if (bytes[i + 1] != '\0') return false;
      text += bytes[i];
    }
    return true;
  }
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  text.assign(bytes);
  return true;
}

// Splits the text after a key into fields: commas outside quotes separate,
// "" inside quotes is one quote, blanks around unquoted parts go.
bool split_fields(std::string_view text, std::vector<std::string>& fields) {
  std::string field;
  bool quoted_any = false;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',') {
      fields.push_back(quoted_any ? field : trim(field));
      field.clear();
      quoted_any = false;
      continue;
    }
    if (text[i] != '"') {
      field += text[i];
      continue;
    }
    quoted_any = true;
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
  }
  return true;
}

// The position of the first `c` outside quotes, or npos.
std::size_t find_unquoted(std::string_view line, char c) {
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    else if (line[i] == c && !quoted) return i;
  }
  return std::string_view::npos;
}

// Logical lines: comments gone, "\" at the end joins the next line.
struct RawLine {
  std::string text;
  unsigned number;
};

std::vector<RawLine> logical_lines(const std::string& text) {
  std::vector<RawLine> lines;
  std::string pending;
  unsigned first = 0;
  unsigned number = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const std::size_t c = find_unquoted(line, ';'); c != std::string_view::npos) line = line.substr(0, c);
    std::string part = trim(line);
    if (pending.empty()) first = number;
    const bool continues = !part.empty() && part.back() == '\\';
    if (continues) part.pop_back();
    pending += part;
    if (!continues) {
      if (!pending.empty()) lines.push_back({std::move(pending), first});
      pending.clear();
    }
    start = end + 1;
  }
  if (!pending.empty()) lines.push_back({std::move(pending), first});
  return lines;
}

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

bool safe_file_name(const std::string& name) {
  return !name.empty() && name.size() < MAX_PATH && name.find_first_of("\\/:") == std::string::npos && name != "." &&
         name != "..";
}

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

}  // namespace

std::string dirid_path(unsigned dirid) {
  switch (dirid) {
    case 10: return "C:\\Windows";
    case 11: return "C:\\Windows\\System32";
    case 12: return "C:\\Windows\\System32\\drivers";
    case 17: return "C:\\Windows\\INF";
    default: return {};
  }
}

DWORD InfFile::parse(std::string_view bytes, std::string& why) {
  sections_.clear();
  if (bytes.size() > MAX_INF_SIZE) {
    why = "the file is larger than 1 MB";
    return ERROR_GENERAL_SYNTAX;
  }
  std::string text;
  if (!narrow(bytes, text) || text.find('\0') != std::string::npos) {
    why = "the file is not text";
    return ERROR_WRONG_INF_STYLE;
  }
  for (RawLine& raw : logical_lines(text)) {
    if (raw.text.size() > MAX_LINE) {
      why = where(raw.number, "the line is longer than 4096 characters");
      return ERROR_GENERAL_SYNTAX;
    }
    if (raw.text.front() == '[') {
      const std::size_t close = raw.text.find(']');
      if (close == std::string::npos || !trim(raw.text.substr(close + 1)).empty()) {
        why = where(raw.number, "a section name must be in [brackets] alone on its line");
        return ERROR_BAD_SECTION_NAME_LINE;
      }
      std::string name = trim(std::string_view(raw.text).substr(1, close - 1));
      if (name.size() > MAX_SECTION_NAME) {
        why = where(raw.number, "the section name is longer than 255 characters");
        return ERROR_SECTION_NAME_TOO_LONG;
      }
      // A section named again goes on where it left off.
      const auto same = std::find_if(sections_.begin(), sections_.end(),
                                     [&](const Section& s) { return equal_nocase(s.name, name); });
      if (same == sections_.end()) {
        sections_.push_back({std::move(name), {}});
      } else {
        std::rotate(same, same + 1, sections_.end());
      }
      continue;
    }
    if (sections_.empty()) {
      why = where(raw.number, "text before the first section");
      return ERROR_EXPECTED_SECTION_NAME;
    }
    Line line;
    line.number = raw.number;
    std::string_view rest = raw.text;
    if (const std::size_t eq = find_unquoted(rest, '='); eq != std::string_view::npos) {
      std::vector<std::string> key;
      if (!split_fields(rest.substr(0, eq), key) || key.size() != 1) {
        why = where(raw.number, "a key is one name before '='");
        return ERROR_GENERAL_SYNTAX;
      }
      line.key = key[0];
      rest = rest.substr(eq + 1);
    }
    if (!split_fields(rest, line.fields)) {
      why = where(raw.number, "a quoted text is not closed");
      return ERROR_GENERAL_SYNTAX;
    }
    sections_.back().lines.push_back(std::move(line));
  }
  // Strings replace %name% everywhere else, once, after the whole file is read.
  for (Section& s : sections_) {
    if (equal_nocase(s.name, "Strings")) continue;
    for (Line& l : s.lines) {
      l.key = expand(l.key);
      for (std::string& f : l.fields) f = expand(f);
    }
  }
  const std::string signature = value("Version", "Signature");
  if (!equal_nocase(signature, "$Windows NT$") && !equal_nocase(signature, "$Chicago$")) {
    why = "no [Version] section with the signature $Windows NT$";
    return ERROR_WRONG_INF_STYLE;
  }
  return ERROR_SUCCESS;
}

DWORD InfFile::load(const std::string& path, std::string& why) {
  FILE* f = win32_fopen(path.c_str(), "rb");
  if (f == nullptr) {
    why = path + ": cannot be opened";
    return errno == ENOENT ? ERROR_FILE_NOT_FOUND : error_from_errno(errno);
  }
  std::string bytes;
  char chunk[8192];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0 && bytes.size() <= MAX_INF_SIZE) bytes.append(chunk, n);
  std::fclose(f);
  return parse(bytes, why);
}

std::string InfFile::expand(std::string_view text) const {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t close = text[i] == '%' ? text.find('%', i + 1) : std::string_view::npos;
    if (close == std::string_view::npos) {
      out += text[i];
      continue;
    }
    const std::string_view name = text.substr(i + 1, close - i - 1);
    if (name.empty()) {
      out += '%';
    } else if (const std::string v = value("Strings", name); section("Strings") && !v.empty()) {
      out += v;
    } else {
      out.append(text.substr(i, close - i + 1));
    }
    i = close;
  }
  return out;
}

const Section* InfFile::section(std::string_view name) const {
  for (const Section& s : sections_)
    if (equal_nocase(s.name, name)) return &s;
  return nullptr;
}

std::vector<std::string> InfFile::values(std::string_view section_name, std::string_view key) const {
  if (const Section* s = section(section_name))
    for (const Line& l : s->lines)
      if (equal_nocase(l.key, key)) return l.fields;
  return {};
}

std::string InfFile::value(std::string_view section_name, std::string_view key) const {
  const std::vector<std::string> fields = values(section_name, key);
  return fields.empty() ? std::string() : fields[0];
}

std::vector<Model> InfFile::models() const {
  std::vector<Model> models;
  const Section* manufacturers = section("Manufacturer");
  if (manufacturers == nullptr) return models;
  for (const Line& m : manufacturers->lines) {
    if (m.fields.empty() || m.fields[0].empty()) continue;
    std::string chosen;
    for (const char* wanted : DECORATIONS)
      for (std::size_t i = 1; i < m.fields.size() && chosen.empty(); ++i)
        if (equal_nocase(m.fields[i], wanted) && section(m.fields[0] + "." + m.fields[i])) chosen = m.fields[0] + "." + m.fields[i];
    if (chosen.empty()) chosen = m.fields[0];
    const Section* list = section(chosen);
    if (list == nullptr) continue;
    for (const Line& l : list->lines) {
      if (l.fields.size() < 2 || l.fields[0].empty() || l.fields[1].empty()) continue;
      Model model{l.key, m.key.empty() ? m.fields[0] : m.key, l.fields[0], {}};
      for (std::size_t i = 1; i < l.fields.size(); ++i)
        if (!l.fields[i].empty()) model.ids.push_back(l.fields[i]);
      models.push_back(std::move(model));
    }
  }
  return models;
}

std::string InfFile::install_section(const std::string& base) const {
  for (const char* decoration : DECORATIONS)
    if (const Section* s = section(base + "." + decoration)) return s->name;
  const Section* s = section(base);
  return s != nullptr ? s->name : std::string();
}

bool InfFile::destination_of(const std::string& copy_section, std::string& folder) const {
  std::string id_text, sub;
  const Section* dirs = section("DestinationDirs");
  for (const std::string& key : {copy_section, std::string("DefaultDestDir")}) {
    if (dirs == nullptr) break;
    for (const Line& l : dirs->lines)
      if (!key.empty() && equal_nocase(l.key, key) && !l.fields.empty()) {
        id_text = l.fields[0];
        sub = l.fields.size() > 1 ? l.fields[1] : std::string();
        break;
      }
    if (!id_text.empty()) break;
  }
  bool ok = true;
  folder = dirid_path(id_text.empty() ? 11 : parse_number(id_text, ok));
  if (!ok || folder.empty() || !safe_relative(sub)) return false;
  if (!sub.empty()) folder += "\\" + sub;
  return true;
}

std::string InfFile::source_of(const std::string& file) const {
  for (const char* name : {"SourceDisksFiles.amd64", "SourceDisksFiles"}) {
    const Section* files = section(name);
    if (files == nullptr) continue;
    for (const Line& l : files->lines) {
      if (!equal_nocase(l.key, file)) continue;
      std::string folder;
      if (!l.fields.empty()) {
        for (const char* disks : {"SourceDisksNames.amd64", "SourceDisksNames"})
          if (const Section* d = section(disks))
            for (const Line& dl : d->lines)
              if (dl.key == l.fields[0] && dl.fields.size() > 3 && !dl.fields[3].empty()) folder = dl.fields[3];
      }
      if (l.fields.size() > 1 && !l.fields[1].empty()) folder += (folder.empty() ? "" : "\\") + l.fields[1];
      while (!folder.empty() && (folder.front() == '\\' || folder.front() == '/')) folder.erase(0, 1);
      if (!safe_relative(folder)) return {};
      return folder.empty() ? file : folder + "\\" + file;
    }
  }
  return {};
}

bool InfFile::file_copies(const std::string& install, std::vector<FileCopy>& out, DWORD& error, std::string& why) const {
  const Section* s = section(install);
  if (s == nullptr) {
    error = ERROR_SECTION_NOT_FOUND;
    why = "no section [" + install + "]";
    return false;
  }
  auto add = [&](const std::string& name, const std::string& source_name, const std::string& folder, unsigned line) {
    const std::string source = source_of(source_name.empty() ? name : source_name);
    if (!safe_file_name(name) || source.empty()) {
      error = ERROR_LINE_NOT_FOUND;
      why = where(line, "a file to copy is not a plain name listed in [SourceDisksFiles]");
      return false;
    }
    out.push_back({source, folder + "\\" + name});
    return true;
  };
  for (const Line& l : s->lines) {
    if (!equal_nocase(l.key, "CopyFiles")) continue;
    for (const std::string& entry : l.fields) {
      if (entry.empty()) continue;
      std::string folder;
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
        const std::string name = f.key.empty() ? (f.fields.empty() ? std::string() : f.fields[0]) : f.key;
        const std::string source = f.fields.size() > 1 ? f.fields[1] : std::string();
        if (!add(name, source, folder, f.number)) return false;
      }
    }
  }
  return true;
}

bool InfFile::services(const std::string& install, std::vector<Service>& out, DWORD& error, std::string& why) const {
  const Section* s = section(install + ".Services");
  if (s == nullptr) return true;
  for (const Line& l : s->lines) {
    if (!equal_nocase(l.key, "AddService")) continue;
    bool ok = l.fields.size() >= 3 && safe_file_name(l.fields[0]);
    Service service;
    if (ok) {
      service.name = l.fields[0];
      service.flags = l.fields[1].empty() ? 0 : parse_number(l.fields[1], ok);
    }
    const Section* body = ok ? section(l.fields[2]) : nullptr;
    if (body == nullptr) {
      error = ERROR_BAD_SERVICE_INSTALLSECT;
      why = where(l.number, "AddService needs a name, flags and an existing service section");
      return false;
    }
    bool numbers = true;
    service.type = parse_number(value(body->name, "ServiceType"), numbers);
    service.start = parse_number(value(body->name, "StartType"), numbers);
    service.error_control = parse_number(value(body->name, "ErrorControl"), numbers);
    const std::string binary = value(body->name, "ServiceBinary");
    // "%12%\x.sys" was expanded to nothing known; the dirid form is "12\x.sys"
    // only after expansion of the strings, so both spellings are read here.
    std::string path = binary;
    if (binary.size() > 3 && binary.front() == '%') {
      const std::size_t close = binary.find('%', 1);
      bool ok_id = close != std::string::npos;
      const std::string folder = ok_id ? dirid_path(parse_number(binary.substr(1, close - 1), ok_id)) : std::string();
      path = ok_id && !folder.empty() ? folder + binary.substr(close + 1) : std::string();
    }
    if (!numbers || path.empty() || !safe_relative(path.substr(path.find(':') == 1 ? 2 : 0))) {
      error = ERROR_BAD_SERVICE_INSTALLSECT;
      why = where(l.number, "the service section needs ServiceType, StartType, ErrorControl and ServiceBinary");
      return false;
    }
    service.binary = path;
    out.push_back(std::move(service));
  }
  return true;
}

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

}  // namespace win32_internal::inf

DWORD win32_inf_check(const std::uint8_t* data, std::size_t size) {
  using namespace win32_internal::inf;
  InfFile inf;
  std::string why;
  const std::string_view bytes(reinterpret_cast<const char*>(data), data == nullptr ? 0 : size);
  if (DWORD e = inf.parse(bytes, why); e != ERROR_SUCCESS) return e;
  for (const Model& m : inf.models()) {
    const std::string install = inf.install_section(m.install_section);
    if (install.empty()) return ERROR_SECTION_NOT_FOUND;
    std::vector<FileCopy> copies;
    std::vector<Service> services;
    DWORD error = 0;
    if (!inf.file_copies(install, copies, error, why) || !inf.services(install, services, error, why)) return error;
  }
  std::vector<std::string> files;
  return inf.package_files(files) ? ERROR_SUCCESS : ERROR_GENERAL_SYNTAX;
}
