// zeldaq devices and zeldaq configure.
#include <cstdio>
#include <vector>

#include "commands.h"
#include "common/models.h"
#include "configdb.h"
#include "host/control.h"
#include "host/names.h"
#include "store.h"
#include "store/store.h"

namespace {

// An id missing from the table is shown in hexadecimal, so an unknown module still gets a line.
std::string model_name(std::uint16_t id_product) {
  for (const ModelInfo& m : model_table())
    if (m.id_product == id_product) return m.name;
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", id_product);
  return text;
}

// The configured rows (none without a database); false with the reason when it cannot be read.
bool configured_rows(configdb::Database* database, std::vector<configdb::Row>& rows, std::string& why) {
  // Clearing first means a null database yields an empty list and success; the null test must stay
  // ahead of the call to rows().
  rows.clear();
  if (!database || database->rows(rows) == configdb::Result::Ok) return true;
  why = database->error();
  return false;
}

// The result points into `rows` and is invalid once that vector grows. Paths are compared without
// regard to case.
const configdb::Row* row_of(const std::vector<configdb::Row>& rows, const std::string& path) {
  for (const auto& row : rows)
    if (names::iequals(row.device_path, path)) return &row;
  return nullptr;
}

// A null row gives "-"; number 7 gives "007".
std::string device_text(const configdb::Row* row) {
  char text[24] = "-";
  if (row) std::snprintf(text, sizeof text, "%03lld", static_cast<long long>(row->number));
  return text;
}

}  // namespace

// Matches modules and rows in both directions: the first table looks up each module's row by
// interface path, the second looks for a module behind each row. A row whose module is unplugged
// therefore still appears, with "no" under ATTACHED.
int run_devices(const std::string& root) {
  std::vector<wire::ModuleEntry> modules;
  std::string why;
  if (!control::list(root, modules, why)) return fail("devices", why);
  // A null database is no error here: configured_rows turns it into no rows, and the modules are
  // still printed.
  auto database = configdb::Database::open(false, why);
  std::vector<configdb::Row> rows;
  if (!configured_rows(database.get(), rows, why)) return fail("devices", why);
  std::printf("Attached modules:\n");
  std::printf("  %-12s %-9s %-7s %-6s %s\n", "SERIAL", "MODEL", "HANDLES", "DEVICE", "INTERFACE");
  for (const auto& m : modules) {
    const std::string path = wire::get_text(m.interface_path);
    // A module without a running driver has no interface yet.
    std::printf("  %-12s %-9s %-7u %-6s %s\n", wire::get_text(m.serial).c_str(), model_name(m.id_product).c_str(),
                m.open_handles, path.empty() ? "-" : device_text(row_of(rows, path)).c_str(),
                path.empty() ? "(no driver running)" : path.c_str());
  }
  std::printf("Configured devices:\n");
  std::printf("  %-6s %-7s %-6s %-8s %s\n", "DEVICE", "PRODUCT", "ACTIVE", "ATTACHED", "DESCRIPTION");
  for (const auto& row : rows) {
    bool attached = false;
    for (const auto& m : modules) attached = attached || names::iequals(wire::get_text(m.interface_path), row.device_path);
    std::printf("  %-6s 0x%-5X %-6lld %-8s %s\n", device_text(&row).c_str(), row.product_id,
                static_cast<long long>(row.active), attached ? "yes" : "no", row.description.c_str());
  }
  return 0;
}

// Gives each attached module that has an interface path and no row a device number, a store entry
// and a database row. A failure stops the loop, but modules configured before it stay configured.
int run_configure(const std::string& root) {
  std::vector<wire::ModuleEntry> modules;
  std::string why;
  if (!control::list(root, modules, why)) return fail("configure", why);
  auto database = configdb::Database::open(true, why);
  if (!database) return fail("configure", why);
  std::vector<configdb::Row> rows;
  if (!configured_rows(database.get(), rows, why)) return fail("configure", why);
  // Numbers found in either the store or the database count as taken, so an entry present in only
  // one of them is not overwritten.
  std::set<std::int64_t> used = store_entry_numbers();
  for (const auto& row : rows) used.insert(row.number);
  int configured = 0;
  for (const auto& m : modules) {
    const std::string path = wire::get_text(m.interface_path);
    if (path.empty() || row_of(rows, path)) continue;  // no driver runs on it yet, or configured
    // The search takes the lowest free number: with 0, 1 and 3 used, the module gets 2.
    std::int64_t number = 0;
    while (used.count(number)) ++number;
    const ModelInfo& model = model_for_id_product(m.id_product);
    const configdb::Row row{number, model.name, "zel7200dio", model.product_id, path, 1};
    // The store entry comes first, so a failure here leaves no row behind. If the insert then
    // fails, the entry is deleted again to keep the two in step.
    if (!create_store_entry(number, model.product_id, why)) return fail("configure", why);
    if (database->insert(row) != configdb::Result::Ok) {
      why = database->error();
      delete_store_entry(number);
      return fail("configure", "device_map: " + why);
    }
    // Both collections must follow the insert, or the next module in this loop would be given the
    // same number.
    used.insert(number);
    rows.push_back(row);
    ++configured;
    std::printf("%s: %s %s\n", store_entry_name(static_cast<int>(number)).c_str(), model.name,
                wire::get_text(m.serial).c_str());
  }
  if (configured == 0) std::printf("Every attached module is configured.\n");
  return 0;
}
