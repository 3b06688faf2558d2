// Plugs a simulated MXR-7250 into the kernel layer, loads zel7200dios and walks
// through what an application does with it: open, describe, write and read ports,
// and wait for a line event.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/events.h"
#include "common/ioctl.h"
#include "common/records.h"
#include "common/shared_block.h"
#include "common/status.h"
#include "driver/driver.h"
#include "kernel/iomgr.h"
#include "sim/module.h"

namespace {

// The run has one process, one open file and one simulated module, and shows the two ways an
// application reaches the driver: ioctls on the open file, and a block of memory shared with the
// driver. main starts the node and opens it, then sends each request through this struct, which
// prints the outcome. Inputs are driven on the module object itself, standing in for outside
// wiring. A failed ioctl is printed and the walk goes on; only the start, the open and the final
// wait decide the exit code.
struct Session {
  kio::DeviceNode& node;
  kio::File* file;

  NTSTATUS call(ULONG code, const void* in, std::size_t in_length, void* out = nullptr, std::size_t out_length = 0,
                ULONG_PTR* information = nullptr) {
    kio::IoResult r = node.ioctl(file, code, in, in_length, out, out_length);
    // information is optional; callers that don't need the byte count leave it null.
    if (information) *information = r.information;
    std::printf("  %-28s -> 0x%08X%s%s\n", ioctl_name(code), static_cast<unsigned>(r.status),
                status_name(r.status) ? " " : "", status_name(r.status) ? status_name(r.status) : "");
    return r.status;
  }
};

// Keeps the low byte of each UTF-16 unit, so only ASCII text comes through intact; the text must
// end in a zero.
std::string narrow(const char16_t* text) {
  std::string s;
  for (; *text; ++text) s += static_cast<char>(*text);
  return s;
}

int fail(const char* what, NTSTATUS status) {
  std::fprintf(stderr, "zeldemo: %s: 0x%08X\n", what, static_cast<unsigned>(status));
  return 1;
}

}  // namespace

// Locals are destroyed in reverse order, so the node goes before the driver it was built on. The
// module is shared, which lets main change its inputs while the node uses it.
int main() {
  auto module = std::make_shared<sim::SimModule>(0x7250, "DEMO0042");
  kio::LoadedDriver driver(DriverEntry);
  kio::DeviceNode node(driver, module, u"Port_#0001.Hub_#0003");
  std::printf("Plugging a simulated MXR-7250 (serial DEMO0042) and starting the driver\n");
  if (NTSTATUS s = node.start(); !NT_SUCCESS(s)) return fail("device start", s);

  KProcess app("zeldemo");
  kio::File* file = nullptr;
  if (NTSTATUS s = node.open(app, GENERIC_READ | GENERIC_WRITE, &file); !NT_SUCCESS(s)) return fail("open", s);
  Session session{node, file};

  char version[16] = {};
  session.call(IOCTL_DAQ_GET_DRIVER_VERSION, nullptr, 0, version, sizeof version);
  std::printf("  driver version \"%s\"\n", version);

  std::uint64_t address = 0;
  session.call(IOCTL_DAQ_GET_SHARED_BLOCK, nullptr, 0, &address, sizeof address);
  // The address can be used as a pointer because the driver runs inside this process.
  auto& block = *reinterpret_cast<SharedDeviceBlock*>(static_cast<std::uintptr_t>(address));

  DeviceDescription description{};
  session.call(IOCTL_DAQ_GET_DESCRIPTION, nullptr, 0, &description, sizeof description);
  std::printf("  model %s, product id 0x%X, module id %u, firmware 0x%08X, ports in/out %u/%u\n",
              narrow(description.model_name).c_str(), description.product_id, description.identification,
              block.firmware_version, block.input_ports, block.output_ports);

  std::printf("Writing 0x5A to output port 1 and reading the outputs back\n");
  // Two little-endian 32-bit numbers, first port 1 and count 1, then one data byte for that port.
  std::uint8_t write[9] = {1, 0, 0, 0, 1, 0, 0, 0, 0x5A};
  session.call(IOCTL_DIO_WRITE_OUTPUT, write, sizeof write);
  PortRange outputs{0, 4, 0};
  std::uint8_t out[4] = {};
  session.call(IOCTL_DIO_READ_OUTPUT, &outputs, sizeof outputs, out, sizeof out);
  std::printf("  outputs: %02X %02X %02X %02X\n", out[0], out[1], out[2], out[3]);

  std::printf("Driving input port 0 to 0x0F (inversion mask 0xFF on port 0) and reading two ports\n");
  module->set_input(0, 0x0F);
  module->set_input(1, 0xA0);
  // Written straight into the shared block, with no ioctl. Inverting all eight bits of 0x0F gives
  // 0xF0.
  block.input_inversion[0] = 0xFF;
  PortRange inputs{0, 2, 0};
  std::uint8_t in[2] = {};
  session.call(IOCTL_DIO_READ_INPUT, &inputs, sizeof inputs, in, sizeof in);
  std::printf("  inputs: %02X %02X\n", in[0], in[1]);

  std::printf("Waiting for line 8 (port 1, bit 0) to rise\n");
  HANDLE event = app.create_event(SynchronizationEvent);
  EventRegistration registration{12 + 8, 0, reinterpret_cast<std::uintptr_t>(event)};
  session.call(IOCTL_DAQ_REGISTER_EVENTS, &registration, sizeof registration);
  EventControl start{EVENT_CONTROL_START, 12 + 8, 0, 2};
  session.call(IOCTL_DIO_EVENT_CONTROL, &start, sizeof start);
  // 0xA0 to 0xA1 changes bit 0 alone. The rise comes after the registration and the start, so the
  // edge falls while the line is watched.
  module->set_input(1, 0xA1);
  // Negative means relative, in units of 100 ns: 10000 make a millisecond, so this is two seconds.
  const LONGLONG timeout = -10000LL * 2000;
  NTSTATUS waited = KeWaitForSingleObject(app.event(event), Executive, UserMode, FALSE, &timeout);
  const unsigned index = *event_id_to_index(12 + 8);
  const EventRecord& record = event_record(block, index);
  std::printf("  wait -> %s; latch %u; captured ports %u..%u: %02X %02X\n",
              waited == STATUS_SUCCESS ? "signalled" : "timed out", block.latches[index], record.first_port,
              record.first_port + record.count - 1, record.data[0], record.data[1]);
  // Cleared only after the latch has been printed, so the output shows the value the event left.
  exchange_latch(block, index, 0);

  EventControl stop{EVENT_CONTROL_STOP, 12 + 8, 0, 2};
  session.call(IOCTL_DIO_EVENT_CONTROL, &stop, sizeof stop);
  node.close(file);
  std::printf("Unplugging the module\n");
  node.remove();
  return waited == STATUS_SUCCESS ? 0 : 1;
}
