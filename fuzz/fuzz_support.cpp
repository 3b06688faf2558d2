/*
 * Sets up the process's machine root on first use; g_root stays empty until the directory exists
 * and has been accepted.
 */
#include "fuzz_support.h"

#include <cstdlib>
#include <filesystem>

#include "win32/machine.h"

namespace fuzz {

namespace {
std::string g_root;
void remove_root() {
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}
}  // namespace

const std::string& machine_root() {
  if (g_root.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelfuzz-XXXXXX").string();
    // mkdtemp fills in the X's in place, so pattern now holds the real path.
    if (mkdtemp(pattern.data()) == nullptr || !win32_set_root(pattern)) std::abort();
    g_root = pattern;
    setenv("ZELDAQ_ROOT", g_root.c_str(), 1);
    std::atexit(remove_root);
  }
  return g_root;
}

}  // namespace fuzz
