// The hive's storage: one SQLite connection per process and root, and the
// transaction every registry call runs in.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string_view>

#include "win32/types.h"

namespace win32_internal {

// One prepared statement of the connection's cache, reset when it goes.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view bytes);  // as a blob
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  std::int64_t integer(int column) const;
  std::string_view bytes(int column) const;

 private:
  sqlite3_stmt* stmt_;
};

// The scope of one registry call: holds the process's hive lock and one
// SQLite transaction, rolled back unless commit() succeeded.
class HiveTransaction {
 public:
  explicit HiveTransaction(bool write);
  ~HiveTransaction();
  HiveTransaction(const HiveTransaction&) = delete;
  HiveTransaction& operator=(const HiveTransaction&) = delete;

  // ERROR_SUCCESS when the hive is open and the transaction began.
  LSTATUS status() const { return status_; }
  // `sql` must be a string literal: the cache is keyed by its address.
  Statement prepare(const char* sql);
  LSTATUS commit();
  // The error for a failed step, recorded so the call fails as a whole.
  LSTATUS failed(int sqlite_code);

 private:
  std::unique_lock<std::mutex> lock_;
  sqlite3* db_ = nullptr;
  LSTATUS status_;
  bool open_ = false;
};

// Predefined root keys' ids in the hive.
inline constexpr std::int64_t HIVE_ROOT_CLASSES = 1;
inline constexpr std::int64_t HIVE_ROOT_CURRENT_USER = 2;
inline constexpr std::int64_t HIVE_ROOT_LOCAL_MACHINE = 3;

}  // namespace win32_internal
