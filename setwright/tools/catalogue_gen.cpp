// Compiles the product catalogue's data file into the C++ table
// `ProductCatalogue`:
//
//   catalogue_gen <catalogue.csv> <output.cpp>
//
// The data file's format is described at its top. A row that does not fit it
// stops the build with "<file>:<line>: error: <why>" and writes nothing, so a
// broken table can never be compiled in.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "c_literal.h"

namespace {

// Turns comma-separated catalogue rows into the text of one C++ array. main has read_rows split
// and check the input; problems gather in one error list, so a single run reports them all, and
// table produces text only when that list is empty. Fields stay strings throughout, so the product
// id is parsed once to check it and again to print it. The text goes to a temporary file beside
// the target and is renamed over it, so a failed write leaves an earlier table untouched.
constexpr std::size_t FIELDS = 8;
constexpr unsigned long END_PRODUCT_ID = 0xFFFF;
// Enumerators are column positions in a Row. ProductId must stay first: the loops in check and
// table start at Model and treat all later columns as plain text.
enum Field { ProductId, Model, InfPath, HardwareId, UserLibrary, KernelFile, KernelKey, Bus };

using Row = std::array<std::string, FIELDS>;

// Lines count from 1; 0 marks an error of the whole file.
struct Error {
  int line;
  std::string why;
};

// Commas have no escape, so n commas give n + 1 fields: "a,,b" has an empty second field and "a,"
// an empty last one.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1)
    fields.push_back(line.substr(start, comma - start));
  fields.push_back(line.substr(start));
  return fields;
}

// Takes decimal or 0x-prefixed hex; a leading zero does not mean octal, so "010" is 10. Signs and
// a leading space are refused here because strtoul would accept them.
bool parse_id(const std::string& text, unsigned long& id) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  const bool hex = text.starts_with("0x") || text.starts_with("0X");
  if (hex && text.size() == 2) return false;
  char* end = nullptr;
  id = std::strtoul(text.c_str(), &end, hex ? 16 : 10);
  return *end == '\0' && id <= 0xFFFFFFFFul;
}

bool ends_with_inf(const std::string& path) {
  std::string tail = path.substr(path.size() - 4);
  // tolower is undefined for negative values, which a plain char can hold.
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".inf";
}

// Why the row cannot be taken; empty when it can.
std::string check(const Row& row, unsigned long& id) {
  if (!parse_id(row[ProductId], id)) return "bad product id \"" + row[ProductId] + "\"";
  // Compares the parsed number, so 65535 is refused as well.
  if (id == END_PRODUCT_ID) return "product id 0xFFFF is reserved for the end of the table";
  for (std::size_t i = Model; i < FIELDS; ++i)
    if (row[i].empty()) return "field " + std::to_string(i + 1) + " is empty";
  const std::string& inf = row[InfPath];
  const std::size_t slash = inf.find('\\');
  // Exactly one backslash, with text before it. "A\.inf" leaves 4 characters after it and is
  // refused; "A\b.inf" leaves 5 and passes. The length test must precede ends_with_inf, whose
  // substr throws on paths under 4 characters.
  if (slash == 0 || slash == std::string::npos || inf.find('\\', slash + 1) != std::string::npos ||
      inf.size() - slash - 1 <= 4 || !ends_with_inf(inf))
    return "INF path \"" + inf + "\" is not <folder>\\<file>.inf";
  static const std::set<std::string> buses{"DEMO", "PCI", "PCIE", "ISA", "USB"};
  if (!buses.contains(row[Bus])) return "unknown bus \"" + row[Bus] + "\"";
  return {};
}

std::vector<Row> read_rows(std::istream& in, std::vector<Error>& errors) {
  std::vector<Row> rows;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // The file is opened in binary mode, so the CR of a CRLF ending can survive getline.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> fields = split(line);
    if (fields.size() != FIELDS) {
      errors.push_back({number, std::to_string(fields.size()) + " fields, expected " + std::to_string(FIELDS)});
      continue;
    }
    Row row;
    std::copy(fields.begin(), fields.end(), row.begin());
    unsigned long id = 0;
    if (const std::string why = check(row, id); !why.empty()) {
      errors.push_back({number, why});
      continue;
    }
    // "First" means first accepted: a row refused above leaves rows empty. The row is still added,
    // so this is reported once.
    if (rows.empty() && (id != 0 || row[Bus] != "DEMO")) errors.push_back({number, "the first row must be the demo product"});
    rows.push_back(row);
  }
  if (rows.empty() && errors.empty()) errors.push_back({0, "no rows"});
  return rows;
}

std::string table(const std::vector<Row>& rows) {
  std::ostringstream out;
  out << "// Generated from the catalogue data file by catalogue_gen; edit that file instead.\n"
      << "#include \"setwright/catalogue.h\"\n\n"
      << "const CatalogueRow ProductCatalogue[] = {\n";
  for (const Row& row : rows) {
    unsigned long id = 0;
    // The result can be ignored because check has already parsed this text.
    parse_id(row[ProductId], id);
    out << "    {0x" << std::hex << id << std::dec << "u";
    for (std::size_t i = Model; i < FIELDS; ++i) out << ", " << c_literal(row[i]);
    out << "},\n";
  }
  out << "    {CATALOGUE_END_PRODUCT_ID, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},\n};\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: catalogue_gen <catalogue.csv> <output.cpp>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << argv[1] << ": error: cannot open\n";
    return 1;
  }
  std::vector<Error> errors;
  const std::vector<Row> rows = read_rows(in, errors);
  for (const Error& e : errors) std::cerr << argv[1] << ":" << e.line << ": error: " << e.why << "\n";
  if (!errors.empty()) return 1;
  const std::string temporary = std::string(argv[2]) + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << table(rows);
    // Flushing brings out write errors before the rename; the enclosing block then closes the
    // stream.
    if (!out.flush()) {
      std::cerr << temporary << ": error: cannot write\n";
      std::remove(temporary.c_str());
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), argv[2]) != 0) {
    std::cerr << argv[2] << ": error: cannot write\n";
    std::remove(temporary.c_str());
    return 1;
  }
  return 0;
}
