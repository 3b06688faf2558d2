#include "hive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <string>
#include <vector>

#include "internal.h"
#include "win32/errors.h"
#include "win32/machine.h"

namespace win32_internal {
namespace {

// Long enough for any other process's registry call to finish; a call that
// still finds the hive locked after it fails instead of hanging.
constexpr int BUSY_TIMEOUT_MS = 10000;

constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER NOT NULL,
  name BLOB NOT NULL,
  name_ci BLOB NOT NULL,
  written INTEGER NOT NULL DEFAULT 0,
  children_gen INTEGER NOT NULL DEFAULT 0,
  values_gen INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX IF NOT EXISTS keys_by_name ON keys(parent, name_ci);
CREATE TABLE IF NOT EXISTS vals(
  key INTEGER NOT NULL,
  name_ci BLOB NOT NULL,
  name BLOB NOT NULL,
  seq INTEGER NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(key, name_ci)) WITHOUT ROWID;
CREATE UNIQUE INDEX IF NOT EXISTS vals_by_seq ON vals(key, seq);
INSERT OR IGNORE INTO keys(id, parent, name, name_ci) VALUES
  (1, 0, CAST('HKEY_CLASSES_ROOT' AS BLOB), CAST('HKEY_CLASSES_ROOT' AS BLOB)),
  (2, 0, CAST('HKEY_CURRENT_USER' AS BLOB), CAST('HKEY_CURRENT_USER' AS BLOB)),
  (3, 0, CAST('HKEY_LOCAL_MACHINE' AS BLOB), CAST('HKEY_LOCAL_MACHINE' AS BLOB));
)sql";

// Fails while the hive has no schema; the schema is written in one transaction,
// so one of its tables tells of all of it.
constexpr const char* SCHEMA_READY = "SELECT 1 FROM vals LIMIT 0";

Connection& hive() {
  static Connection h;
  return h;
}

LSTATUS error_from_sqlite(int code) {
  switch (code & 0xFF) {
    case SQLITE_OK: case SQLITE_ROW: case SQLITE_DONE: return ERROR_SUCCESS;
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_BUSY: case SQLITE_LOCKED: return ERROR_BUSY;
    case SQLITE_CORRUPT: case SQLITE_NOTADB: case SQLITE_SCHEMA: return ERROR_BADDB;
    case SQLITE_CANTOPEN: return ERROR_CANTOPEN;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_READONLY: case SQLITE_PERM: return ERROR_ACCESS_DENIED;
    default: return ERROR_REGISTRY_IO_FAILED;
  }
}

// The hive's files are their owner's alone, whatever the creator's umask:
// members configure devices through zeldaqd, and a member who could read them
// could hold the log's locks and stall every writer. Only their owner can say so.
void keep_private(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    struct stat st{};
    if (lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & 07777) != PRIVATE_FILE_MODE)
      chmod(file.c_str(), PRIVATE_FILE_MODE);
  }
}

// The hive as a URI that reads it as it stands, needing no file beside it.
std::string unchanging(const std::string& path) {
  std::string uri = "file:";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      uri += escaped;
    } else {
      uri += c;
    }
  }
  return uri + "?mode=ro&immutable=1";
}

// A read-only connection reads the hive as it stands: it needs neither the
// schema written nor the shared memory a writer keeps beside the hive. A
// failure for want of disk space is SQLITE_FULL, whatever step it came from.
int open_connection(const std::string& path, bool read_only, sqlite3** out) {
  sqlite3* db = nullptr;
  std::string why;
  if (!win32_trusted_database(path, why)) return SQLITE_CANTOPEN;
  const int flags = (read_only ? SQLITE_OPEN_READONLY | SQLITE_OPEN_URI : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  int rc = sqlite3_open_v2(read_only ? unchanging(path).c_str() : path.c_str(), &db, flags, nullptr);
  // A writer's write-ahead log and its index stay beside the hive after the
  // last connection, so that a writer who cannot create files in the root
  // still opens it. The log carries the hive file's mode, so that goes first.
  int persist = 1;
  if (rc == SQLITE_OK && !read_only) keep_private(path);
  if (rc == SQLITE_OK && !read_only) rc = sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
  if (rc == SQLITE_OK && !read_only)
    rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK && !read_only) keep_private(path);
  // The schema is written once per hive; later connections only read it, so
  // that opening one never waits for a writer (a registry transaction may hold
  // the write lock for a while).
  const bool ready = rc == SQLITE_OK && sqlite3_exec(db, SCHEMA_READY, nullptr, nullptr, nullptr) == SQLITE_OK;
  if (rc == SQLITE_OK && !ready) rc = read_only ? SQLITE_CANTOPEN : sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK && !ready) {
    rc = sqlite3_exec(db, SCHEMA, nullptr, nullptr, nullptr);
    rc = sqlite3_exec(db, rc == SQLITE_OK ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK ? rc : SQLITE_ERROR;
  }
  if (rc != SQLITE_OK) {
    if (db != nullptr && sqlite3_system_errno(db) == ENOSPC) rc = SQLITE_FULL;
    sqlite3_close_v2(db);
    return rc;
  }
  *out = db;
  return SQLITE_OK;
}

// Whether the hive is there but not the caller's to open (or to make): the
// files are root's and zeldaqd's user's, and a refusal says so rather than
// that the file cannot be opened.
bool refused_to_caller(const std::string& path) {
  if (access(path.c_str(), F_OK) == 0) return access(path.c_str(), R_OK | W_OK) != 0 && errno == EACCES;
  const std::string folder = path.substr(0, path.find_last_of('/'));
  return access(folder.c_str(), W_OK | X_OK) != 0 && errno == EACCES;
}

// The connection for the current root, opened on first use. On a full disk
// a reader still reads, through a read-only connection that the next writer
// replaces (or is told that the disk is full).
LSTATUS connect(Connection& h, bool write) {
  const unsigned epoch = root_epoch();
  if (h.db != nullptr && h.pid != getpid()) {
    h.statements.clear();  // the parent's: abandoned, never finalised here
    h.db = nullptr;
  }
  if (h.db != nullptr && h.epoch == epoch && !(write && h.read_only)) return ERROR_SUCCESS;
  if (h.db != nullptr) h.close();
  const std::string root = win32_root();
  if (root.empty()) return GetLastError();
  const std::string path = root + "/registry.db";
  int rc = open_connection(path, false, &h.db);
  h.read_only = false;
  // With an empty log (or none) beside it the hive file is whole, and on a
  // full disk no writer can add to the log: reading the file as it stands
  // reads what every writer left.
  struct stat log {};
  if (rc == SQLITE_FULL && !write && (stat((path + "-wal").c_str(), &log) != 0 || log.st_size == 0) &&
      open_connection(path, true, &h.db) == SQLITE_OK) {
    rc = SQLITE_OK;
    h.read_only = true;
  }
  if (rc == SQLITE_CANTOPEN && refused_to_caller(path)) return ERROR_ACCESS_DENIED;
  if (rc != SQLITE_OK) return error_from_sqlite(rc);
  h.pid = getpid();
  h.epoch = root_epoch();
  return ERROR_SUCCESS;
}

// Connections of ended registry transactions, each outside any transaction,
// for the next ones to take. A few cover the transactions a process has open
// at once; past that a connection is closed.
constexpr std::size_t IDLE_CONNECTIONS = 4;

struct IdleConnections {
  std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> connections;
};

// Never destroyed, like the process's own connection: a transaction may end
// after static destruction began (a thread still running at exit), and what
// the pool holds closes with the process.
IdleConnections& idle() {
  static auto* pool = new IdleConnections;
  return *pool;
}

std::unique_ptr<Connection> take_idle() {
  IdleConnections& pool = idle();
  std::lock_guard lock(pool.mutex);
  if (pool.connections.empty()) return std::make_unique<Connection>();
  std::unique_ptr<Connection> connection = std::move(pool.connections.back());
  pool.connections.pop_back();
  return connection;
}

// A connection of another process (before a fork) is left alone, as its
// owner's; one still inside a transaction (a rollback that failed) is closed.
void give_back(std::unique_ptr<Connection> connection) {
  if (connection->db == nullptr || connection->pid != getpid()) return;
  if (sqlite3_get_autocommit(connection->db) != 0) {
    IdleConnections& pool = idle();
    std::lock_guard lock(pool.mutex);
    if (pool.connections.size() < IDLE_CONNECTIONS) {
      pool.connections.push_back(std::move(connection));
      return;
    }
  }
  connection->close();
}

constexpr const char* BEGIN_READ = "BEGIN";
constexpr const char* BEGIN_WRITE = "BEGIN IMMEDIATE";
constexpr const char* COMMIT = "COMMIT";
constexpr const char* ROLLBACK = "ROLLBACK";
constexpr const char* CALL_SAVEPOINT = "SAVEPOINT registry_call";
constexpr const char* CALL_RELEASE = "RELEASE registry_call";
constexpr const char* CALL_ROLLBACK = "ROLLBACK TO registry_call";

}  // namespace

void Connection::close() {
  for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
  statements.clear();
  sqlite3_close_v2(db);
  db = nullptr;
}

sqlite3_stmt* Connection::statement(const char* sql) {
  auto it = statements.find(sql);
  if (it != statements.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) return nullptr;
  statements.emplace(sql, stmt);
  return stmt;
}

int Connection::run(const char* sql) {
  sqlite3_stmt* stmt = statement(sql);
  if (stmt == nullptr) return sqlite3_errcode(db) == SQLITE_OK ? SQLITE_ERROR : sqlite3_errcode(db);
  const int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

RegistryTransaction::RegistryTransaction(DWORD timeout_ms)
    : connection_(take_idle()),
      deadline_(timeout_ms == 0 ? std::chrono::steady_clock::time_point::max()
                                : std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms)) {}

RegistryTransaction::~RegistryTransaction() {
  {
    std::lock_guard lock(connection_->mutex);
    end(false);
  }
  give_back(std::move(connection_));
}

// Takes the hive's write lock at the first call, so that nothing another
// process writes can come between the calls of the transaction.
LSTATUS RegistryTransaction::enter() {
  if (state_ == State::active && std::chrono::steady_clock::now() >= deadline_) end(false);
  if (state_ != State::active) return ERROR_TRANSACTION_NOT_ACTIVE;
  if (begun_) {
    // Its connection belongs to another root or to the parent of a fork.
    if (connection_->pid == getpid() && connection_->epoch == root_epoch()) return ERROR_SUCCESS;
    state_ = State::ended;
    return ERROR_TRANSACTION_NOT_ACTIVE;
  }
  if (const LSTATUS rc = connect(*connection_, true); rc != ERROR_SUCCESS) return rc;
  const int rc = connection_->run(BEGIN_WRITE);
  begun_ = rc == SQLITE_OK;
  return error_from_sqlite(rc);
}

LSTATUS RegistryTransaction::commit() {
  std::lock_guard lock(connection_->mutex);
  if (state_ == State::active && std::chrono::steady_clock::now() >= deadline_) end(false);
  if (state_ != State::active) return ERROR_TRANSACTION_NOT_ACTIVE;
  return end(true);
}

LSTATUS RegistryTransaction::rollback() {
  std::lock_guard lock(connection_->mutex);
  if (state_ != State::active) return ERROR_TRANSACTION_NOT_ACTIVE;
  return end(false);
}

// A failed commit leaves nothing applied: SQLite keeps the transaction open
// after a failed COMMIT, so it is rolled back here.
LSTATUS RegistryTransaction::end(bool keep) {
  if (state_ != State::active) return ERROR_SUCCESS;
  state_ = State::ended;
  if (!begun_ || connection_->pid != getpid()) return ERROR_SUCCESS;
  begun_ = false;
  const int rc = keep ? connection_->run(COMMIT) : SQLITE_OK;
  if (!keep || rc != SQLITE_OK) connection_->run(ROLLBACK);
  return rc == SQLITE_OK ? ERROR_SUCCESS : HiveTransaction::failed(rc);
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (stmt_ != nullptr) sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind(int index, std::string_view bytes) {
  // An empty name must still be a blob, not NULL, to match stored names.
  static const char empty = 0;
  if (stmt_ != nullptr)
    sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &empty : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  return *this;
}

int Statement::step() { return stmt_ == nullptr ? SQLITE_ERROR : sqlite3_step(stmt_); }

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string_view Statement::bytes(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  return data == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

HiveTransaction::HiveTransaction(bool write, RegistryTransaction* transaction)
    : connection_(transaction != nullptr ? *transaction->connection_ : hive()), lock_(connection_.mutex) {
  status_ = transaction != nullptr ? transaction->enter() : connect(connection_, write);
  if (status_ != ERROR_SUCCESS) return;
  // Within a registry transaction each call is a savepoint, so that a call
  // that fails half-way still leaves nothing of itself behind.
  nested_ = transaction != nullptr;
  const int rc = connection_.run(nested_ ? CALL_SAVEPOINT : write ? BEGIN_WRITE : BEGIN_READ);
  status_ = error_from_sqlite(rc);
  open_ = rc == SQLITE_OK;
}

HiveTransaction::~HiveTransaction() {
  if (!open_) return;
  if (nested_ && connection_.run(CALL_ROLLBACK) == SQLITE_OK) connection_.run(CALL_RELEASE);
  if (!nested_) connection_.run(ROLLBACK);
}

Statement HiveTransaction::prepare(const char* sql) { return Statement(connection_.statement(sql)); }

LSTATUS HiveTransaction::commit() {
  if (!open_) return status_;
  const int rc = connection_.run(nested_ ? CALL_RELEASE : COMMIT);
  if (rc == SQLITE_OK) open_ = false;
  return error_from_sqlite(rc);
}

// TRUNCATE: the log is emptied too, so that a stopped writer leaves the hive
// whole in its file. A reader or a transaction of another process holding
// the log only makes this a partial checkpoint, which is still an answer.
LSTATUS flush_hive() {
  Connection& h = hive();
  std::lock_guard lock(h.mutex);
  if (const LSTATUS e = connect(h, true); e != ERROR_SUCCESS) return e;
  const int rc = sqlite3_wal_checkpoint_v2(h.db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  return rc == SQLITE_BUSY ? ERROR_SUCCESS : error_from_sqlite(rc);
}

LSTATUS HiveTransaction::failed(int sqlite_code) {
  const LSTATUS error = error_from_sqlite(sqlite_code);
  return error == ERROR_SUCCESS ? ERROR_REGISTRY_IO_FAILED : error;
}

}  // namespace win32_internal
