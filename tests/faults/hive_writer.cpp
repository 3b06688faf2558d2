// A process that writes the registry hive until it is killed: whole values of
// one repeated byte, and subkeys made and deleted, so that a check after the
// kill can tell a whole value from a half-written one.
//   fault_hive_writer ROOT
#include <string>
#include <vector>

#include "win32/machine.h"
#include "win32/registry.h"

// Every value is this long and all one byte.
constexpr DWORD kValueBytes = 4096;

int main(int argc, char** argv) {
  if (argc != 2 || !win32_set_root(argv[1])) return 2;
  HKEY key = nullptr;
  if (RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Faults", &key) != ERROR_SUCCESS) return 1;
  for (unsigned round = 0;; ++round) {
    const std::vector<BYTE> data(kValueBytes, static_cast<BYTE>(round));
    const std::string name = "V" + std::to_string(round % 4);
    RegSetValueExA(key, name.c_str(), 0, REG_BINARY, data.data(), kValueBytes);
    HKEY sub = nullptr;
    const std::string subkey = "K" + std::to_string(round % 8);
    RegDeleteKeyA(key, subkey.c_str());
    if (RegCreateKeyA(key, subkey.c_str(), &sub) == ERROR_SUCCESS) {
      RegSetValueExA(sub, "Data", 0, REG_BINARY, data.data(), kValueBytes);
      RegCloseKey(sub);
    }
  }
}
