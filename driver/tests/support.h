// A plugged simulated module with the driver loaded, and processes that open it.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/ioctl.h"
#include "common/records.h"
#include "common/shared_block.h"
#include "common/status.h"
#include "common/usb_protocol.h"
#include "driver/driver.h"
#include "kernel/diagnostics.h"
#include "kernel/iomgr.h"
#include "sim/module.h"

inline constexpr ACCESS_MASK READ_ONLY = GENERIC_READ;
inline constexpr ACCESS_MASK READ_WRITE = GENERIC_READ | GENERIC_WRITE;

// output keeps the full length the caller asked for; information is the byte count the request
// reported.
struct Reply {
  NTSTATUS status;
  ULONG_PTR information;
  std::vector<std::uint8_t> output;
};

// Copies the object's raw bytes, padding included, so T must be trivially copyable.
template <class T>
std::vector<std::uint8_t> bytes_of(const T& value) {
  std::vector<std::uint8_t> v(sizeof value);
  std::memcpy(v.data(), &value, sizeof value);
  return v;
}

// Little-endian whatever the host's order: 0x200 becomes 00 02 00 00.
inline std::vector<std::uint8_t> u32s(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> v;
  for (auto w : words)
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  return v;
}

class DriverTest : public ::testing::Test {
 protected:
  explicit DriverTest(std::uint16_t id_product = 0x7250) : module(std::make_shared<sim::SimModule>(id_product, "SN0001")) {}

  void SetUp() override {
    // The driver member is already loaded here, so its load-time allocations belong to the
    // baseline and don't count as leaks.
    baseline = kernel_counters();
    node = std::make_unique<kio::DeviceNode>(driver, module, u"Port_#0002.Hub_#0001");
    ASSERT_EQ(node->start(), STATUS_SUCCESS);
    // Drops the traffic of the start, so a test sees just the packets it caused.
    module->clear_packets();
  }

  void TearDown() override {
    // Faults and the send bound outlive the fixture, so they are put back before the next test.
    clear_kernel_faults();
    set_default_send_bound_ms(5000);
    // Destroying the node closes handles a test left open, so it must come before the counters are
    // read.
    node.reset();
    const KernelCounters now = kernel_counters();
    EXPECT_EQ(now.pool_allocations, baseline.pool_allocations) << "pool blocks leaked";
    EXPECT_EQ(now.memory_objects, baseline.memory_objects) << "memory objects leaked";
  }

  // Expects success; a test of a refused open calls node->open itself.
  kio::File* open(ACCESS_MASK access, KProcess* process = nullptr) {
    kio::File* file = nullptr;
    EXPECT_EQ(node->open(process ? *process : app, access, &file), STATUS_SUCCESS);
    return file;
  }

  Reply call(kio::File* file, ULONG code, const std::vector<std::uint8_t>& input = {}, std::size_t output_length = 0,
             kio::IoOptions options = {}) {
    Reply r{};
    // The filler tells bytes the driver left untouched from zeros it wrote.
    r.output.assign(output_length, 0xEE);
    // Empty input and zero output length go down as null pointers.
    auto result = node->ioctl(file, code, input.empty() ? nullptr : input.data(), input.size(),
                              output_length ? r.output.data() : nullptr, output_length, options);
    r.status = result.status;
    r.information = result.information;
    return r;
  }

  // The reference is valid until the file is closed, which removes its mapping.
  SharedDeviceBlock& block_of(kio::File* file) {
    Reply r = call(file, IOCTL_DAQ_GET_SHARED_BLOCK, {}, 8);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    std::uint64_t address = 0;
    std::memcpy(&address, r.output.data(), 8);
    return *reinterpret_cast<SharedDeviceBlock*>(static_cast<std::uintptr_t>(address));
  }

  // Command packets the host sent, in order.
  std::vector<std::vector<std::uint8_t>> sent_commands() {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& p : module->packets())
      if (p.direction == sim::PacketDirection::Out && p.endpoint == EP_COMMAND_OUT) out.push_back(p.data);
    return out;
  }

  KernelCounters baseline{};
  KProcess app{"app"};  // outlives the node, which closes its handles
  std::shared_ptr<sim::SimModule> module;
  kio::LoadedDriver driver{DriverEntry};
  std::unique_ptr<kio::DeviceNode> node;
};
