// The driver's dispatcher through the I/O manager: a program of opens with any
// access, closes, and I/O-control requests with any code, lengths and records
// on control and plain handles, while the simulated module's faults, inputs
// and removal change under it. At the end of every run each handle is closed,
// and every pool block, memory object and user mapping of the shared block
// the driver took must be back.
//
// One started device per model lives from run to run, and each run begins
// where a freshly started device does: what a run can change is put back
// after it (a module the run reached is reset to the state the start left it
// in, the shared block rewritten as it was after the start), and a device the
// run removed is made anew on its module.
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/ioctl.h"
#include "common/shared_block.h"
#include "common/usb_protocol.h"
#include "driver/driver.h"
#include "fuzz_support.h"
#include "kernel/diagnostics.h"
#include "kernel/iomgr.h"
#include "sim/module.h"

namespace {

constexpr std::array<std::uint16_t, 6> kModels = {0x7210, 0x7220, 0x7230, 0x7240, 0x7250, 0x7260};
constexpr std::array<std::uint32_t, 19> kCodes = {
    IOCTL_DAQ_REGISTER_EVENTS, IOCTL_DAQ_UNREGISTER_EVENTS, IOCTL_DAQ_SIGNAL_EVENT,     IOCTL_DAQ_GET_LOCATION,
    IOCTL_DAQ_FIRMWARE_TRANSFER, IOCTL_DAQ_READ_USER_BLOCK, IOCTL_DAQ_WRITE_USER_BLOCK, IOCTL_DAQ_GET_SHARED_BLOCK,
    IOCTL_DAQ_GET_DRIVER_VERSION, IOCTL_DAQ_PORT_SETTINGS,  IOCTL_DAQ_GET_DESCRIPTION,  IOCTL_DIO_SET_PORT_CONFIG,
    IOCTL_DIO_READ_INPUT,        IOCTL_DIO_WRITE_OUTPUT,    IOCTL_DIO_READ_OUTPUT,      IOCTL_DIO_WRITE_OUTPUT_BIT,
    IOCTL_DIO_SET_LINE_CONFIG,   IOCTL_DIO_EVENT_CONTROL,   IOCTL_DAQ_PATCH_VENDOR_RECORD};
// The access a caller may ask for: read, read-write, the control handle's
// FILE_WRITE_ATTRIBUTES, or anything at all.
constexpr std::array<ACCESS_MASK, 4> kAccess = {GENERIC_READ, GENERIC_READ | GENERIC_WRITE,
                                                GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0};
constexpr std::size_t kMaxLength = 4096;
constexpr std::array<std::uint8_t, 3> kInEndpoints = {EP_COMMAND_IN, EP_INTERRUPT_IN, EP_BULK_IN};

// A view of a device's shared block in the application process.
class BlockView {
 public:
  explicit BlockView(const PoolPages& pages) : size_(pages.block_size) {
    void* base = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, pages.fd, 0);
    if (base == MAP_FAILED) std::abort();
    base_ = static_cast<std::uint8_t*>(base);
  }
  ~BlockView() { munmap(base_, size_); }
  BlockView(const BlockView&) = delete;
  BlockView& operator=(const BlockView&) = delete;
  std::size_t size() const { return size_; }
  std::uint8_t* at(std::size_t offset) const { return base_ + offset; }

 private:
  std::size_t size_;
  std::uint8_t* base_;
};

// The application process. An mmap and munmap per handle cost more than the
// rest of an open and its close, so it keeps one view of each shared block for
// the life of its device and hands out addresses in it, counting the mappings
// itself: an unmap it never handed out, or a mapping a run leaves behind (a
// handle closed without its unmap), traps.
class App final : public KProcess {
 public:
  App() : KProcess("fuzz") {}
  PVOID map_user(PMDL mdl) override {
    const std::optional<PoolPages> pages = mdl_pages(mdl);
    if (!pages) return nullptr;
    last_pages = pages;
    auto& view = views_[pages->fd];
    if (!view) view = std::make_unique<BlockView>(*pages);
    if (view->size() != pages->block_size) __builtin_trap();
    ++mappings_;
    return view->at(pages->offset);
  }
  void unmap_user(PVOID base, PMDL mdl) override {
    const std::optional<PoolPages> pages = mdl_pages(mdl);
    if (!base || !pages) return;
    if (mappings_ == 0 || base != block(*pages)) __builtin_trap();
    --mappings_;
  }
  std::uint8_t* block(const PoolPages& pages) const { return views_.at(pages.fd)->at(pages.offset); }
  // The block's memory goes with its device; the descriptor's number may come back for another.
  void forget(const PoolPages& pages) { views_.erase(pages.fd); }
  int mappings() const { return mappings_; }
  std::optional<PoolPages> last_pages;

 private:
  std::map<int, std::unique_ptr<BlockView>> views_;
  int mappings_ = 0;
};

struct World {
  World() {
    // The user block write's half-second stall and the wait for a silent
    // module's answer (the driver gives every transfer 30 ms) only slow the search.
    cap_stalls(1);
    cap_send_bounds_ms(2);
    // Handles a record may name: events of both kinds and an object of another type.
    app.create_event(NotificationEvent);
    app.create_event(SynchronizationEvent);
    app.create_other_object();
  }
  kio::LoadedDriver driver{DriverEntry};
  App app;
};

class Device {
 public:
  Device(World& world, std::uint16_t model)
      : world_(world), module_(std::make_shared<sim::SimModule>(model, "FUZZ0001")) {
    start();
  }
  ~Device() { stop(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  sim::SimModule& module() const { return *module_; }
  kio::DeviceNode& node() const { return *node_; }

  // Back to the state of a device just started, once the run's handles are
  // closed. The module was settled once started, so its reset puts back the
  // start's work as well (the endpoints the D0 entry configured); a module the
  // run never reached needs not even that. A removed device is made anew.
  void restore() {
    if (node_->removed()) {
      stop();
      module_->reset();
      start();
    } else if (module_->changes() != settled_) {
      module_->reset();
      settled_ = module_->changes();
    }
    std::memcpy(world_.app.block(pages_), started_.data(), started_.size());
  }

 private:
  void start() {
    node_ = std::make_unique<kio::DeviceNode>(world_.driver, module_, u"Port_#0001.Hub_#0001");
    if (!NT_SUCCESS(node_->start())) __builtin_trap();
    pages_ = block_pages();
    std::memcpy(started_.data(), world_.app.block(pages_), started_.size());
    module_->settle();
    settled_ = module_->changes();
  }
  void stop() {
    node_.reset();
    world_.app.forget(pages_);
  }
  // An open maps the block into the process; its pages are noted there.
  PoolPages block_pages() {
    world_.app.last_pages.reset();
    kio::File* file = nullptr;
    if (!NT_SUCCESS(node_->open(world_.app, GENERIC_READ, &file))) __builtin_trap();
    node_->close(file);
    if (!world_.app.last_pages) __builtin_trap();
    return *world_.app.last_pages;
  }

  World& world_;
  std::shared_ptr<sim::SimModule> module_;
  std::unique_ptr<kio::DeviceNode> node_;
  PoolPages pages_{};
  std::uint64_t settled_ = 0;  // the module's count of changes when it was last as started
  std::array<std::uint8_t, SHARED_BLOCK_SIZE> started_{};
};

struct Run {
  Device& device;
  std::vector<kio::File*> files;
};

kio::File* pick(Run& run, std::uint8_t index) {
  return run.files.empty() ? nullptr : run.files[index % run.files.size()];
}

// A caller's buffer kept for the process, of which only the bytes within a
// request's length are addressable: a copy past that length is caught as
// with a buffer of exactly that length, without the allocation, fill and
// quarantine of one per request. (Outside AddressSanitizer builds the poisoning
// is nothing.)
class CallerBuffer {
 public:
  CallerBuffer() = default;
  CallerBuffer(const CallerBuffer&) = delete;
  CallerBuffer& operator=(const CallerBuffer&) = delete;
  // `length` zeros, then `given` over their front; null when empty, as a caller passes.
  std::uint8_t* hold(std::size_t length, std::span<const std::uint8_t> given = {}) {
    ASAN_POISON_MEMORY_REGION(bytes_.get(), kMaxLength);
    if (length == 0) return nullptr;
    ASAN_UNPOISON_MEMORY_REGION(bytes_.get(), length);
    std::memset(bytes_.get(), 0, length);
    std::copy_n(given.begin(), std::min(given.size(), length), bytes_.get());
    return bytes_.get();
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_ = std::make_unique<std::uint8_t[]>(kMaxLength);
};

void request(Run& run, fuzz::Input& in) {
  static CallerBuffer input;
  static CallerBuffer output;
  kio::File* file = pick(run, in.take<std::uint8_t>());
  const auto which = in.take<std::uint8_t>();
  const std::uint32_t code = which < kCodes.size() ? kCodes[which] : in.take<std::uint32_t>();
  const std::size_t input_length = in.take<std::uint16_t>() % (kMaxLength + 1);
  const std::size_t output_length = in.take<std::uint16_t>() % (kMaxLength + 1);
  const auto given = in.bytes(input_length);
  if (file == nullptr) return;
  const kio::IoResult r = run.device.node().ioctl(file, code, input.hold(input_length, given), input_length,
                                                  output.hold(output_length), output_length);
  // A success never reports more output than the caller's buffer holds (a
  // request without output may report a count, as the firmware transfer's 2:
  // the I/O manager copies nothing then).
  if (NT_SUCCESS(r.status) && output_length != 0 && r.information > output_length) __builtin_trap();
}

void change_module(Run& run, fuzz::Input& in) {
  sim::SimModule& module = run.device.module();
  const auto what = in.take<std::uint8_t>();
  const auto value = in.take<std::uint8_t>();
  switch (what % 4) {
    case 0: module.set_fault(static_cast<sim::Fault>(value % 5), (value & 0x80) == 0); break;
    case 1: module.set_input(value % 4, in.take<std::uint8_t>()); break;
    case 2: module.inject(kInEndpoints[value % kInEndpoints.size()], in.bytes(32)); break;
    case 3:
      if (!run.device.node().removed()) run.device.node().remove();
      break;
  }
}

void open_file(Run& run, World& world, fuzz::Input& in) {
  kio::File* file = nullptr;
  const auto choice = in.take<std::uint8_t>();
  const ACCESS_MASK access = choice < kAccess.size() - 1 ? kAccess[choice] : in.take<std::uint32_t>();
  if (NT_SUCCESS(run.device.node().open(world.app, access, &file))) run.files.push_back(file);
}

void close_file(Run& run, fuzz::Input& in) {
  if (run.files.empty()) return;
  const std::size_t i = in.take<std::uint8_t>() % run.files.size();
  run.device.node().close(run.files[i]);
  run.files.erase(run.files.begin() + static_cast<std::ptrdiff_t>(i));
}

void play(Run& run, World& world, fuzz::Input& in) {
  while (!in.empty()) {
    switch (in.take<std::uint8_t>() % 4) {
      case 0: open_file(run, world, in); break;
      case 1: close_file(run, in); break;
      case 2: request(run, in); break;
      case 3: change_module(run, in); break;
    }
  }
  for (kio::File* file : run.files) run.device.node().close(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  static std::array<std::unique_ptr<Device>, kModels.size()> devices;
  fuzz::Input in(data, size);
  const std::size_t model = in.take<std::uint8_t>() % kModels.size();
  std::unique_ptr<Device>& device = devices[model];
  if (!device) device = std::make_unique<Device>(world, kModels[model]);
  const KernelCounters before = kernel_counters();
  Run run{*device, {}};
  play(run, world, in);
  // Every handle is closed: no control handle has an event started, so no
  // device reads its interrupt pipe.
  if (kernel_counters().running_readers != 0) __builtin_trap();
  device->restore();
  const KernelCounters after = kernel_counters();
  if (after.pool_allocations != before.pool_allocations || after.memory_objects != before.memory_objects ||
      world.app.mappings() != 0)
    __builtin_trap();
  return 0;
}
