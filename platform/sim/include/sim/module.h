// A simulated MXR-7200 module behind the USB backend interface: the module's
// firmware behaviour, a test side to drive its inputs and inject faults, and a
// log of every packet on the wire. See sim/README.md for the behaviour choices.
#pragma once
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/models.h"
#include "common/usb_protocol.h"
#include "kernel/usb_backend.h"
#include "sim/packet_log.h"

namespace sim {

// The wire protocol's names (common/usb_protocol.h), plus the module's own endpoints.
using ::BULK_PACKET_SIZE;
using ::COMMAND_PACKET_SIZE;
using ::EP_BULK_IN;
using ::EP_BULK_OUT;
using ::EP_COMMAND_OUT;
using ::EP_INTERRUPT_IN;
using ::INTERRUPT_PACKET_SIZE;
using ::MANAGEMENT_MESSAGE_SIZE;
using ::USER_BLOCK_ADDRESS;
using ::USER_BLOCK_SIZE;
using ::VENDOR_RECORD_SIZE;
inline constexpr std::uint8_t EP_MANAGEMENT_OUT = 0x01;
inline constexpr std::uint8_t EP_MANAGEMENT_IN = 0x81;
inline constexpr std::uint8_t EP_REPLY_IN = EP_COMMAND_IN;

// Flash layout of the module.
inline constexpr std::uint32_t FLASH_SIZE = 0x200000;
inline constexpr std::uint32_t FLASH_SECTOR_SIZE = 0x10000;
inline constexpr std::uint32_t FLASH_PAGE_SIZE = 256;
inline constexpr std::uint32_t IMAGE_RECORD_ADDRESS = 0x10000;  // u32 version, then 12-byte model name
inline constexpr std::size_t IMAGE_MODEL_NAME_SIZE = 12;
inline constexpr std::uint32_t FINISH_ADDRESS = 0x10200;

inline constexpr std::uint8_t VENDOR_REQUEST = VENDOR_REQUEST_RECORD;
inline constexpr std::size_t SHORT_VENDOR_READ_SIZE = 64;  // what a read returns under Fault::ShortVendorRead

// Packets an in endpoint holds for a host that does not read; beyond it the oldest go.
inline constexpr std::size_t IN_QUEUE_LIMIT = 64;

inline constexpr std::uint32_t DEFAULT_FIRMWARE_VERSION = 0x01000300;  // "1.0.3.0"

struct SimConfig {
  std::uint16_t id_product = 0x7210;
  std::string serial = "MXR0001";
  // The standard module has 2; 1 or 3 make a module the driver must refuse.
  unsigned interface_count = 2;
  // Bulk out pipes added after the standard ones of interface 0 and 1, for a module
  // reporting more configured pipes than the driver's tables hold. At most 8 in all.
  std::array<unsigned, 2> extra_pipes{};
  // How many of the standard pipes of interface 0 and 1 the module has, first ones
  // first; fewer than 2 and 8 make a module without pipes the driver uses.
  std::array<unsigned, 2> standard_pipes{2, 8};
  std::uint32_t firmware_version = DEFAULT_FIRMWARE_VERSION;
  std::size_t packet_log_limit = 4096;
};

enum class Fault : std::uint8_t {
  Unplugged,        // connected() is false, every transfer fails with USBD_STATUS_DEVICE_GONE
  NoReply,          // commands run, but no reply, interrupt or vendor read data comes back
  InvalidReply,     // command replies carry byte 2 = 0
  TransferError,    // transfers stall and halt their endpoint until reset_endpoint
  ShortVendorRead,  // the vendor record read returns SHORT_VENDOR_READ_SIZE bytes
};

// What becomes of an out packet held until its transfer gave up (`SimModule::hold_out_packet`).
enum class Late : std::uint8_t {
  Lost,   // never taken: the module was busy until the host stopped offering it
  Lands,  // taken at the moment the host gave up, so it runs while the host counts it failed
};

struct ManagementMessage {
  std::uint32_t sequence;
  std::uint8_t endpoint;
  std::uint8_t operation;
  std::uint32_t value;
};

struct EndpointState {
  bool configured;              // operation 2 seen since the last operation 0
  std::uint32_t transfer_size;  // the value of the last operation 2
  bool halted;
  std::size_t queued;           // packets waiting for an in transfer
  std::size_t dropped;          // packets lost to IN_QUEUE_LIMIT
  std::chrono::milliseconds last_timeout;  // the bound the host gave its last transfer
  std::size_t made;             // packets queued, dropped ones included
  std::size_t delivered;        // packets taken by in transfers
};

// What one run of SimModule::generate made of its steps on the interrupt
// endpoint, and the processor time of the thread that made them.
struct GenerationCounts {
  std::uint64_t steps;
  std::uint64_t made;
  std::uint64_t delivered;
  std::uint64_t dropped;
  std::chrono::microseconds thread_time;
};

// The module state a test may want to assert on without going through commands.
struct ModuleSnapshot {
  std::array<std::uint8_t, 4> inputs;
  std::array<std::uint8_t, 4> outputs;
  std::uint32_t enable_mask;
  std::uint32_t polarity_mask;
  std::uint32_t both_edges_mask;
  std::uint8_t identification;
  std::uint32_t firmware_version;
  std::string firmware_model;
  std::array<std::uint8_t, USER_BLOCK_SIZE> user_block;
  std::array<std::uint8_t, VENDOR_RECORD_SIZE> vendor_record;
};

namespace detail {
struct Firmware;
}

class SimModule final : public UsbBackend {
 public:
  explicit SimModule(const SimConfig& config);  // throws std::invalid_argument for a bad config
  SimModule(std::uint16_t id_product, std::string serial);
  ~SimModule() override;
  SimModule(const SimModule&) = delete;
  SimModule& operator=(const SimModule&) = delete;

  // UsbBackend
  USB_DEVICE_DESCRIPTOR device_descriptor() override;
  std::vector<UsbInterfaceInfo> interfaces() override;
  bool connected() override;
  USBD_STATUS transfer(std::uint8_t endpoint, std::span<std::uint8_t> buffer, std::size_t& transferred,
                       std::chrono::milliseconds timeout) override;
  USBD_STATUS control_transfer(const UsbSetupPacket& setup, std::span<std::uint8_t> buffer,
                               std::size_t& transferred, std::chrono::milliseconds timeout) override;
  void abort_endpoint(std::uint8_t endpoint) override;
  void reset_endpoint(std::uint8_t endpoint) override;

  // Test side; every call is safe from any thread.
  const ModelInfo& model() const { return model_; }
  const std::string& serial() const { return config_.serial; }

  // Sets the levels of an input port; false for a port the model does not have.
  bool set_input(unsigned port, std::uint8_t value);
  // Input changes at a steady rate, made by a thread of the module's own
  // (named "sim-generator", so that its processor time can be told apart):
  // `steps` steps on deadlines `per_second` apart, each writing the low 24
  // bits of its CLOCK_MONOTONIC time in microseconds to input ports 1 to 3
  // (little-endian, the ports the model has) and then toggling line 0. With
  // only line 0's event enabled on both edges, that is one interrupt packet
  // per step, stamped with when it was made. Returns once every packet made
  // was taken or dropped, or 1 s after the last step.
  GenerationCounts generate(unsigned per_second, std::uint64_t steps);
  // Queues a packet as is on an in endpoint (false when there is no such in endpoint).
  bool inject(std::uint8_t endpoint, std::span<const std::uint8_t> packet);

  void set_fault(Fault fault, bool on);
  bool fault(Fault fault) const;
  // The out packet on `endpoint` that follows `skip` others is held, as by a
  // module busy elsewhere, until its transfer ends at its bound or by an abort;
  // then it meets `fate`. One packet only; a new hold replaces one not yet met.
  void hold_out_packet(std::uint8_t endpoint, std::size_t skip, Late fate);
  // Back to the state the module was made in (or settled in, below): factory
  // firmware, no faults, no endpoint configured, halted or holding packets, an
  // empty packet log. A transfer waiting meanwhile ends cancelled. For rigs
  // that reuse a module.
  void reset();
  // What reset() puts back from here on is the firmware, flash and endpoint
  // configuration (and each endpoint's last transfer bound) as they are now,
  // instead of the factory's: a rig that settles a module once its host has
  // started spares the host's start after every reset. Faults, halts, queues,
  // held packets and the log are never kept.
  void settle();
  // Moves with every call that may change the module: any transfer, an abort
  // or reset of an endpoint, and each change of the test side (reset included);
  // reads leave it. An equal count means nothing touched the module between,
  // so a rig that reuses one can leave it as it is.
  std::uint64_t changes() const;

  std::vector<PacketRecord> packets() const;
  void clear_packets();
  // True once `count` packets were logged since the last clear; false after `timeout`.
  bool wait_for_packets(std::size_t count, std::chrono::milliseconds timeout) const;
  // The management messages of the packet log, decoded.
  std::vector<ManagementMessage> management_messages() const;

  EndpointState endpoint_state(std::uint8_t endpoint) const;  // all zero for an unknown endpoint
  ModuleSnapshot snapshot() const;
  // Flash bytes; addresses beyond the flash read as 0xFF.
  std::vector<std::uint8_t> read_flash(std::uint32_t address, std::size_t length) const;

 private:
  struct Hold {
    std::size_t skip;
    Late fate;
  };
  // What settle() keeps of an endpoint: what its host last told it.
  struct Setup {
    bool configured = false;
    std::uint32_t transfer_size = 0;
    std::chrono::milliseconds last_timeout{0};
  };
  // Every field but the address and the abort count goes back at reset() (reset_state).
  struct Endpoint {
    UsbEndpointInfo info;
    bool configured = false;
    std::uint32_t transfer_size = 0;
    Setup settled;
    bool halted = false;
    std::uint64_t aborts = 0;
    std::size_t dropped = 0;
    std::size_t made = 0;
    std::size_t delivered = 0;
    std::chrono::milliseconds last_timeout{0};
    std::deque<std::vector<std::uint8_t>> queue;
    std::optional<Hold> hold;
  };

  static void reset_state(Endpoint& endpoint);
  Endpoint* find_endpoint(std::uint8_t address);
  const Endpoint* find_endpoint(std::uint8_t address) const;
  USBD_STATUS link_status(Endpoint& endpoint);
  USBD_STATUS receive(std::unique_lock<std::mutex>& lock, Endpoint& endpoint, std::span<std::uint8_t> buffer,
                      std::size_t& transferred, std::chrono::milliseconds timeout);
  USBD_STATUS accept_out(const Endpoint& endpoint, std::span<const std::uint8_t> packet);
  bool held(Endpoint& endpoint);
  USBD_STATUS accept_late(std::unique_lock<std::mutex>& lock, Endpoint& endpoint, std::span<const std::uint8_t> packet,
                          std::chrono::milliseconds timeout);
  USBD_STATUS execute_out(std::uint8_t endpoint, std::span<const std::uint8_t> packet);
  void run_management(std::span<const std::uint8_t> message);
  void queue_reply(std::uint8_t endpoint, std::vector<std::uint8_t> packet);
  void enqueue(Endpoint& endpoint, std::vector<std::uint8_t> packet);
  void log(PacketRecord record);

  const SimConfig config_;
  const ModelInfo& model_;
  const USB_DEVICE_DESCRIPTOR descriptor_;
  const std::vector<UsbInterfaceInfo> interfaces_;

  mutable std::mutex mutex_;
  std::condition_variable in_changed_;          // queue, abort, unplug or fault changes
  mutable std::condition_variable log_changed_;
  std::vector<Endpoint> endpoints_;
  std::array<bool, 5> faults_{};
  std::uint64_t unplugs_ = 0;
  std::uint64_t changes_ = 0;
  std::unique_ptr<detail::Firmware> firmware_;
  std::unique_ptr<detail::Firmware> settled_;  // what reset() puts back; the factory's until settle()
  PacketLog log_;
};

}  // namespace sim
