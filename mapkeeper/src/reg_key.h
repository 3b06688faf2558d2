// Registry keys held in objects that close them.
#pragma once
#include "win32/registry.h"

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
