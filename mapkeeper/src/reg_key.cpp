/*
 * Opens and creates registry keys, inside a transaction when a handle is passed, and closes what
 * it holds on destruction. A transaction has to be created before the keys that join it, and their
 * changes take effect only with Commit.
 */
#include "reg_key.h"

#include "win32/sync.h"
#include "win32/transaction.h"

RegKey::~RegKey() { Close(); }

void RegKey::Close() {
  if (key_ != nullptr) RegCloseKey(key_);
  key_ = nullptr;
}

LSTATUS RegKey::Open(HKEY parent, const char* sub_key, REGSAM access, HANDLE transaction) {
  // Releases the key from an earlier call, so one object can be reused without leaking its handle.
  Close();
  if (transaction != nullptr) return RegOpenKeyTransactedA(parent, sub_key, 0, access, &key_, transaction, nullptr);
  return RegOpenKeyExA(parent, sub_key, 0, access, &key_);
}

LSTATUS RegKey::Create(HKEY parent, const char* sub_key, HANDLE transaction) {
  Close();
  if (transaction != nullptr)
    return RegCreateKeyTransactedA(parent, sub_key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key_,
                                   nullptr, transaction, nullptr);
  return RegCreateKeyExA(parent, sub_key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
}

RegTransaction::RegTransaction() : handle_(CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr)) {
  // CreateTransaction reports failure with this value; as null, one test serves Get, Commit and
  // the destructor.
  if (handle_ == INVALID_HANDLE_VALUE) handle_ = nullptr;
}

RegTransaction::~RegTransaction() {
  if (handle_ != nullptr) CloseHandle(handle_);
}

DWORD RegTransaction::Commit() {
  if (handle_ == nullptr) return ERROR_INVALID_HANDLE;
  return CommitTransaction(handle_) ? ERROR_SUCCESS : GetLastError();
}
