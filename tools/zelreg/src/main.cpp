// zelreg: the registry tool of the machine, with reg.exe's commands QUERY,
// ADD and DELETE, their syntax and exit codes. See README.md for the exact
// output.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/permission.h"
#include "values.h"
#include "win32/io.h"
#ifndef _WIN32
#include "win32/machine.h"
#endif
#include "win32/message.h"
#include "win32/registry.h"

namespace {

// Separates --root from the command line, parses the rest into one Options and runs the command it
// names. main() has to settle the machine root before a command makes its first registry call. The
// commands hold opened keys in Key, so early returns close them too, and turn registry codes into
// messages with system_text(). fail(), done() and cancelled() both print the outcome and give the
// exit code, which lets a command report and return in one statement. QUERY builds its listing
// from print_block(), once for a single key or at each level of print_tree().
constexpr const char* USAGE =
    "zelreg [--root DIR] QUERY KeyName [/v ValueName | /ve] [/s] [/se Separator]\n"
    "zelreg [--root DIR] ADD KeyName [/v ValueName | /ve] [/t Type] [/s Separator] [/d Data] [/f]\n"
    "zelreg [--root DIR] DELETE KeyName [/v ValueName | /ve | /va] [/f]\n"
    "\n"
    "  KeyName    ROOTKEY[\\SubKey]; ROOTKEY is HKLM, HKCU, HKCR or their long names\n"
    "  /v         a named value; /ve the default value; /va all values (DELETE)\n"
    "  /s         QUERY: every subkey too; ADD: the REG_MULTI_SZ separator (default \\0)\n"
    "  /se        the REG_MULTI_SZ separator of the listing (default \\0)\n"
    "  /t         REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD or REG_BINARY\n"
    "  /d         the data\n"
    "  /f         overwrite or delete without asking\n"
    "  --root     the machine root (default: $ZELDAQ_ROOT)\n"
    "Exit code: 0 success, 1 failure.\n";

// Shared by system_text(), QUERY and DELETE, so a missing key and a missing value read the same.
constexpr const char* NOT_FOUND = "The system was unable to find the specified registry key or value.";

// An empty path means the root key itself, which delete_command() refuses to delete as a whole.
struct KeyName {
  HKEY root;
  std::string root_name;  // long form, as listings show it
  std::string path;       // below the root, without leading or trailing '\'
  std::string full() const { return path.empty() ? root_name : root_name + "\\" + path; }
};

// An unset value means that no single value was named, which differs from "" for the default one.
// parse_switches() keeps value and all_values from being set together. An unset type or separator
// gets its default in the commands.
struct Options {
  std::string verb;
  KeyName key;
  std::optional<std::string> value;  // "" for /ve
  bool all_values = false, recurse = false, force = false;
  std::optional<std::string> type, data, separator;
};

int fail(const std::string& message) {
  std::cerr << "ERROR: " << message << "\n";
  return 1;
}

int syntax_error() { return fail("Invalid syntax.\nType \"zelreg /?\" for usage."); }

// System messages end in a line break, which is cut because fail() adds its own. A code without a
// message text gives its number, as in "Error 1234.".
std::string system_text(LSTATUS code) {
  if (code == ERROR_FILE_NOT_FOUND) return NOT_FOUND;
  if (code == ERROR_ACCESS_DENIED) return permission::denied(permission::Grant::Files);
  char text[256];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n')) --n;
  return n > 0 ? std::string(text, n) : "Error " + std::to_string(code) + ".";
}

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// lambda takes unsigned char since toupper() is undefined for negative values other than EOF.
bool equal_nocase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) { return std::toupper(x) == std::toupper(y); });
}

// Splits at the first backslash and drops trailing ones: "hklm\Software\" gives the root
// HKEY_LOCAL_MACHINE and the path "Software". Without a backslash the whole text is the root name
// and the path is empty.
std::optional<KeyName> parse_key(const std::string& text) {
  struct Root { const char* short_name; const char* long_name; HKEY key; };
  const Root roots[] = {{"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                        {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                        {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT}};
  const std::size_t cut = text.find('\\');
  const std::string head = text.substr(0, cut);
  std::string path = cut == std::string::npos ? "" : text.substr(cut + 1);
  while (!path.empty() && path.back() == '\\') path.pop_back();
  for (const Root& r : roots)
    if (equal_nocase(head, r.short_name) || equal_nocase(head, r.long_name)) return KeyName{r.key, r.long_name, path};
  return std::nullopt;
}

bool is_switch(const std::string& arg, const char* name) {
  return arg.size() > 1 && (arg[0] == '/' || arg[0] == '-') && equal_nocase(arg.substr(1), name);
}

// Parses the switches after the key name; false on anything reg.exe would refuse.
bool parse_switches(const std::vector<std::string>& args, Options& o) {
  const bool query = o.verb == "QUERY", add = o.verb == "ADD", del = o.verb == "DELETE";
  // Stores the argument after a switch, refusing a repeated switch or a missing argument. The next
  // argument is taken whatever it looks like, so "/d /f" stores "/f" as the data.
  auto take = [&](std::size_t& i, std::optional<std::string>& slot) {
    if (slot || i + 1 >= args.size()) return false;
    slot = args[++i];
    return true;
  };
  // Starts at 2 because args[0] is the verb and args[1] the key name.
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool ok = true;
    if (is_switch(a, "v")) ok = take(i, o.value);
    else if (is_switch(a, "ve")) ok = !o.value && (o.value = std::string(), true);
    else if (is_switch(a, "va") && del) ok = !o.all_values && (o.all_values = true);
    else if (is_switch(a, "s") && query) ok = !o.recurse && (o.recurse = true);
    else if ((is_switch(a, "s") && add) || (is_switch(a, "se") && query)) ok = take(i, o.separator);
    else if (is_switch(a, "t") && add) ok = take(i, o.type);
    else if (is_switch(a, "d") && add) ok = take(i, o.data);
    else if (is_switch(a, "f") && (add || del)) ok = !o.force && (o.force = true);
    else ok = false;
    if (!ok) return false;
  }
  if (o.all_values && o.value) return false;
  // A given separator is exactly one character; the two-character text "\0" comes in as the
  // commands' default.
  if (o.separator && o.separator->size() != 1) return false;
  return true;
}

// Asks on the terminal; a standard input that is not one answers no.
bool confirm(const std::string& question, bool force) {
  if (force) return true;
  std::cout << question << " (Yes/No)? " << std::flush;
  // The question is still printed when input is not a terminal, so the output shows what was
  // declined. Scripts need /f to go ahead.
  if (!_isatty(_fileno(stdin))) {
    std::cout << "\n";
    return false;
  }
  std::string answer;
  // End of input counts as no, and so does an empty line or any answer but y or yes.
  if (!std::getline(std::cin, answer)) return false;
  return equal_nocase(answer, "y") || equal_nocase(answer, "yes");
}

// Exits with 1 like a failure, so a caller can't take a declined change for a completed one.
int cancelled() {
  std::cout << "The operation was canceled by the user.\n";
  return 1;
}

int done() {
  std::cout << "The operation completed successfully.\n";
  return 0;
}

// Holds an open key and closes it.
struct Key {
  // Null until a key is opened. The destructor closes whatever is here, so pass the handle on
  // rather than copying the Key, which would close it twice.
  HKEY handle = nullptr;
  ~Key() {
    if (handle != nullptr) RegCloseKey(handle);
  }
};

struct Value {
  std::string name;
  DWORD type = REG_NONE;
  std::string data;
};

// Value `index`; ERROR_NO_MORE_ITEMS past the last.
LSTATUS value_at(HKEY key, DWORD index, Value& v) {
  // Value names have at most 16383 characters, so with the terminator this buffer fits them all;
  // only the data buffer has to grow.
  std::vector<char> name(16384);
  std::string data(256, '\0');
  for (;;) {
    // Both sizes are set again on each pass, because the call overwrites them with the lengths it
    // found.
    DWORD chars = static_cast<DWORD>(name.size()), bytes = static_cast<DWORD>(data.size());
    const LSTATUS rc = RegEnumValueA(key, index, name.data(), &chars, nullptr, &v.type,
                                     reinterpret_cast<BYTE*>(data.data()), &bytes);
    // For a value of 1000 bytes the first call reports 1000 against the buffer's 256, and the
    // second pass reads it whole. The size test keeps the loop from repeating when more room for
    // data would not help.
    if (rc == ERROR_MORE_DATA && bytes > data.size()) {
      data.resize(bytes);
      continue;
    }
    if (rc != ERROR_SUCCESS) return rc;
    v.name.assign(name.data(), chars);
    v.data = data.substr(0, bytes);
    return ERROR_SUCCESS;
  }
}

// Asks for the size first and then reads the data.
LSTATUS query_value(HKEY key, const std::string& name, Value& v) {
  DWORD bytes = 0;
  LSTATUS rc = RegQueryValueExA(key, name.c_str(), nullptr, &v.type, nullptr, &bytes);
  while (rc == ERROR_SUCCESS) {
    v.name = name;
    v.data.assign(bytes, '\0');
    rc = RegQueryValueExA(key, name.c_str(), nullptr, &v.type, reinterpret_cast<BYTE*>(v.data.data()), &bytes);
    if (rc == ERROR_SUCCESS) v.data.resize(bytes);
    if (rc != ERROR_MORE_DATA) return rc;
    // The value grew between the two calls; bytes now holds the larger size, so the loop tries
    // again with it.
    rc = ERROR_SUCCESS;
  }
  return rc;
}

void print_value(const Value& v, const std::string& separator) {
  std::cout << "    " << (v.name.empty() ? "(Default)" : v.name) << "    " << type_name(v.type) << "    "
            << format_data(v.type, v.data, separator) << "\n";
}

// Collects the names before anything is done with them, so callers can recurse or print without an
// enumeration in progress. Key names have at most 255 characters, which the buffer fits with the
// terminator.
std::vector<std::string> subkeys(HKEY key) {
  std::vector<std::string> names;
  char name[256];
  for (DWORD i = 0; RegEnumKeyA(key, i, name, sizeof name) == ERROR_SUCCESS; ++i) names.emplace_back(name);
  return names;
}

// One key's block of a listing: its path and its values (or the one asked for).
// Returns false when a value was asked for and the key has none of that name.
bool print_block(HKEY key, const std::string& path, const Options& o, const std::string& separator) {
  if (o.value) {
    Value v;
    const bool found = query_value(key, *o.value, v) == ERROR_SUCCESS;
    // A missing default value is still listed, as "(value not set)", in a query without /s. With
    // /s, or for a named value, the key is passed over and nothing is printed for it.
    if (!found && !(o.value->empty() && !o.recurse)) return false;
    std::cout << path << "\n";
    if (found) print_value(v, separator);
    else std::cout << "    (Default)    REG_SZ    (value not set)\n";
    return true;
  }
  std::cout << path << "\n";
  Value v;
  for (DWORD i = 0; value_at(key, i, v) == ERROR_SUCCESS; ++i) print_value(v, separator);
  return true;
}

// found counts the printed blocks. The walk goes on below a key that lacks the wanted value, since
// its subkeys may have it, and skips subkeys that can't be opened. One handle stays open for each
// level of depth.
void print_tree(HKEY key, const std::string& path, const Options& o, const std::string& separator, int& found) {
  if (print_block(key, path, o, separator)) {
    ++found;
    std::cout << "\n";
  }
  for (const std::string& name : subkeys(key)) {
    Key sub;
    if (RegOpenKeyExA(key, name.c_str(), 0, KEY_READ, &sub.handle) == ERROR_SUCCESS)
      print_tree(sub.handle, path + "\\" + name, o, separator, found);
  }
}

int query_command(const Options& o) {
  Key key;
  const LSTATUS rc = RegOpenKeyExA(o.key.root, o.key.path.c_str(), 0, KEY_READ, &key.handle);
  if (rc != ERROR_SUCCESS) return fail(system_text(rc));
  const std::string separator = o.separator.value_or("\\0");
  std::cout << "\n";
  if (o.recurse) {
    int found = 0;
    print_tree(key.handle, o.key.full(), o, separator, found);
    // Only a search for a particular value can come up empty; a plain recursive listing succeeds
    // once its top key is open.
    return found > 0 || !o.value ? 0 : fail(NOT_FOUND);
  }
  if (!print_block(key.handle, o.key.full(), o, separator)) {
    std::cout.flush();
    return fail(NOT_FOUND);
  }
  std::cout << "\n";
  // A query for one value ends here; otherwise the direct subkeys follow by full path, without
  // their values.
  if (o.value) return 0;
  for (const std::string& name : subkeys(key.handle)) std::cout << o.key.full() << "\\" << name << "\n";
  return 0;
}

int add_command(const Options& o) {
  // 0xFFFFFFFF marks a type name that parse_type() did not know. The default REG_SZ differs from
  // it, so o.type is set whenever the next line reports an error.
  const DWORD type = o.type ? parse_type(*o.type).value_or(0xFFFFFFFFu) : REG_SZ;
  if (type == 0xFFFFFFFFu) return fail("Invalid type \"" + *o.type + "\".");
  // The data is converted before the key is created, so a bad type or bad data leaves the registry
  // unchanged.
  const auto bytes = parse_data(type, o.data.value_or(""), o.separator.value_or("\\0"));
  if (!bytes) return fail("The data \"" + *o.data + "\" is not valid for " + type_name(type) + ".");
  Key key;
  LSTATUS rc = RegCreateKeyExA(o.key.root, o.key.path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                               nullptr, &key.handle, nullptr);
  if (rc != ERROR_SUCCESS) return fail(system_text(rc));
  // Without /v or /ve the command just makes sure that the key exists; /t and /d have been checked
  // but are not stored.
  if (!o.value) return done();
  const std::string& name = *o.value;
  // With no output pointers the query is a plain test for existence, and confirm() runs only when
  // there is something to overwrite.
  if (RegQueryValueExA(key.handle, name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
      !confirm("Value " + (name.empty() ? std::string("(Default)") : name) + " exists, overwrite", o.force))
    return cancelled();
  rc = RegSetValueExA(key.handle, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(bytes->data()),
                      static_cast<DWORD>(bytes->size()));
  return rc == ERROR_SUCCESS ? done() : fail(system_text(rc));
}

// Deletes depth first, because RegDeleteKeyA refuses a key that still has subkeys. The inner block
// closes this key's own handle before the key is deleted. A failure stops the walk, and subkeys
// already deleted stay deleted.
LSTATUS delete_tree(HKEY parent, const std::string& name) {
  {
    Key key;
    LSTATUS rc = RegOpenKeyExA(parent, name.c_str(), 0, KEY_ALL_ACCESS, &key.handle);
    if (rc != ERROR_SUCCESS) return rc;
    char child[256];
    // Index 0 is read each time because deleting a child moves the next one into its place;
    // counting up would skip every second child.
    while ((rc = RegEnumKeyA(key.handle, 0, child, sizeof child)) == ERROR_SUCCESS)
      if ((rc = delete_tree(key.handle, child)) != ERROR_SUCCESS) return rc;
    if (rc != ERROR_NO_MORE_ITEMS) return rc;
  }
  return RegDeleteKeyA(parent, name.c_str());
}

int delete_command(const Options& o) {
  // With no value switch and an empty path the command would delete a whole root key, so it is
  // refused before anything is opened. /v, /ve and /va still work on a root.
  if (!o.value && !o.all_values && o.key.path.empty()) return fail(system_text(ERROR_ACCESS_DENIED));
  Key key;
  LSTATUS rc = RegOpenKeyExA(o.key.root, o.key.path.c_str(), 0, KEY_ALL_ACCESS, &key.handle);
  if (rc != ERROR_SUCCESS) return fail(system_text(rc));
  if (o.value) {
    const std::string shown = o.value->empty() ? "(Default)" : *o.value;
    // Checked before asking, so nobody is asked to confirm deleting a value that isn't there.
    if (RegQueryValueExA(key.handle, o.value->c_str(), nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      return fail(NOT_FOUND);
    if (!confirm("Delete the registry value " + shown, o.force)) return cancelled();
    rc = RegDeleteValueA(key.handle, o.value->c_str());
  } else if (o.all_values) {
    if (!confirm("Delete all values under the registry key " + o.key.full(), o.force)) return cancelled();
    Value v;
    // Reads index 0 until nothing is left, as in delete_tree(); running out of items is the
    // expected end and is turned into success below.
    while ((rc = value_at(key.handle, 0, v)) == ERROR_SUCCESS)
      if ((rc = RegDeleteValueA(key.handle, v.name.c_str())) != ERROR_SUCCESS) break;
    if (rc == ERROR_NO_MORE_ITEMS) rc = ERROR_SUCCESS;
  } else {
    if (!confirm("Permanently delete the registry key " + o.key.full(), o.force)) return cancelled();
    rc = delete_tree(o.key.root, o.key.path);
  }
  return rc == ERROR_SUCCESS ? done() : fail(system_text(rc));
}

// The machine root is the stand-in layer's alone: on Windows the registry is
// the machine's own and no other root can be taken.
bool use_root(const std::string& root) {
#ifdef _WIN32
  (void)root;
  // main() reports this as a root that can't be used, so a command given --root fails on Windows.
  return false;
#else
  return win32_set_root(root);
#endif
}

// Whether the root the command names may have a hive: a query only reads,
// and a root without one holds no key and is left as it is.
bool hive_present(const std::optional<std::string>& root) {
#ifdef _WIN32
  (void)root;
  return true;
#else
  return !win32_root_lacks_hive(root.value_or(std::string()));
#endif
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  std::optional<std::string> root;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // --root may stand anywhere, and the last one given wins. Without a directory after it, it
    // stays in args and is refused later as a key name or switch.
    if (a == "--root" && i + 1 < argc) root = argv[++i];
    else if (a.starts_with("--root=")) root = a.substr(7);
    else args.push_back(a);
  }
  if (args.size() == 1 && (args[0] == "/?" || args[0] == "-?" || args[0] == "--help")) {
    std::cout << USAGE;
    return 0;
  }
  if (args.size() < 2) return syntax_error();
  Options o;
  // Upper-cased here because parse_switches() and the tests below compare the verb exactly;
  // "query" works like "QUERY".
  for (char c : args[0]) o.verb += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto key = parse_key(args[1]);
  if (!key) return fail("Invalid key name.\nType \"zelreg /?\" for usage.");
  o.key = *key;
  if ((o.verb != "QUERY" && o.verb != "ADD" && o.verb != "DELETE") || !parse_switches(args, o)) return syntax_error();
  // Has to come before use_root(), so that a query on a root without a hive ends here without
  // taking that root.
  if (o.verb == "QUERY" && !hive_present(root)) return fail(NOT_FOUND);
  if (root && !use_root(*root)) return fail("Cannot use \"" + *root + "\" as the machine root.");
  if (o.verb == "QUERY") return query_command(o);
  if (o.verb == "ADD") return add_command(o);
  return delete_command(o);
}
