// Compiles a message file into a C++ message table.
//
//   win32_mc <file.mc> <symbol> <output folder> [--image]
//
// writes <symbol>.cpp, defining `const Win32MessageTable <symbol>`, and
// <symbol>.h, declaring it and one `inline constexpr DWORD` per symbolic name.
// With --image the table is the program's own message resource: the source
// attaches it to the process image before main, as the resource compiled
// into an executable is there from its start on Windows.
//
// The message file is the message compiler's language, reduced to what a
// one-language table needs:
//
//   ; a comment line
//   MessageId=60000          decimal or 0x hexadecimal; empty: the last id + 1
//   SymbolicName=MSG_USAGE   optional
//   Language=English         starts the text; one language per message
//   Text of the message,
//   as many lines as it takes.
//   .
//
// A message's text runs to a line holding a lone ".". Each of its lines
// ends in "\r\n" in the table, as the message compiler writes them; "%0" at
// the end of the last line leaves the message without one (FormatMessageA
// stops there). Header keywords (MessageIdTypedef, LanguageNames, ...) and
// Severity/Facility are refused: ids are taken as written.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "c_literal.h"

namespace {

struct Message {
  std::string symbol;
  std::string text;
};

[[noreturn]] void die(const std::string& file, int line, const std::string& why) {
  std::cerr << file << ":" << line << ": error: " << why << "\n";
  std::exit(1);
}

std::string trim(std::string s) {
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

bool parse_id(const std::string& text, unsigned long& id) {
  if (text.empty()) return false;
  char* end = nullptr;
  id = std::strtoul(text.c_str(), &end, text.starts_with("0x") || text.starts_with("0X") ? 16 : 10);
  return *end == '\0' && id <= 0xFFFFFFFFul;
}

bool valid_symbol(const std::string& s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

std::map<unsigned long, Message> read_messages(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) die(file, 0, "cannot open");
  std::map<unsigned long, Message> messages;
  std::string line;
  int number = 0;
  long last_id = -1;
  Message pending;
  bool have_id = false, in_text = false, have_language = false;
  unsigned long id = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (in_text) {
      if (line == ".") {
        in_text = false;
        if (!messages.emplace(id, pending).second) die(file, number, "message id " + std::to_string(id) + " given twice");
        last_id = static_cast<long>(id);
        have_id = have_language = false;
        pending = {};
      } else {
        pending.text += line + "\r\n";
      }
      continue;
    }
    const std::string t = trim(line);
    if (t.empty() || t[0] == ';') continue;
    const std::size_t eq = t.find('=');
    if (eq == std::string::npos) die(file, number, "expected keyword=value, found \"" + t + "\"");
    const std::string keyword = trim(t.substr(0, eq)), value = trim(t.substr(eq + 1));
    if (keyword == "MessageId") {
      if (have_id) die(file, number, "MessageId without text before it");
      if (value.empty()) {
        if (last_id < 0) die(file, number, "the first MessageId needs a value");
        id = static_cast<unsigned long>(last_id) + 1;
      } else if (!parse_id(value, id)) {
        die(file, number, "bad message id \"" + value + "\"");
      }
      have_id = true;
    } else if (keyword == "SymbolicName") {
      if (!have_id) die(file, number, "SymbolicName before MessageId");
      if (!valid_symbol(value)) die(file, number, "bad symbolic name \"" + value + "\"");
      pending.symbol = value;
    } else if (keyword == "Language") {
      if (!have_id) die(file, number, "Language before MessageId");
      if (have_language) die(file, number, "one language per message");
      have_language = in_text = true;
    } else {
      die(file, number, "unsupported keyword \"" + keyword + "\"");
    }
  }
  if (in_text || have_id) die(file, number, "message text not ended by a line with a lone \".\"");
  return messages;
}

}  // namespace

int main(int argc, char** argv) {
  const bool image = argc == 5 && std::string(argv[4]) == "--image";
  if (argc != 4 && !image) {
    std::cerr << "usage: win32_mc <file.mc> <symbol> <output folder> [--image]\n";
    return 2;
  }
  const std::string file = argv[1], symbol = argv[2], folder = argv[3];
  if (!valid_symbol(symbol)) die(file, 0, "bad table symbol \"" + symbol + "\"");
  const auto messages = read_messages(file);

  std::ofstream header(folder + "/" + symbol + ".h", std::ios::binary);
  header << "// Generated by win32_mc from " << file << "; do not edit.\n#pragma once\n"
         << "#include \"win32/message.h\"\n\nextern const Win32MessageTable " << symbol << ";\n\n";
  for (const auto& [id, m] : messages)
    if (!m.symbol.empty()) header << "inline constexpr DWORD " << m.symbol << " = " << id << "u;\n";

  std::ofstream source(folder + "/" + symbol + ".cpp", std::ios::binary);
  source << "// Generated by win32_mc from " << file << "; do not edit.\n"
         << "#include \"win32/message.h\"\n\nnamespace {\nconst Win32MessageEntry entries[] = {\n";
  for (const auto& [id, m] : messages) source << "    {" << id << "u, " << c_literal(m.text) << "},\n";
  if (messages.empty()) source << "    {0u, nullptr},\n";
  source << "};\n}  // namespace\n\nextern const Win32MessageTable " << symbol << ";\nconst Win32MessageTable "
         << symbol << " = {entries, " << messages.size() << "};\n";
  if (image)
    source << "\n#include \"win32/module.h\"\n\nnamespace {\n[[maybe_unused]] const bool attached = (win32_set_image_messages(&"
           << symbol << "), true);\n}  // namespace\n";
  header.close();
  source.close();
  if (!header || !source) die(file, 0, "cannot write to " + folder);
  return 0;
}
