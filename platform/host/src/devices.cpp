/*
 * Joins three sources into one view of the devices: the attached modules passed in by the caller,
 * the rows of the configuration database and the state of the device nodes. Rows and modules are
 * matched by instance id, which is derived from the stored interface path on one side and built
 * from product id and serial on the other. listing makes the records, and resolve searches them
 * for a number or serial. configure gives numbers, each of which exists both as a store entry in
 * the registry and as a database row. The database is opened anew for each call, and the mutex is
 * shared by configurations alone.
 */
#include "devices.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "common/models.h"
#include "common/status.h"
#include "configdb.h"
#include "host/names.h"
#include "posix/utf.h"
#include "store/store.h"
#include "win32/cfgmgr32.h"
#include "win32/registry.h"

namespace devices {

namespace {

// Must stay an array and not become a pointer: create_store_entry takes its sizeof, which includes
// the closing zero that a REG_SZ value is stored with.
constexpr char FAMILY_KERNEL_KEY[] = "Zel7200dioS";
constexpr char NOT_ATTACHED[] = "not attached";

// Two configurations at once would hand out one number twice.
std::mutex configuring;

// Starts with one empty part, so the result is never empty, and neighbouring separators keep an
// empty part between them: "a##b" gives "a", "" and "b". instance_id_of counts on this when it
// tests the number of parts.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts(1);
  for (const char c : text) {
    if (c == separator)
      parts.emplace_back();
    else
      parts.back() += c;
  }
  return parts;
}

// "\\?\USB#VID_2E7B&PID_7250&MI_00#ALPHA#{...}" -> "USB\VID_2E7B&PID_7250&MI_00\ALPHA";
// empty when the path is not of that form.
std::string instance_id_of(const std::string& interface_path) {
  constexpr std::string_view prefix = "\\\\?\\";
  if (!interface_path.starts_with(prefix)) return {};
  const auto parts = split(interface_path.substr(prefix.size()), '#');
  // The fourth part, the interface class in braces, must be present but does not enter the
  // instance id.
  if (parts.size() != 4 || parts[0].empty() || parts[1].empty() || parts[2].empty()) return {};
  return parts[0] + "\\" + parts[1] + "\\" + parts[2];
}

std::string serial_of_instance(const std::string& instance) {
  // Takes what follows the last backslash, so "USB\VID_2E7B&PID_7250&MI_00\ALPHA" gives "ALPHA".
  return instance.empty() ? std::string() : instance.substr(instance.find_last_of('\\') + 1);
}

// Has to produce the same form as instance_id_of, since the two are compared to match rows with
// modules. The ids are padded to four digits, so a product id of 0x25 becomes PID_0025. The serial
// is added outside the fixed buffer, which therefore need not allow for its length.
std::string module_instance_id(const wire::ModuleEntry& m) {
  char device[48];
  std::snprintf(device, sizeof device, "USB\\VID_%04X&PID_%04X&MI_00\\", ZEL_USB_VENDOR_ID, m.id_product);
  return device + wire::get_text(m.serial);
}

struct NodeState {
  std::string text;
  bool pending = false;
};

// An attached module's node leaves the tree when an installer removes it,
// until the tree is enumerated again: "no node".
NodeState node_state(const std::string& instance_id) {
  // The locate call takes a writable string, hence the copy.
  std::string instance = instance_id;
  DEVINST node = 0;
  ULONG status = 0, problem = 0;
  if (CM_Locate_DevNodeA(&node, instance.data(), CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS ||
      CM_Get_DevNode_Status(&status, &problem, node, 0) != CR_SUCCESS)
    return {"no node"};
  // The restart flag is read apart from the problem, so a node can be "running" and pending at
  // once. A problem without a word of its own is shown by its number, for example "problem 10".
  const bool pending = (status & DN_NEED_RESTART) != 0;
  if (!(status & DN_HAS_PROBLEM)) return {"running", pending};
  if (problem == CM_PROB_FAILED_INSTALL) return {"no driver", pending};
  if (problem == CM_PROB_DISABLED) return {"disabled", pending};
  return {"problem " + std::to_string(problem), pending};
}

// A row can hold a product id that the model table does not know; it is then shown in hexadecimal,
// 4660 as "0x1234".
std::string model_of_product(std::uint32_t product_id) {
  if (const ModelInfo* model = find_model_by_product_id(product_id)) return model->name;
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", product_id);
  return text;
}

// The pointer returned points into the caller's vector and is good only while that vector is
// unchanged. Null means that the device is not attached.
const wire::ModuleEntry* module_of(const std::vector<wire::ModuleEntry>& modules, const std::string& instance) {
  for (const auto& m : modules)
    if (names::iequals(module_instance_id(m), instance)) return &m;
  return nullptr;
}

// Fills in the live part of a record and overwrites the state set before, so it has to run after
// the "not attached" default in configured_record. The number is left alone.
void attach(wire::DeviceRecord& record, const wire::ModuleEntry& m) {
  const NodeState node = node_state(module_instance_id(m));
  record.id_product = m.id_product;
  record.open_handles = m.open_handles;
  record.flags = wire::DEVICE_ATTACHED | (node.pending ? wire::DEVICE_PENDING : 0);
  wire::put_text(record.state, node.text);
}

wire::DeviceRecord configured_record(const configdb::Row& row, const wire::ModuleEntry* module) {
  wire::DeviceRecord record{};
  record.number = static_cast<std::uint32_t>(row.number);
  record.product_id = row.product_id;
  wire::put_text(record.model, model_of_product(row.product_id));
  wire::put_text(record.serial, serial_of_instance(instance_id_of(row.device_path)));
  wire::put_text(record.description, row.description);
  wire::put_text(record.interface_path, row.device_path);
  wire::put_text(record.state, NOT_ATTACHED);
  if (module) attach(record, *module);
  return record;
}

wire::DeviceRecord unconfigured_record(const wire::ModuleEntry& m) {
  const ModelInfo& model = model_for_id_product(m.id_product);
  wire::DeviceRecord record{};
  record.number = wire::NO_NUMBER;
  record.product_id = model.product_id;
  wire::put_text(record.model, model.name);
  // The fields are copied as whole arrays, sized by the record, so the module entry's arrays must
  // be at least as long.
  std::memcpy(record.serial, m.serial, sizeof record.serial);
  std::memcpy(record.interface_path, m.interface_path, sizeof record.interface_path);
  attach(record, m);
  return record;
}

// The configured rows in number order; none without a database.
bool configured_rows(std::vector<configdb::Row>& rows, std::string& why) {
  rows.clear();
  auto database = configdb::Database::open(false, why);
  // Having no database counts as having no rows and not as an error, so a listing still shows the
  // attached modules. resolve has to test for this case itself.
  if (!database) return true;
  if (database->rows(rows) != configdb::Result::Ok) {
    why = database->error();
    return false;
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
  return true;
}

std::set<std::int64_t> store_entry_numbers() {
  std::set<std::int64_t> numbers;
  HKEY root = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, STORE_ROOT_KEY, 0, KEY_READ, &root) != ERROR_SUCCESS) return numbers;
  char name[260];
  // Subkeys whose names are not store entry numbers are passed over. The loop ends at the first
  // index that cannot be read, normally the one after the last subkey.
  for (DWORD index = 0; RegEnumKeyA(root, index, name, sizeof name) == ERROR_SUCCESS; ++index)
    if (int number = 0; store_entry_number(name, number)) numbers.insert(number);
  RegCloseKey(root);
  return numbers;
}

bool create_store_entry(std::int64_t number, std::uint32_t product_id, std::string& why) {
  HKEY entry = nullptr;
  const std::string path = store_entry_path(static_cast<int>(number));
  LSTATUS rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                               nullptr, &entry, nullptr);
  if (rc == ERROR_SUCCESS) {
    // A REG_DWORD is written from four bytes in memory, so the id is put in a DWORD whose address
    // can be passed.
    const DWORD id = product_id;
    rc = RegSetValueExA(entry, "ProductID", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&id), sizeof id);
    if (rc == ERROR_SUCCESS)
      rc = RegSetValueExA(entry, "KernelKey", 0, REG_SZ, reinterpret_cast<const BYTE*>(FAMILY_KERNEL_KEY),
                          sizeof FAMILY_KERNEL_KEY);
    RegCloseKey(entry);
  }
  if (rc != ERROR_SUCCESS) why = "HKLM\\" + path + ": registry error " + std::to_string(rc);
  return rc == ERROR_SUCCESS;
}

bool configured(const std::vector<configdb::Row>& rows, const std::string& path) {
  return std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return names::iequals(row.device_path, path); });
}

// The module's row and store entry under the lowest free number.
bool give_number(configdb::Database& database, const wire::ModuleEntry& m, std::set<std::int64_t>& used,
                 std::vector<configdb::Row>& rows, std::uint32_t& given, std::string& why) {
  // Counts up from 0 to the first gap: with 0, 1 and 3 in use the module gets 2.
  std::int64_t number = 0;
  while (used.count(number)) ++number;
  const ModelInfo& model = model_for_id_product(m.id_product);
  const configdb::Row row{number, model.name, "zel7200dio", model.product_id, wire::get_text(m.interface_path), 1};
  // The store entry is made before the row and taken away again if the row cannot be inserted. An
  // entry left behind would keep its number in use for later configurations, although no device
  // had it.
  if (!create_store_entry(number, model.product_id, why)) return false;
  if (database.insert(row) != configdb::Result::Ok) {
    why = "device_map: " + database.error();
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, store_entry_path(static_cast<int>(number)).c_str());
    return false;
  }
  // Both collections are kept up to date within the run, so the next module gets another number
  // and a path that was just configured is recognised.
  used.insert(number);
  rows.push_back(row);
  given = static_cast<std::uint32_t>(number);
  return true;
}

}  // namespace

bool listing(const std::vector<wire::ModuleEntry>& modules, std::vector<wire::DeviceRecord>& records,
             std::string& why) {
  records.clear();
  std::vector<configdb::Row> rows;
  if (!configured_rows(rows, why)) return false;
  std::vector<std::string> listed;
  for (const auto& row : rows) {
    const std::string instance = instance_id_of(row.device_path);
    // A row whose path does not have the expected form gets an empty instance id. It is not looked
    // up among the modules and is listed as not attached, with no serial.
    records.push_back(configured_record(row, instance.empty() ? nullptr : module_of(modules, instance)));
    listed.push_back(instance);
  }
  // Adds the modules that no row names. An empty id in listed cannot hide one, because a module's
  // own id starts with "USB\".
  for (const auto& m : modules) {
    const std::string instance = module_instance_id(m);
    if (std::none_of(listed.begin(), listed.end(), [&](const auto& l) { return names::iequals(l, instance); }))
      records.push_back(unconfigured_record(m));
  }
  return true;
}

void resolve(const std::vector<wire::ModuleEntry>& modules, const wire::ResolveRequest& request,
             wire::ResolveReply& reply) {
  reply = {};
  std::vector<wire::DeviceRecord> records;
  std::string why;
  // Without a database no device is configured: the open's code says so, as it always has.
  if (!configdb::Database::open(false, why)) {
    reply.status = ZEL_E_REGISTRY;
    wire::put_text(reply.text, "no device is configured (" + why + "): zeldaq configure configures the attached modules");
    return;
  }
  if (!listing(modules, records, why)) {
    reply.status = ZEL_E_REGISTRY;
    wire::put_text(reply.text, why);
    return;
  }
  const bool by_number = request.by == static_cast<std::uint32_t>(wire::ResolveBy::Number);
  const std::string serial = wire::get_text(request.serial);
  for (const auto& r : records) {
    // Modules without a number are skipped, so a request for the number NO_NUMBER does not find
    // one of them. A configured device is found even when it is not attached.
    if (r.number == wire::NO_NUMBER) continue;
    // An empty serial matches nothing; without that test it would pick the first configured device
    // that has no serial.
    if (by_number ? r.number == request.number : (!serial.empty() && names::iequals(wire::get_text(r.serial), serial))) {
      reply.device = r;
      return;
    }
  }
  reply.status = static_cast<std::int32_t>(0xE0000040u);
  wire::put_text(reply.text, by_number ? "device " + std::to_string(request.number) + " is not configured"
                                       : "no device number is configured for serial " + serial);
}

bool configure(const std::vector<wire::ModuleEntry>& modules, std::vector<wire::ConfigureOutcome>& outcomes,
               std::uint32_t& remaining, std::string& why) {
  std::lock_guard<std::mutex> guard(configuring);
  outcomes.clear();
  remaining = 0;
  auto database = configdb::Database::open(true, why);
  if (!database) return false;
  std::vector<configdb::Row> rows;
  if (database->rows(rows) != configdb::Result::Ok) {
    why = database->error();
    return false;
  }
  std::set<std::int64_t> used = store_entry_numbers();
  // A number is taken if either side has it: store entries 0 and 2 with rows 0 and 1 make 3 the
  // next one free.
  for (const auto& row : rows) used.insert(row.number);
  // Numbered and waiting modules are counted apart, each up to CONFIGURE_PER_REQUEST, so a reply
  // can hold twice that many outcomes.
  std::size_t given = 0, waiting = 0;
  for (const auto& m : modules) {
    const std::string path = wire::get_text(m.interface_path);
    if (!path.empty() && configured(rows, path)) continue;
    wire::ConfigureOutcome outcome{wire::NO_NUMBER, m.id_product, 0, {}};
    std::memcpy(outcome.serial, m.serial, sizeof outcome.serial);
    // The device path is the interface the driver registers: none before it runs.
    if (path.empty()) {
      if (waiting++ < wire::CONFIGURE_PER_REQUEST) outcomes.push_back(outcome);
      continue;
    }
    if (given == wire::CONFIGURE_PER_REQUEST) {
      // Counts the modules that could have had a number but were over the limit. If the limit were
      // 8 and 11 modules were ready, 8 would get numbers and remaining would be 3; the next
      // request skips those 8, as their paths now have rows.
      ++remaining;
      continue;
    }
    // A failure stops the run, but modules numbered earlier in it keep their rows and are skipped
    // the next time.
    if (!give_number(*database, m, used, rows, outcome.number, why)) return false;
    outcomes.push_back(outcome);
    ++given;
  }
  return true;
}

std::int32_t description(std::uint32_t number, wire::DescriptionOp op, std::u16string& text) {
  std::string why;
  auto database = configdb::Database::open(false, why);
  if (!database) return ZEL_E_REGISTRY;
  configdb::Result result = configdb::Result::Failed;
  if (op == wire::DescriptionOp::Set) {
    const auto utf8 = zposix::utf16_to_utf8(text);
    // Text that cannot be converted to UTF-8 is refused before the database is touched.
    if (!utf8) return ZEL_E_VALUE_NOT_ALLOWED;
    result = database->set_description(number, *utf8);
  } else {
    configdb::Row row;
    result = database->row(number, row);
    text = zposix::utf8_to_utf16(row.description);
    // A text longer than a message carries is cut at a whole character.
    if (text.size() * 2 > wire::MAX_DESCRIPTION_BYTES) {
      // The limit is in bytes, the cut in UTF-16 units. If the limit were 8 bytes, 4 units would
      // stay; were the fourth the first half of a surrogate pair, its second half would be cut
      // off, so only 3 are kept.
      std::size_t keep = wire::MAX_DESCRIPTION_BYTES / 2;
      if (keep > 0 && text[keep - 1] >= 0xD800 && text[keep - 1] < 0xDC00) --keep;
      text.resize(keep);
    }
  }
  if (result == configdb::Result::Ok) return 0;
  // An unknown number has a status of its own; other database failures share ZEL_E_REGISTRY.
  return result == configdb::Result::NotFound ? ZEL_E_NOT_CONNECTED : ZEL_E_REGISTRY;
}

}  // namespace devices
