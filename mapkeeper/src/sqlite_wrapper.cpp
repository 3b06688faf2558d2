/*
 * Runs printf-formatted SQL over one SQLite connection and keeps at most one compiled statement
 * for the caller to step. Exec and Prepare format into the same member buffer, so users of the
 * shared instance take a WrapperLock first. Whole-table answers go into a TableResult, which owns
 * SQLite's array and frees it.
 */
#include "sqlite_wrapper.h"

#include <sqlite3.h>

#include <string>

#include "database_path.h"
#include "store/store.h"
#ifndef _WIN32
#include "win32/files.h"
#include "win32/machine.h"
#endif

namespace {

// A database that a link or another user's file stands in for is not opened:
// root's editor would create or write whatever it names.
bool Trusted(const char* path) {
#ifdef _WIN32
  (void)path;
  return true;
#else
  std::string host, why;
  return win32_to_host_path(path, host) && win32_trusted_database(host, why);
#endif
}

}  // namespace

SQLiteWrapper::SQLiteWrapper() { InitializeCriticalSection(&lock_); }

SQLiteWrapper::~SQLiteWrapper() {
  // The statement goes first: sqlite3_close refuses with SQLITE_BUSY while one is still
  // unfinalized.
  Finalize();
  sqlite3_close(db_);
  DeleteCriticalSection(&lock_);
}

SQLiteWrapper& SQLiteWrapper::Instance() {
  static SQLiteWrapper shared;
  if (!shared.IsOpen())
    if (const char* path = ResolveDatabasePath()) shared.Open(path);
  return shared;
}

bool SQLiteWrapper::Open(const char* path) {
  if (!Trusted(path)) return false;
  // A failed open still hands out a handle, which must not pass for an open database.
  if (sqlite3_open_v2(path, &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
  // Another program may hold the database for a moment: wait for it, within bounds.
  if (IsOpen()) sqlite3_busy_timeout(db_, CONFIG_DB_BUSY_TIMEOUT_MS);
  return IsOpen();
}

int SQLiteWrapper::Exec(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool formatted = sql_.FormatV(format, args);
  va_end(args);
  if (!formatted) return SQLITE_NOMEM;
  return sqlite3_exec(db_, sql_.Text(), nullptr, nullptr, nullptr);
}

int SQLiteWrapper::Prepare(const char* format, ...) {
  // Done before formatting, so a failed Prepare cannot leave the previous statement to be stepped
  // by mistake.
  Finalize();
  va_list args;
  va_start(args, format);
  const bool formatted = sql_.FormatV(format, args);
  va_end(args);
  if (!formatted) return SQLITE_NOMEM;
  const std::string_view text(sql_.Text());
  return sqlite3_prepare_v2(db_, text.data(), static_cast<int>(text.size()), &statement_, nullptr);
}

int SQLiteWrapper::GetTable(TableResult& result, const char* format, ...) {
  // Emptied up front, so a formatting failure leaves no rows of an earlier query behind.
  result.Take(nullptr, 0, 0);
  XBuffer sql;
  va_list args;
  va_start(args, format);
  const bool formatted = sql.FormatV(format, args);
  va_end(args);
  if (!formatted) return SQLITE_NOMEM;
  char** table = nullptr;
  int rows = 0;
  int columns = 0;
  const int rc = sqlite3_get_table(db_, sql.Text(), &table, &rows, &columns, nullptr);
  result.Take(table, rc == SQLITE_OK ? rows : 0, rc == SQLITE_OK ? columns : 0);
  return rc;
}

void SQLiteWrapper::Finalize() {
  sqlite3_finalize(statement_);
  // Finalizing null does nothing, so repeated calls are harmless.
  statement_ = nullptr;
}

const char* SQLiteWrapper::ErrorText() const { return sqlite3_errmsg(db_); }

TableResult::~TableResult() { sqlite3_free_table(table_); }

void TableResult::Take(char** table, int rows, int columns) {
  sqlite3_free_table(table_);
  table_ = table;
  rows_ = rows;
  columns_ = columns;
}

const char* TableResult::Cell(int row, int column) const {
  // Row may equal rows_ because the header row is not counted: with 2 rows and 3 columns, Cell(2,
  // 1) reads index 7 of 9.
  if (table_ == nullptr || row < 0 || row > rows_ || column < 0 || column >= columns_) return "";
  const char* cell = table_[row * columns_ + column];
  return cell != nullptr ? cell : "";
}

WrapperLock::WrapperLock(SQLiteWrapper& wrapper) : wrapper_(wrapper) { EnterCriticalSection(&wrapper_.lock_); }

WrapperLock::~WrapperLock() {
  // Runs while the lock is still held, so it cannot drop the next holder's statement.
  // RemoveDevicesByKernelKey nests a second scope through RemoveDeviceByNumber; the inner one's
  // end also finalizes any statement of the outer.
  wrapper_.Finalize();
  LeaveCriticalSection(&wrapper_.lock_);
}
