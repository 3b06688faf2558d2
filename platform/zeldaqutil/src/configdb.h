// The framework's configuration database as this package's user-mode tools
// reach it (where it is and its table: "store/store.h").
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace configdb {

inline constexpr char DEFAULT_ROOT_PATH[] = "C:\\ProgramData";

struct Row {
  std::int64_t number = 0;
  std::string description;
  std::string driver_name;
  std::uint32_t product_id = 0;
  std::string device_path;
  std::int64_t active = 0;
};

enum class Result { Ok, NotFound, Failed };

class Database {
 public:
  // Opens the database that RootPath names. Without `create` the file must
  // exist; with it, a missing RootPath is set to C:\ProgramData and the folders,
  // the file and the table are made. Null with the reason when that fails.
  static std::unique_ptr<Database> open(bool create, std::string& why);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Result row(std::int64_t number, Row& row);
  Result rows(std::vector<Row>& rows);
  Result insert(const Row& row);
  // NotFound when no row has the number.
  Result set_description(std::int64_t number, const std::string& text);
  std::string error() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace configdb
