// Writes the usb_module target's seeds: the simulated module's real answers.
// Each seed's program runs on a device started on a simulated module whose
// every answer (descriptors, replies, interrupt packets, failures) is
// recorded into the input's streams as the module gave it, so that the
// hostile module replays exactly what the simulator said.
//   fuzz_usb_module_seeds DIRECTORY
#include <libusb.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "common/ioctl.h"
#include "common/records.h"
#include "sim/module.h"
#include "usb_bridge.h"
#include "usb_module.h"

namespace {

// Gives the kind byte that opens a recorded answer, which takes libusb's transfer status values.
// The named failures keep their own kind and every other one becomes LIBUSB_TRANSFER_ERROR. Kind
// 7, the module vanishing during a transfer, is not produced here.
libusb_transfer_status kind_of(USBD_STATUS status) {
  if (USBD_SUCCESS(status)) return LIBUSB_TRANSFER_COMPLETED;
  if (status == USBD_STATUS_STALL_PID) return LIBUSB_TRANSFER_STALL;
  if (status == USBD_STATUS_DEVICE_GONE) return LIBUSB_TRANSFER_NO_DEVICE;
  if (status == USBD_STATUS_TIMEOUT) return LIBUSB_TRANSFER_TIMED_OUT;
  if (status == USBD_STATUS_CANCELED) return LIBUSB_TRANSFER_CANCELLED;
  return LIBUSB_TRANSFER_ERROR;
}

// The simulated module, every answer it gives written down.
class Recorder final : public UsbBackend {
 public:
  Recorder(std::shared_ptr<sim::SimModule> module, fuzz::ModuleInput& input) : sim_(std::move(module)), in_(input) {}
  USB_DEVICE_DESCRIPTOR device_descriptor() override { return sim_->device_descriptor(); }
  std::vector<UsbInterfaceInfo> interfaces() override { return sim_->interfaces(); }
  bool connected() override { return sim_->connected(); }
  USBD_STATUS transfer(std::uint8_t endpoint, std::span<std::uint8_t> buffer, std::size_t& transferred,
                       std::chrono::milliseconds timeout) override {
    // The simulator runs first and without the lock, so an interrupt read that waits here does not
    // hold up the recording of other transfers.
    const USBD_STATUS status = sim_->transfer(endpoint, buffer, transferred, timeout);
    // Endpoint 0x83 is the interrupt pipe; its answers go to a stream of their own, because they
    // come independently of the order in which requests ask for the others.
    const bool interrupt = endpoint == 0x83;
    // An abort is the driver's own doing: the hostile module answers it by itself.
    if (!(interrupt && status == USBD_STATUS_CANCELED))
      record(interrupt ? in_.packets : in_.answers, status, (endpoint & 0x80) ? buffer.first(transferred) : std::span<std::uint8_t>{});
    return status;
  }
  USBD_STATUS control_transfer(const UsbSetupPacket& setup, std::span<std::uint8_t> buffer, std::size_t& transferred,
                               std::chrono::milliseconds timeout) override {
    const USBD_STATUS status = sim_->control_transfer(setup, buffer, transferred, timeout);
    // Bit 7 of the request type marks a transfer towards the host. Only then did the module supply
    // the bytes; for the other direction the buffer holds the host's data, so the answer is
    // recorded with length 0.
    record(in_.answers, status, (setup.request_type & 0x80) ? buffer.first(transferred) : std::span<std::uint8_t>{});
    return status;
  }
  void abort_endpoint(std::uint8_t endpoint) override { sim_->abort_endpoint(endpoint); }
  void reset_endpoint(std::uint8_t endpoint) override { sim_->reset_endpoint(endpoint); }
  sim::SimModule& sim() { return *sim_; }

 private:
  // Appends one answer as kind, length, bytes. A completed 4-byte read becomes 0, 4 and the four
  // bytes; a stall without data becomes 4, 0.
  void record(std::vector<std::uint8_t>& stream, USBD_STATUS status, std::span<const std::uint8_t> bytes) {
    // Held across all three appends, so that answers recorded from different threads cannot
    // interleave within a stream.
    std::lock_guard lock(mutex_);
    // The length field is one byte: of a 300-byte reply the first 255 are kept.
    const std::size_t n = std::min<std::size_t>(bytes.size(), 0xFF);
    stream.push_back(static_cast<std::uint8_t>(kind_of(status)));
    stream.push_back(static_cast<std::uint8_t>(n));
    stream.insert(stream.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  }
  std::shared_ptr<sim::SimModule> sim_;
  // Not owned: the input must outlive the recorder and every transfer made through it.
  fuzz::ModuleInput& in_;
  std::mutex mutex_;
};

// Program steps, in the layout of fuzz/usb_module.h.
struct Program {
  // Steps follow each other without separators, so each one's length fields must be exact or all
  // later steps are misread.
  std::vector<std::uint8_t> bytes;
  // Sends the record's memory as the request's input, so it must be plain data without pointers of
  // its own. Arrays land here too, with their full size; a bare {} cannot be deduced and takes the
  // overload below.
  template <class Record>
  Program& request(std::uint8_t code_index, const Record& record, std::uint16_t output_length = 0,
                   std::uint8_t handle = 0) {
    return request(code_index, {reinterpret_cast<const std::uint8_t*>(&record), sizeof record}, output_length, handle);
  }
  Program& request(std::uint8_t code_index, std::span<const std::uint8_t> input = {}, std::uint16_t output_length = 0,
                   std::uint8_t handle = 0) {
    const auto n = static_cast<std::uint16_t>(input.size());
    // The leading 0 is the request step, and both lengths are split low byte first. WRITE_OUTPUT
    // with four bytes gives 0, 0, 13, 4, 0, 0, 0 and then the input; an output length of 512 is
    // written as 0, 2.
    bytes.insert(bytes.end(), {0, handle, code_index, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                               static_cast<std::uint8_t>(output_length), static_cast<std::uint8_t>(output_length >> 8)});
    bytes.insert(bytes.end(), input.begin(), input.end());
    return *this;
  }
  Program& step(std::uint8_t what) {
    bytes.push_back(what);
    return *this;
  }
};

// Code indexes of the target's table.
enum : std::uint8_t {
  REGISTER = 0, UNREGISTER = 1, SIGNAL = 2, LOCATION = 3, FIRMWARE = 4, READ_USER = 5, WRITE_USER = 6, SHARED = 7,
  VERSION = 8, SETTINGS = 9, DESCRIPTION = 10, PORT_CONFIG = 11, READ_INPUT = 12, WRITE_OUTPUT = 13,
  READ_OUTPUT = 14, WRITE_BIT = 15, LINE_CONFIG = 16, EVENT_CONTROL = 17, VENDOR = 18
};
// Step 0 has no name here because request() writes it itself.
enum : std::uint8_t { STEP_VANISH = 1, STEP_PAUSE = 2, STEP_REOPEN = 3 };

std::vector<std::pair<std::string, Program>> programs() {
  const PortRange all_ports{0, 4, 0};
  const std::uint8_t outputs[] = {0, 2, 0x5A, 0xA5};
  const std::uint32_t bit[] = {0, 3, 1};
  const std::uint32_t device_change = 2;
  // The line event names handle 8, the synchronization event, and the port event handle 4, the
  // notification event, so the seeds cover both kinds.
  const EventRegistration line0{12, 0, fuzz::EVENT_HANDLES[1]};
  const EventRegistration port0{268, 0, fuzz::EVENT_HANDLES[0]};
  // Start and stop differ only in the first field; the second repeats the number used in the
  // registration.
  const EventControl start_line0{0, 12, 0, 1}, stop_line0{1, 12, 0, 1};
  const EventControl start_port0{0, 268, 0, 1}, stop_port0{1, 268, 0, 1};
  std::vector<std::pair<std::string, Program>> out;
  // With no steps, the seed holds just what the module answers while the device is started and
  // removed.
  out.push_back({"start", Program{}});
  out.push_back({"ports", Program{}
                              .request(READ_INPUT, all_ports, 4)
                              .request(WRITE_OUTPUT, outputs)
                              .request(READ_OUTPUT, all_ports, 4)
                              .request(WRITE_BIT, bit)
                              .request(VERSION, {}, 16)
                              .request(DESCRIPTION, {}, 512)
                              .request(LOCATION, {}, 256)
                              .request(READ_USER, {}, 128)
                              .request(SHARED, {}, 8)
                              .request(SETTINGS, {}, 64)});
  // Two pauses flip the input port twice, to 0xFF and back to 0, so the line changes in both
  // directions while the event is started.
  out.push_back({"line_event", Program{}
                                   .request(REGISTER, line0)
                                   .request(EVENT_CONTROL, start_line0)
                                   .step(STEP_PAUSE)
                                   .step(STEP_PAUSE)
                                   .request(READ_INPUT, all_ports, 4)
                                   .request(EVENT_CONTROL, stop_line0)
                                   .request(SIGNAL, device_change)
                                   .request(UNREGISTER)});
  // There is no UNREGISTER step, so the handles are closed without an explicit one.
  out.push_back({"port_event", Program{}
                                   .request(REGISTER, port0)
                                   .request(EVENT_CONTROL, start_port0)
                                   .step(STEP_PAUSE)
                                   .request(EVENT_CONTROL, stop_port0)});
  // The same read before and after the module leaves records both a normal reply and what follows
  // a removal.
  out.push_back({"vanish", Program{}.request(READ_INPUT, all_ports, 4).step(STEP_VANISH).request(READ_INPUT, all_ports, 4)});
  // The last argument sends the second read through handle 1 instead of 0.
  out.push_back({"reopen", Program{}.step(STEP_REOPEN).request(READ_INPUT, all_ports, 4).request(READ_INPUT, all_ports, 4, 1)});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::uint16_t models[] = {0x7210, 0x7220, 0x7230, 0x7240, 0x7250, 0x7260};
  int written = 0;
  for (const auto& [name, program] : programs()) {
    for (std::uint16_t model : models) {
      // "ports" runs on all six models and the other five programs on 0x7250 alone, which makes 6
      // + 5 = 11 seeds.
      if (name != "ports" && model != 0x7250) continue;
      // A new module for each seed, so that inputs and the unplugged fault of one run do not reach
      // the next.
      auto module = std::make_shared<sim::SimModule>(model, "SEED0001");
      const usb_bridge::Description truth = usb_bridge::Description::of(*module);
      fuzz::ModuleInput input;
      input.device = truth.device;
      input.configuration = truth.configuration;
      // String descriptor 0: total length 4, the descriptor type, then language 0x0409 (US
      // English) low byte first.
      input.languages = {4, LIBUSB_DT_STRING, 0x09, 0x04};
      input.serial = usb_bridge::string_descriptor(truth.serial);
      auto recorder = std::make_shared<Recorder>(module, input);
      // Outlives the single pauses: the first one sets port 0 to 0xFF, the second to 0, so each is
      // a real change.
      std::uint8_t level = 0;
      const fuzz::ModuleSteps steps{[&] {
                                      // A line change: the module sends its interrupt packet.
                                      recorder->sim().set_input(0, level ^= 0xFF);
                                      // Gives the interrupt reader time to fetch the packet before
                                      // the program's next step.
                                      std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                    },
                                    [&] { recorder->sim().set_fault(sim::Fault::Unplugged, true); }};
      // Must come before input.write: the recorder fills the answer and packet streams during this
      // run.
      fuzz::run_device(recorder, program.bytes, steps);
      char file[256];
      std::snprintf(file, sizeof file, "%s/%s_%04x", argv[1], name.c_str(), model);
      // The program's bytes go in last, as the input format takes everything after the streams as
      // the program.
      const std::vector<std::uint8_t> bytes = input.write(program.bytes);
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<std::streamsize>(bytes.size()));
      ++written;
    }
  }
  std::printf("%d seeds in %s\n", written, argv[1]);
  return 0;
}
