// Registry transactions as handles. The hive does the work (hive.cpp); a
// transaction closes with CloseHandle like any kernel object.
#include "win32/transaction.h"

#include <memory>

#include "handles.h"
#include "hive.h"
#include "internal.h"

using namespace win32_internal;

namespace {

BOOL report(LSTATUS status) { return status == ERROR_SUCCESS ? TRUE : fail(status, FALSE); }

}  // namespace

HANDLE CreateTransaction(LPSECURITY_ATTRIBUTES, LPGUID, DWORD, DWORD, DWORD, DWORD Timeout, LPWSTR) {
  return insert_handle(std::make_shared<RegistryTransaction>(Timeout));
}

BOOL CommitTransaction(HANDLE TransactionHandle) {
  const auto transaction = find_handle_as<RegistryTransaction>(TransactionHandle);
  return transaction ? report(transaction->commit()) : fail(ERROR_INVALID_HANDLE, FALSE);
}

BOOL RollbackTransaction(HANDLE TransactionHandle) {
  const auto transaction = find_handle_as<RegistryTransaction>(TransactionHandle);
  return transaction ? report(transaction->rollback()) : fail(ERROR_INVALID_HANDLE, FALSE);
}
