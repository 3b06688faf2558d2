// The editor's connection to a configuration database, the holder of one
// whole-table answer, and the scope of one command's database work.
#pragma once
#include "win32/sync.h"
#include "xbuffer.h"

struct sqlite3;
struct sqlite3_stmt;
class TableResult;

class SQLiteWrapper {
 public:
  SQLiteWrapper();
  virtual ~SQLiteWrapper();
  SQLiteWrapper(const SQLiteWrapper&) = delete;
  SQLiteWrapper& operator=(const SQLiteWrapper&) = delete;

  // The process's connection to the configuration database. While it is not
  // open, every call looks the database up again and opens it when it exists.
  static SQLiteWrapper& Instance();

  // Opens the file (a Windows or host path; SQLite creates a missing file).
  // True when SQLite handed back a connection, whatever it said about it.
  bool Open(const char* path);
  bool IsOpen() const { return db_ != nullptr; }

  // Each formats the SQL first and answers SQLite's result code, or
  // SQLITE_NOMEM when the text could not be formatted.
  int Exec(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Keeps the compiled statement in the wrapper (see Statement()), replacing
  // the one before.
  int Prepare(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int GetTable(TableResult& result, const char* format, ...) __attribute__((format(printf, 3, 4)));

  sqlite3_stmt* Statement() const { return statement_; }
  void Finalize();
  // SQLite's text for the last failure on this connection.
  const char* ErrorText() const;

 private:
  friend class WrapperLock;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  XBuffer sql_;
  CRITICAL_SECTION lock_;
};

// One sqlite3_get_table answer. Row 0 holds the column names; data rows are
// 1 to Rows(). NULL cells read as empty text.
class TableResult {
 public:
  explicit TableResult(SQLiteWrapper& wrapper) : wrapper_(wrapper) {}
  ~TableResult();
  TableResult(const TableResult&) = delete;
  TableResult& operator=(const TableResult&) = delete;

  int Rows() const { return rows_; }
  int Columns() const { return columns_; }
  const char* ColumnName(int column) const { return Cell(0, column); }
  const char* Cell(int row, int column) const;

 private:
  friend class SQLiteWrapper;
  void Take(char** table, int rows, int columns);

  SQLiteWrapper& wrapper_;
  char** table_ = nullptr;
  int rows_ = 0;
  int columns_ = 0;
};

// Holds the wrapper's lock for one command's database work and leaves no
// statement behind when it ends.
class WrapperLock {
 public:
  explicit WrapperLock(SQLiteWrapper& wrapper);
  ~WrapperLock();
  WrapperLock(const WrapperLock&) = delete;
  WrapperLock& operator=(const WrapperLock&) = delete;

 private:
  SQLiteWrapper& wrapper_;
};
