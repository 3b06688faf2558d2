// zeldaq info: what the device object tells of a device.
#include <cstdio>
#include <vector>

#include "commands.h"
#include "framework.h"
#include "fwdownload/fwdownload.h"
#include "info.h"

namespace {

struct Field {
  const char* key;    // JSON
  const char* label;  // text
  std::string value;
  bool number;       // a JSON number rather than a string
  std::string json;  // the JSON value when it differs from the text's
};

// A u32 property, in hexadecimal for people and in decimal for JSON.
Field hex_property(ZDaqInterface& object, DWORD id, const char* key, const char* label) {
  DWORD value = 0, count = sizeof value;
  if (object.Property(id, &count, &value, ZDAQ_PROPERTY_READ) != 0) return {key, label, "?", false, "null"};
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return {key, label, text, true, std::to_string(value)};
}

std::vector<Field> fields_of(const FrameworkDevice& opened) {
  DeviceInterface& device = opened.device();
  const SharedDeviceBlock& block = opened.block();
  const std::string interface = wire::get_text(opened.configured().record.interface_path);
  return {
      {"device", "Device", std::to_string(opened.number()), true},
      {"model", "Model", opened.configured().product->model, false},
      {"serial", "Serial", opened.serial(), false},
      {"description", "Description", text_property(device, ZDAQ_PROP_DESCRIPTION), false},
      hex_property(device, ZDAQ_PROP_PRODUCT_ID, "product_id", "Product id"),
      {"firmware_version", "Firmware version", fwdownload::version_text(block.firmware_version), false},
      {"driver_version", "Driver version", text_property(device, ZDAQ_PROP_DRIVER_VERSION), false},
      {"library_version", "Library version", text_property(device, ZDAQ_PROP_LIBRARY_VERSION), false},
      {"library", "Library", opened.library().path(), false},
      {"location", "Location", text_property(device, ZDAQ_PROP_LOCATION), false},
      {"input_ports", "Input ports", std::to_string(block.input_ports), true},
      {"output_ports", "Output ports", std::to_string(block.output_ports), true},
      {"interrupt_lines", "Interrupt lines", std::to_string(8 * block.interrupt_ports), true},
      {"interface", "Interface", interface, false},
  };
}

// One line of the device: its name, level, direction and trigger.
struct LineRow {
  std::string name;
  unsigned level;
  const char* direction;
  const char* trigger;  // "-" for a line that raises no event
};

const char* trigger_text(BYTE trigger) {
  switch (trigger & 3u) {
    case 1: return "rising";
    case 2: return "falling";
    case 3: return "both";
  }
  return "none";
}

// Every line, inputs first; false with the reason when the device refuses.
bool lines_of(const FrameworkDevice& opened, std::vector<LineRow>& rows, std::string& why) {
  const SharedDeviceBlock& block = opened.block();
  const unsigned inputs = std::min<unsigned>(block.input_ports, 4), outputs = std::min<unsigned>(block.output_ports, 4);
  BYTE in[4] = {}, out[4] = {}, triggers[32] = {};
  DWORD count = sizeof triggers;
  DioModuleInterface& dio = opened.dio();
  const DWORD codes[] = {inputs ? dio.ReadInputPorts(0, inputs, in) : 0, outputs ? dio.ReadBackOutputPorts(0, outputs, out) : 0,
                         dio.Property(ZDAQ_PROP_TRIGGERS, &count, triggers, ZDAQ_PROPERTY_READ)};
  for (const DWORD code : codes)
    if (code != 0 && code != 0xA0000001u) {
      char text[64];
      std::snprintf(text, sizeof text, "the lines cannot be read: the device answered 0x%08X", code);
      why = text;
      return false;
    }
  const unsigned interrupt_lines = 8u * std::min<unsigned>(block.interrupt_ports, 4);
  for (unsigned line = 0; line < 8 * inputs; ++line)
    rows.push_back({cli::port_text({false, line / 8, line % 8}), (in[line / 8] >> (line % 8)) & 1u, "input",
                    line < interrupt_lines ? trigger_text(triggers[line]) : "-"});
  for (unsigned line = 0; line < 8 * outputs; ++line)
    rows.push_back({cli::port_text({true, line / 8, line % 8}), (out[line / 8] >> (line % 8)) & 1u, "output", "-"});
  return true;
}

void print_lines(const std::vector<LineRow>& rows, bool json) {
  if (json) {
    std::string out;
    for (const LineRow& r : rows)
      out += (out.empty() ? "[" : ",") + std::string("{\"line\":") + cli::json_string(r.name) + ",\"level\":" +
             std::to_string(r.level) + ",\"direction\":" + cli::json_string(r.direction) + ",\"trigger\":" +
             (r.trigger[0] == '-' ? std::string("null") : cli::json_string(r.trigger)) + "}";
    std::printf("%s]\n", out.empty() ? "[" : out.c_str());
    return;
  }
  std::printf("%-7s  %-5s  %-9s  %s\n", "LINE", "LEVEL", "DIRECTION", "TRIGGER");
  for (const LineRow& r : rows) std::printf("%-7s  %-5u  %-9s  %s\n", r.name.c_str(), r.level, r.direction, r.trigger);
}

}  // namespace

int run_info(const cli::Invocation& inv) {
  std::uint32_t number = 0;
  if (int rc = inv.device_number(number); rc != cli::EXIT_OK) return rc;
  const bool lines = inv.args.size() == 2 && inv.args[1] == "--lines";
  if (inv.args.size() != 1 && !lines) return inv.usage_error("takes only the device number (and --lines)");
  std::string why;
  // The lines' levels are the module's: reading them needs the control handle.
  const auto opened = FrameworkDevice::open(number, lines ? ACCESS_CONTROL : ACCESS_READ, why);
  if (!opened) return inv.fail(why);
  if (lines) {
    std::vector<LineRow> rows;
    if (!lines_of(*opened, rows, why)) return inv.fail(why);
    print_lines(rows, inv.json);
    return cli::EXIT_OK;
  }
  const std::vector<Field> fields = fields_of(*opened);
  if (inv.json) {
    std::string out;
    for (const Field& f : fields)
      out += (out.empty() ? "{" : ",") + cli::json_string(f.key) + ":" + (!f.json.empty() ? f.json : f.number ? f.value : cli::json_string(f.value));
    std::printf("%s}\n", out.c_str());
    return cli::EXIT_OK;
  }
  for (const Field& f : fields) std::printf("%-17s %s\n", (std::string(f.label) + ":").c_str(), f.value.c_str());
  return cli::EXIT_OK;
}
