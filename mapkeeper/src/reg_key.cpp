#include "reg_key.h"

RegKey::~RegKey() { Close(); }

void RegKey::Close() {
  if (key_ != nullptr) RegCloseKey(key_);
  key_ = nullptr;
}

LSTATUS RegKey::Open(HKEY parent, const char* sub_key, REGSAM access) {
  Close();
  return RegOpenKeyExA(parent, sub_key, 0, access, &key_);
}

LSTATUS RegKey::Create(HKEY parent, const char* sub_key) {
  Close();
  return RegCreateKeyExA(parent, sub_key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
}
