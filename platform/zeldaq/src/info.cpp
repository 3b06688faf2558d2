// zeldaq info: what the device object tells of a device.
#include <cstdio>
#include <vector>

#include "commands.h"
#include "framework.h"
#include "fwdownload/fwdownload.h"
#include "info.h"

namespace {

// Collects what is known of one opened device into an ordered list and prints that list either as
// aligned text or as a single JSON object. run_info checks the command line, opens the device for
// reading and picks the output; fields_of gathers the values from the device's properties, its
// shared block and its configured record. Both outputs walk the same list, so its order is the
// order of the lines and of the JSON members.
struct Field {
  const char* key;    // JSON
  const char* label;  // text
  std::string value;
  bool number;       // a JSON number rather than a string
  // Empty means that value serves for both outputs; a filled one wins over number and is written
  // as it stands, without quotes.
  std::string json;  // the JSON value when it differs from the text's
};

// A u32 property, in hexadecimal for people and in decimal for JSON.
Field hex_property(ZDaqInterface& object, DWORD id, const char* key, const char* label) {
  DWORD value = 0, count = sizeof value;
  // An unreadable property does not end the command: the text shows ? and the JSON null.
  if (object.Property(id, &count, &value, ZDAQ_PROPERTY_READ) != 0) return {key, label, "?", false, "null"};
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  // A value of 26 gives 0x1A in the text and 26 in the JSON.
  return {key, label, text, true, std::to_string(value)};
}

std::vector<Field> fields_of(const FrameworkDevice& opened) {
  DeviceInterface& device = opened.device();
  const SharedDeviceBlock& block = opened.block();
  const std::string interface = wire::get_text(opened.configured().record.interface_path);
  // Interrupt lines are counted from whole ports of eight, so two interrupt ports give 16.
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

}  // namespace

int run_info(const cli::Invocation& inv) {
  std::uint32_t number = 0;
  if (int rc = inv.device_number(number); rc != cli::EXIT_OK) return rc;
  // The device number itself stays in args, hence one and not zero.
  if (inv.args.size() != 1) return inv.usage_error("takes only the device number");
  std::string why;
  const auto opened = FrameworkDevice::open(number, ACCESS_READ, why);
  if (!opened) return inv.fail(why);
  const std::vector<Field> fields = fields_of(*opened);
  if (inv.json) {
    std::string out;
    // The first field brings the opening brace and later ones a comma; the closing brace comes
    // with the printf.
    for (const Field& f : fields)
      out += (out.empty() ? "{" : ",") + cli::json_string(f.key) + ":" + (!f.json.empty() ? f.json : f.number ? f.value : cli::json_string(f.value));
    std::printf("%s}\n", out.c_str());
    return cli::EXIT_OK;
  }
  // The colon joins the label before padding; 17 columns just fit "Firmware version:".
  for (const Field& f : fields) std::printf("%-17s %s\n", (std::string(f.label) + ":").c_str(), f.value.c_str());
  return cli::EXIT_OK;
}
