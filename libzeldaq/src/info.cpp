/*
 * Gathers one zeldaq_info from the device object's properties, the shared device block and the
 * configuration kept since the open. A text property that cannot be read puts a marker in its own
 * field and the call goes on, while an unreadable product id ends the call with the object's code.
 */
#include "info.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fwdownload/fwdownload.h"
#include "posix/utf.h"

namespace {
// Copying at most N - 1 bytes into a zeroed field keeps the text terminated: 40 bytes for a field
// of 32 are cut to 31.
template <std::size_t N>
void copy_text(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}
}  // namespace

std::string text_property(ZDaqInterface& object, DWORD id) {
  DWORD count = 0;
  // The first read passes no buffer and learns the size in bytes; 20 bytes make 10 UTF-16 units.
  DWORD code = object.Property(id, &count, nullptr, ZDAQ_PROPERTY_READ);
  std::u16string text(count / 2, u'\0');
  if (code == 0 && count > 0) code = object.Property(id, &count, text.data(), ZDAQ_PROPERTY_READ);
  if (code != 0) {
    char failed[32];
    std::snprintf(failed, sizeof failed, "? (0x%08X)", code);
    return failed;
  }
  // The second read may have lowered the count, and the text ends before its first nul.
  text.resize(std::min<std::size_t>(text.size(), count / 2));
  if (const auto nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
  return zposix::utf16_to_utf8(text).value_or("?");
}

zeldaq_status device_info(FrameworkDevice& device, zeldaq_info& info) {
  info = {};
  DeviceInterface& object = device.device();
  const SharedDeviceBlock& block = device.block();
  info.number = device.number();
  DWORD product = 0, count = sizeof product;
  if (const DWORD code = object.Property(ZDAQ_PROP_PRODUCT_ID, &count, &product, ZDAQ_PROPERTY_READ); code != 0)
    return code;
  info.product_id = product;
  copy_text(info.model, device.configured().product->model);
  copy_text(info.serial, device.serial());
  copy_text(info.firmware_version, fwdownload::version_text(block.firmware_version));
  copy_text(info.driver_version, text_property(object, ZDAQ_PROP_DRIVER_VERSION));
  copy_text(info.library_version, text_property(object, ZDAQ_PROP_LIBRARY_VERSION));
  copy_text(info.description, text_property(object, ZDAQ_PROP_DESCRIPTION));
  copy_text(info.location, text_property(object, ZDAQ_PROP_LOCATION));
  info.input_ports = std::min<unsigned>(block.input_ports, 4);
  info.output_ports = std::min<unsigned>(block.output_ports, 4);
  info.control = device.access_mode() == ACCESS_CONTROL ? 1 : 0;
  return ZELDAQ_OK;
}
