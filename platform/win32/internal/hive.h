// The hive's storage: one SQLite connection per process and root, and the
// transaction every registry call runs in; a registry transaction has a
// connection of its own.
#pragma once
#include <sqlite3.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "handles.h"
#include "win32/types.h"

namespace win32_internal {

// A connection to the hive of the current root, opened on first use. A child
// of fork() must not use its parent's connection, so the owner's pid is kept
// and a child opens its own.
struct Connection {
  std::mutex mutex;
  sqlite3* db = nullptr;
  pid_t pid = 0;
  unsigned epoch = 0;
  bool read_only = false;  // opened for reading on a full disk
  std::unordered_map<const char*, sqlite3_stmt*> statements;

  void close();
  // The statement of `sql`, a string literal (the cache is keyed by its
  // address), prepared on first use; null when it could not be.
  sqlite3_stmt* statement(const char* sql);
  // Runs a statement that returns no rows, such as a transaction's begin or
  // end, without parsing it again: SQLITE_OK or the error.
  int run(const char* sql);
};

// What CreateTransaction hands out: registry calls through keys opened in it
// see its changes, which others see only once it is committed, all at once.
// From its first call to its end it holds the hive's write lock, so writers
// elsewhere (this process's plain calls included) wait for it. Whatever is not
// committed when the last reference goes is rolled back, as it is when the
// process dies. Its connection is one the process kept from an ended
// transaction when there is one: opening a connection (the file, its pragmas,
// the schema read, the statements prepared) costs more than most transactions.
class RegistryTransaction : public KernelObject {
 public:
  explicit RegistryTransaction(DWORD timeout_ms);  // 0: no timeout
  ~RegistryTransaction() override;

  LSTATUS commit();
  LSTATUS rollback();

 private:
  friend class HiveTransaction;
  enum class State { active, ended };
  // With the connection's mutex held.
  LSTATUS enter();
  LSTATUS end(bool keep);

  std::unique_ptr<Connection> connection_;
  std::chrono::steady_clock::time_point deadline_;
  State state_ = State::active;
  bool begun_ = false;
};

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
// SQLite transaction (within `transaction`, one savepoint of it), rolled back
// unless commit() succeeded.
class HiveTransaction {
 public:
  explicit HiveTransaction(bool write, RegistryTransaction* transaction = nullptr);
  ~HiveTransaction();
  HiveTransaction(const HiveTransaction&) = delete;
  HiveTransaction& operator=(const HiveTransaction&) = delete;

  // ERROR_SUCCESS when the hive is open and the transaction began.
  LSTATUS status() const { return status_; }
  // `sql` must be a string literal: the cache is keyed by its address.
  Statement prepare(const char* sql);
  LSTATUS commit();
  // The error for a failed step, recorded so the call fails as a whole.
  static LSTATUS failed(int sqlite_code);

 private:
  Connection& connection_;
  std::unique_lock<std::mutex> lock_;
  LSTATUS status_;
  bool open_ = false;
  bool nested_ = false;
};

// Folds the log of the process's connection back into the hive file.
LSTATUS flush_hive();

// Predefined root keys' ids in the hive.
inline constexpr std::int64_t HIVE_ROOT_CLASSES = 1;
inline constexpr std::int64_t HIVE_ROOT_CURRENT_USER = 2;
inline constexpr std::int64_t HIVE_ROOT_LOCAL_MACHINE = 3;

}  // namespace win32_internal
