// A hostile module: whatever a device may send, through the libusb backend's
// own checks and the driver above it. Its device descriptor, configuration
// descriptor and string descriptors go through the checks the backend makes
// before it hands a module over (the family, the device descriptor, the
// configuration's byte walk, the serial's string descriptors) and zeldaqd's
// check of the serial; a module that passes gets a device started on it, and
// every transfer the driver makes (start, requests, the interrupt reader) is
// answered from the input: replies, interrupt and bulk packets, stalls and
// other failures, and the module vanishing in the middle of a transfer. The
// input's layout is in fuzz/usb_module.h.
#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "descriptors.h"
#include "host/names.h"
#include "usb_module.h"

namespace {

libusb_device_descriptor device_descriptor_of(const std::vector<std::uint8_t>& bytes) {
  // libusb takes the device descriptor from the kernel as the module sent it, fields little-endian.
  libusb_device_descriptor d{};
  std::uint8_t raw[LIBUSB_DT_DEVICE_SIZE] = {};
  std::copy_n(bytes.begin(), std::min(bytes.size(), sizeof raw), raw);
  d.bLength = raw[0];
  d.bDescriptorType = raw[1];
  d.bcdUSB = static_cast<std::uint16_t>(raw[2] | raw[3] << 8);
  d.bDeviceClass = raw[4];
  d.bDeviceSubClass = raw[5];
  d.bDeviceProtocol = raw[6];
  d.bMaxPacketSize0 = raw[7];
  d.idVendor = static_cast<std::uint16_t>(raw[8] | raw[9] << 8);
  d.idProduct = static_cast<std::uint16_t>(raw[10] | raw[11] << 8);
  d.bcdDevice = static_cast<std::uint16_t>(raw[12] | raw[13] << 8);
  d.iManufacturer = raw[14];
  d.iProduct = raw[15];
  d.iSerialNumber = raw[16];
  d.bNumConfigurations = raw[17];
  return d;
}

// The module's answers to GET_DESCRIPTOR, as the backend's reads get them.
usb::DescriptorReader reader_of(const fuzz::ModuleInput& in) {
  return [&in](std::uint8_t type, std::uint8_t index, std::uint16_t, std::span<std::uint8_t> into) {
    const std::vector<std::uint8_t>* answer = nullptr;
    if (type == LIBUSB_DT_CONFIG) answer = &in.configuration;
    if (type == LIBUSB_DT_STRING) answer = index == 0 ? &in.languages : &in.serial;
    if (answer == nullptr) return static_cast<int>(LIBUSB_ERROR_PIPE);
    const std::size_t n = std::min(answer->size(), into.size());
    std::copy_n(answer->begin(), n, into.begin());
    return static_cast<int>(n);
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::ModuleInput in = fuzz::ModuleInput::read({data, size});
  const libusb_device_descriptor descriptor = device_descriptor_of(in.device);
  std::string why;
  if (!usb::is_family(descriptor.idVendor, descriptor.idProduct) || !usb::check_device_descriptor(descriptor, why))
    return 0;
  const usb::DescriptorReader read = reader_of(in);
  auto interfaces = usb::read_configuration(read, why);
  if (!interfaces) return 0;
  const auto serial = usb::read_serial(read, descriptor.iSerialNumber, why);
  if (!serial || !names::valid_serial(*serial)) return 0;
  auto module = std::make_shared<fuzz::HostileModule>(usb::to_backend(descriptor), std::move(*interfaces), in.answers,
                                                      in.packets);
  fuzz::run_device(module, in.program, {[&] { module->drain_packets(); }, [&] { module->vanish(); }});
  return 0;
}
