// zeldaq list and zeldaq configure, through zeldaqd's answers.
#include <cstdio>
#include <vector>

#include "commands.h"
#include "common/models.h"
#include "configuration.h"
#include "store/store.h"

namespace {

// What the list shows of one device number or unconfigured module.
struct Listed {
  // Empty for a module without a device number: the text shows - and the JSON null.
  std::optional<std::int64_t> number;
  std::string model;
  std::string serial;
  std::string state;
  std::string description;
};

// Turns the wire's NO_NUMBER into an empty optional here, so that neither printer has to know the
// marker. The records' order is kept.
std::vector<Listed> listing(const std::vector<wire::DeviceRecord>& records) {
  std::vector<Listed> list;
  for (const auto& r : records)
    list.push_back({r.number == wire::NO_NUMBER ? std::nullopt : std::optional<std::int64_t>(r.number),
                    wire::get_text(r.model), wire::get_text(r.serial), wire::get_text(r.state),
                    wire::get_text(r.description)});
  return list;
}

// The rows repeat the header's column widths. A longer value is not cut; it pushes the rest of its
// row to the right.
void print_text(const std::vector<Listed>& list) {
  std::printf("%-6s  %-8s  %-12s  %-12s  %s\n", "DEVICE", "MODEL", "SERIAL", "STATE", "DESCRIPTION");
  for (const Listed& d : list) {
    // Room for the longest 64-bit decimal, 20 characters with its sign, and the terminator.
    char number[24] = "-";
    if (d.number) std::snprintf(number, sizeof number, "%lld", static_cast<long long>(*d.number));
    std::printf("%-6s  %-8s  %-12s  %-12s  %s\n", number, d.model.c_str(), d.serial.c_str(), d.state.c_str(),
                d.description.c_str());
  }
  if (list.empty()) std::printf("(no device is configured and no module is attached)\n");
}

// Prints one array on one line; an empty list gives [] and no remark, so the output stays valid
// JSON.
void print_json(const std::vector<Listed>& list) {
  std::string out = "[";
  for (const Listed& d : list) {
    // The opening bracket is one character, so anything longer already holds an object and needs a
    // comma.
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
  std::vector<wire::DeviceRecord> records;
  std::string why;
  if (list_devices(inv.root, records, why) != ZELDAQ_OK) return inv.fail(why);
  const std::vector<Listed> list = listing(records);
  inv.json ? print_json(list) : print_text(list);
  return cli::EXIT_OK;
}

// Prints one line per outcome that configure_devices reports. A module that got no number is told
// to the operator but is no failure: the exit status stays EXIT_OK.
int run_configure(const cli::Invocation& inv) {
  if (!inv.args.empty()) return inv.usage_error("takes no arguments");
  std::vector<wire::ConfigureOutcome> outcomes;
  std::string why;
  if (configure_devices(inv.root, outcomes, why) != ZELDAQ_OK) return inv.fail(why);
  for (const auto& o : outcomes) {
    const char* model = model_for_id_product(o.id_product).name;
    if (o.number == wire::NO_NUMBER)
      std::printf("%s %s: no driver runs on it yet; install its driver package first\n", model,
                  wire::get_text(o.serial).c_str());
    else
      std::printf("%s: %s %s\n", store_entry_name(static_cast<int>(o.number)).c_str(), model,
                  wire::get_text(o.serial).c_str());
  }
  // No outcomes means there was nothing left to configure, which is a success too.
  if (outcomes.empty()) std::printf("Every attached module is configured.\n");
  return cli::EXIT_OK;
}
