// Makes the module-definition file that exports setwright.dll's C++-named
// operations a second time under the names Microsoft's compiler gives them:
//
//   msvc_aliases_gen <msvc_aliases.txt> <output.def>
//
// Each line of the list declares one operation ("DWORD Name(LPCSTR, DWORD)");
// each becomes an alias line of the EXPORTS section, the Microsoft name (x64,
// __cdecl) for the name GCC gives it. Only plain types have a name both
// compilers agree on the meaning of; a line with any other type stops the
// build with "<file>:<line>: error: <why>" and writes nothing.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A plain type: a built-in one, or a pointer to one.
struct Type {
  char itanium;  // GCC's code of the built-in type
  char msvc;     // Microsoft's code of it
  bool pointer;
  bool const_pointee;
};

struct Spelling {
  const char* name;
  Type type;
};

// The types the list may name, as the Windows headers define them.
constexpr Spelling TYPES[] = {
    {"void", {'v', 'X', false, false}},  {"int", {'i', 'H', false, false}},   {"BOOL", {'i', 'H', false, false}},
    {"DWORD", {'m', 'K', false, false}}, {"LONG", {'l', 'J', false, false}},  {"LPCSTR", {'c', 'D', true, true}},
    {"int*", {'i', 'H', true, false}},   {"BYTE*", {'h', 'E', true, false}},
};

struct Declaration {
  std::string name;
  Type result;
  std::vector<Type> arguments;
};

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::optional<Type> find_type(std::string spelled) {
  spelled.erase(std::remove(spelled.begin(), spelled.end(), ' '), spelled.end());
  for (const Spelling& s : TYPES)
    if (spelled == s.name) return s.type;
  return std::nullopt;
}

bool is_identifier(const std::string& text) {
  return !text.empty() && !std::isdigit(static_cast<unsigned char>(text[0])) &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// The declaration of one line, or why there is none.
std::optional<Declaration> parse(const std::string& line, std::string& why) {
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || !trim(line.substr(close + 1)).empty()) {
    why = "not a declaration \"<result> <name>(<type>, ...)\"";
    return std::nullopt;
  }
  const std::string head = trim(line.substr(0, open));
  const auto space = head.find_last_of(" \t");
  Declaration d;
  d.name = space == std::string::npos ? std::string() : head.substr(space + 1);
  if (!is_identifier(d.name)) {
    why = "no operation name before \"(\"";
    return std::nullopt;
  }
  const std::string result = trim(head.substr(0, space));
  const auto result_type = find_type(result);
  if (!result_type || result_type->pointer) {
    why = "the result type \"" + result + "\" is not one of the plain non-pointer types";
    return std::nullopt;
  }
  d.result = *result_type;
  const std::string list = trim(line.substr(open + 1, close - open - 1));
  if (list.empty() || list == "void") return d;
  std::istringstream arguments(list);
  for (std::string argument; std::getline(arguments, argument, ',');) {
    const auto type = find_type(trim(argument));
    if (!type || (!type->pointer && type->itanium == 'v')) {
      why = "the argument type \"" + trim(argument) + "\" is not one of the plain types";
      return std::nullopt;
    }
    d.arguments.push_back(*type);
  }
  return d;
}

// GCC's name: pointer types and their const pointees are remembered in order
// and named again by reference (S_, S0_, S1_, ...).
std::string itanium_name(const Declaration& d) {
  std::vector<std::string> seen;
  auto reference = [&seen](const std::string& component) -> std::optional<std::string> {
    const auto at = std::find(seen.begin(), seen.end(), component);
    if (at == seen.end()) return std::nullopt;
    const auto index = at - seen.begin();
    if (index == 0) return std::string("S_");
    static const char DIGITS[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string digits;
    for (auto n = index - 1; digits.empty() || n > 0; n /= 36) digits.insert(digits.begin(), DIGITS[n % 36]);
    return "S" + digits + "_";
  };
  std::string out = "_Z" + std::to_string(d.name.size()) + d.name;
  if (d.arguments.empty()) return out + "v";
  for (const Type& t : d.arguments) {
    if (!t.pointer) {
      out += t.itanium;
      continue;
    }
    const std::string pointee = std::string(t.const_pointee ? "K" : "") + t.itanium;
    const std::string whole = "P" + pointee;
    if (auto again = reference(whole)) {
      out += *again;
      continue;
    }
    out += "P";
    if (!t.const_pointee) {
      out += pointee;
    } else if (auto again_pointee = reference(pointee)) {
      out += *again_pointee;
    } else {
      out += pointee;
      seen.push_back(pointee);
    }
    seen.push_back(whole);
  }
  return out;
}

// Microsoft's name for a free x64 __cdecl function: argument codes longer
// than one character are remembered (the first ten) and named again by their
// index.
std::string msvc_name(const Declaration& d) {
  std::string out = "?" + d.name + "@@YA" + d.result.msvc;
  if (d.arguments.empty()) return out + "XZ";
  std::vector<std::string> seen;
  for (const Type& t : d.arguments) {
    const std::string code = t.pointer ? std::string("PE") + (t.const_pointee ? 'B' : 'A') + t.msvc : std::string(1, t.msvc);
    const auto at = std::find(seen.begin(), seen.end(), code);
    if (code.size() > 1 && at != seen.end()) {
      out += static_cast<char>('0' + (at - seen.begin()));
      continue;
    }
    out += code;
    if (code.size() > 1 && seen.size() < 10) seen.push_back(code);
  }
  return out + "@Z";
}

int generate(const char* list_path, const char* def_path) {
  std::ifstream list(list_path);
  if (!list) {
    std::cerr << list_path << ": error: cannot be read\n";
    return 1;
  }
  std::ostringstream def;
  def << "; Made by msvc_aliases_gen from msvc_aliases.txt: each operation under\n"
         "; Microsoft's name for it, as well as under its own.\n"
         "EXPORTS\n";
  std::set<std::string> names;
  int errors = 0;
  std::string line;
  for (int number = 1; std::getline(list, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    std::string why;
    const auto d = parse(line, why);
    const std::string msvc = d ? msvc_name(*d) : std::string();
    if (d && !names.insert(msvc).second) why = "declared twice";
    if (!why.empty()) {
      std::cerr << list_path << ":" << number << ": error: " << why << "\n";
      ++errors;
      continue;
    }
    def << "  \"" << msvc << "\" = " << itanium_name(*d) << "\n";
  }
  if (errors > 0) return 1;
  if (names.empty()) {
    std::cerr << list_path << ": error: declares no operation\n";
    return 1;
  }
  std::ofstream out(def_path, std::ios::binary);
  out << def.str();
  out.close();
  if (!out) {
    std::cerr << def_path << ": error: cannot be written\n";
    std::remove(def_path);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: msvc_aliases_gen <msvc_aliases.txt> <output.def>\n";
    return 2;
  }
  return generate(argv[1], argv[2]);
}
