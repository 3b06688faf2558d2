// Registry keys held in objects that close them, and the names of the
// configuration store the editor works on.
#pragma once
#include <string>

#include "win32/registry.h"

inline constexpr char kStoreRoot[] = "SYSTEM\\CurrentControlSet\\Services\\ZELDAQ";

// "Device%03d" of the number: the name of its entry under the store root.
std::string DeviceEntryName(int number);

class RegKey {
 public:
  RegKey() = default;
  virtual ~RegKey();
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  LSTATUS Open(HKEY parent, const char* sub_key, REGSAM access);
  // Creates the key (non-volatile, full access) or opens it when it exists.
  LSTATUS Create(HKEY parent, const char* sub_key);
  HKEY Get() const { return key_; }

 private:
  void Close();
  HKEY key_ = nullptr;
};
