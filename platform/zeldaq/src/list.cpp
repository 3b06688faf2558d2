// zeldaq list and zeldaq configure.
#include <cstdio>
#include <vector>

#include "commands.h"
#include "common/models.h"
#include "configdb.h"
#include "host/control.h"
#include "host/names.h"
#include "nodes.h"
#include "setwright/catalogue.h"
#include "store.h"
#include "store/store.h"

namespace {

// What the list shows of one device number or unconfigured module.
struct Listed {
  // Empty for an attached module that is not configured; shown as "-" in the table and null in
  // JSON.
  std::optional<std::int64_t> number;
  std::string model;
  std::string serial;
  std::string state;
  std::string description;
};

// A product id without a catalogue row is shown in hexadecimal, so a row with an unknown product
// can still be listed.
std::string model_of_product(std::uint32_t product_id) {
  const CatalogueRow* product = CatalogueFindProductId(product_id);
  if (product != nullptr) return product->model;
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", product_id);
  return text;
}

// The configured rows (none without a database); false with the reason when it cannot be read.
bool configured_rows(configdb::Database* database, std::vector<configdb::Row>& rows, std::string& why) {
  // Starting from an empty list makes a null database count as "nothing configured" and not as a
  // failure.
  rows.clear();
  if (!database || database->rows(rows) == configdb::Result::Ok) return true;
  why = database->error();
  return false;
}

// The pointer refers to an element of `rows`, so it must not be kept across a push_back.
const configdb::Row* row_of(const std::vector<configdb::Row>& rows, const std::string& path) {
  for (const auto& row : rows)
    if (names::iequals(row.device_path, path)) return &row;
  return nullptr;
}

// An attached module's node leaves the tree when an installer removes it, until
// the tree is enumerated again.
std::string module_state(const std::string& instance) {
  const NodeStatus node = node_status(instance);
  return node.state == NodeState::Absent ? "no node" : state_text(node);
}

// Built from product id and serial number, not the interface path, so it also identifies a module
// on which no driver runs yet.
std::string instance_of(const wire::ModuleEntry& m) { return module_instance_id(m.id_product, wire::get_text(m.serial)); }

// The attached module whose node is `instance`, or null.
const wire::ModuleEntry* module_of(const std::vector<wire::ModuleEntry>& modules, const std::string& instance) {
  for (const auto& m : modules)
    if (names::iequals(instance_of(m), instance)) return &m;
  return nullptr;
}

// Works in two passes: first each database row, attached or not, then each attached module whose
// instance id no row has claimed. Matching uses instance ids because a module without a driver has
// no interface path to compare.
std::vector<Listed> listing(const std::vector<wire::ModuleEntry>& modules, const std::vector<configdb::Row>& rows) {
  std::vector<Listed> list;
  std::vector<std::string> listed;
  for (const auto& row : rows) {
    const std::string instance = instance_id_of(row.device_path);
    const bool attached = module_of(modules, instance) != nullptr;
    // The node is queried only for an attached module; a row without one is reported as "not
    // attached" whatever its node says.
    list.push_back({row.number, model_of_product(row.product_id), serial_of(row.device_path),
                    attached ? module_state(instance) : "not attached", row.description});
    // Remembered so that the second pass does not list the same module again as unconfigured.
    listed.push_back(instance);
  }
  for (const auto& m : modules) {
    const std::string instance = instance_of(m);
    bool configured = false;
    for (const std::string& l : listed) configured = configured || names::iequals(l, instance);
    if (!configured)
      list.push_back({std::nullopt, model_for_id_product(m.id_product).name, wire::get_text(m.serial),
                      module_state(instance), ""});
  }
  return list;
}

void print_text(const std::vector<Listed>& list) {
  std::printf("%-6s  %-8s  %-12s  %-12s  %s\n", "DEVICE", "MODEL", "SERIAL", "STATE", "DESCRIPTION");
  for (const Listed& d : list) {
    char number[24] = "-";
    // Without a number the "-" stays. The buffer has room for the longest 64-bit value, 20
    // characters with its sign.
    if (d.number) std::snprintf(number, sizeof number, "%lld", static_cast<long long>(*d.number));
    std::printf("%-6s  %-8s  %-12s  %-12s  %s\n", number, d.model.c_str(), d.serial.c_str(), d.state.c_str(),
                d.description.c_str());
  }
  // The column titles are printed even for an empty list; this line explains why nothing follows
  // them.
  if (list.empty()) std::printf("(no device is configured and no module is attached)\n");
}

void print_json(const std::vector<Listed>& list) {
  std::string out = "[";
  for (const Listed& d : list) {
    // `out` starts as "[", one character long, so a greater length means an entry precedes this
    // one and needs a comma.
    if (out.size() > 1) out += ",";
    out += "{\"device\":" + (d.number ? std::to_string(*d.number) : std::string("null"));
    out += ",\"model\":" + cli::json_string(d.model) + ",\"serial\":" + cli::json_string(d.serial);
    out += ",\"state\":" + cli::json_string(d.state) + ",\"description\":" + cli::json_string(d.description) + "}";
  }
  std::printf("%s]\n", out.c_str());
}

}  // namespace

int run_list(const cli::Invocation& inv) {
  if (!inv.args.empty()) return inv.usage_error("takes no arguments");
  std::vector<wire::ModuleEntry> modules;
  std::string why;
  if (!control::list(inv.root, modules, why)) return inv.fail(why);
  // A database that does not open is accepted: the null pointer leads to no rows, and attached
  // modules are listed as unconfigured.
  auto database = configdb::Database::open(false, why);
  std::vector<configdb::Row> rows;
  if (!configured_rows(database.get(), rows, why)) return inv.fail(why);
  const std::vector<Listed> list = listing(modules, rows);
  inv.json ? print_json(list) : print_text(list);
  return cli::EXIT_OK;
}

// Configures the attached modules that have no row yet and leaves existing rows alone, so running
// it again adds only what is new. An error ends the run at once; modules handled before it keep
// their numbers.
int run_configure(const cli::Invocation& inv) {
  if (!inv.args.empty()) return inv.usage_error("takes no arguments");
  std::vector<wire::ModuleEntry> modules;
  std::string why;
  if (!control::list(inv.root, modules, why)) return inv.fail(why);
  // Unlike run_list, this command has to write, so a null database is an error.
  auto database = configdb::Database::open(true, why);
  if (!database) return inv.fail(why);
  std::vector<configdb::Row> rows;
  if (!configured_rows(database.get(), rows, why)) return inv.fail(why);
  // The store and the database are both consulted, because a number may be taken in one and absent
  // from the other.
  std::set<std::int64_t> used = store_entry_numbers();
  for (const auto& row : rows) used.insert(row.number);
  // Kept apart so the closing message is printed only if nothing was configured and nothing is
  // waiting for a driver.
  int configured = 0, waiting = 0;
  for (const auto& m : modules) {
    const std::string path = wire::get_text(m.interface_path);
    if (row_of(rows, path)) continue;
    // The device path is the interface the driver registers: none before it runs.
    if (path.empty()) {
      std::printf("%s %s: no driver runs on it yet; install its driver package first\n",
                  model_for_id_product(m.id_product).name, wire::get_text(m.serial).c_str());
      // A missing driver does not stop the run: the module is reported and counted, and the others
      // are still configured.
      ++waiting;
      continue;
    }
    // Counts up from 0 to the first gap: if 0 and 2 are taken, the module gets 1.
    std::int64_t number = 0;
    while (used.count(number)) ++number;
    const ModelInfo& model = model_for_id_product(m.id_product);
    const configdb::Row row{number, model.name, "zel7200dio", model.product_id, path, 1};
    // Two records are written per device, the store entry before the row. When the row is refused
    // the entry is removed, so the number is free for another attempt.
    if (!create_store_entry(number, model.product_id, why)) return inv.fail(why);
    if (database->insert(row) != configdb::Result::Ok) {
      why = database->error();
      delete_store_entry(number);
      return inv.fail("device_map: " + why);
    }
    // Keeps this run's view current: the number is no longer free, and a second module entry with
    // the same path would be skipped.
    used.insert(number);
    rows.push_back(row);
    ++configured;
    std::printf("%s: %s %s\n", store_entry_name(static_cast<int>(number)).c_str(), model.name,
                wire::get_text(m.serial).c_str());
  }
  if (configured == 0 && waiting == 0) std::printf("Every attached module is configured.\n");
  return cli::EXIT_OK;
}
