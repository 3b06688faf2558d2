// Transactions of the registry, the one resource manager of this machine:
// the calls through keys opened in a transaction take effect together when it
// is committed, or not at all. Closing its last handle (and every key opened
// in it) without a commit rolls it back, as does the death of the process.
#pragma once
#include "win32/errors.h"
#include "win32/types.h"

extern "C" {

// A new transaction, or INVALID_HANDLE_VALUE (last error set). Timeout is in
// milliseconds (0: none); a transaction not committed by then is rolled back.
// The UOW, options, isolation and description are accepted and unused.
HANDLE CreateTransaction(LPSECURITY_ATTRIBUTES lpTransactionAttributes, LPGUID UOW, DWORD CreateOptions,
                         DWORD IsolationLevel, DWORD IsolationFlags, DWORD Timeout, LPWSTR Description);

// FALSE with the last error set: ERROR_INVALID_HANDLE, or
// ERROR_TRANSACTION_NOT_ACTIVE once committed, rolled back or timed out. A
// commit that fails applies nothing.
BOOL CommitTransaction(HANDLE TransactionHandle);
BOOL RollbackTransaction(HANDLE TransactionHandle);
}
