// Registry keys and transactions held in objects that close them.
#pragma once
#include "win32/registry.h"

class RegKey {
 public:
  RegKey() = default;
  virtual ~RegKey();
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  // Within `transaction` when one is given.
  LSTATUS Open(HKEY parent, const char* sub_key, REGSAM access, HANDLE transaction = nullptr);
  // Creates the key (non-volatile, full access) or opens it when it exists.
  LSTATUS Create(HKEY parent, const char* sub_key, HANDLE transaction = nullptr);
  HKEY Get() const { return key_; }

 private:
  void Close();
  HKEY key_ = nullptr;
};

// A registry transaction, rolled back unless committed.
class RegTransaction {
 public:
  RegTransaction();
  ~RegTransaction();
  RegTransaction(const RegTransaction&) = delete;
  RegTransaction& operator=(const RegTransaction&) = delete;

  // Null when none could be created (the last error says why).
  HANDLE Get() const { return handle_; }
  // ERROR_SUCCESS, or why nothing of the transaction was applied.
  DWORD Commit();

 private:
  HANDLE handle_;
};
