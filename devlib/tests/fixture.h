// A device object over the recording stand-in, in a fresh machine root.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "recorder.h"
#include "test_support.h"
#include "win32/machine.h"
#include "zel7200dio/device_object.h"

// Each test starts with a new recorder and a temporary machine root, and the block is filled in
// before the library opens it. DeviceTest then creates the object and fetches its module through
// it. Requests from that setup are dropped, so tests count from zero. Scripted answers and edited
// block fields act on the next library call.
inline constexpr DWORD DEVICE_NUMBER = 7;
inline constexpr DWORD CONTROL_MODE = 1;

// The stand-in, fresh, with an MXR-7250 behind it.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win32_set_root(root_.path().c_str());
    recorder::reset();
    model(0x828, 4, 4, 4);
  }
  void TearDown() override { win32_set_root(""); }

  SharedDeviceBlock& block() { return recorder::current().block; }
  std::uint8_t* raw_block() { return reinterpret_cast<std::uint8_t*>(&block()); }
  void model(std::uint32_t product_id, std::uint8_t inputs, std::uint8_t outputs, std::uint8_t interrupt_ports) {
    block().product_id = product_id;
    block().input_ports = inputs;
    block().output_ports = outputs;
    block().interrupt_ports = interrupt_ports;
  }
  std::vector<recorder::Request>& requests() { return recorder::current().requests; }
  // The factory's object, or null with the code in `status`.
  static DeviceObject* create(DWORD number, DWORD mode, DWORD* status = nullptr) {
    // Seeded with a non-null value, so a null result proves that the factory cleared the pointer
    // itself.
    DeviceInterface* object = reinterpret_cast<DeviceInterface*>(std::uintptr_t{1});
    const DWORD result = ZDaqDeviceObjectCreate(number, mode, &object);
    if (status) *status = result;
    return static_cast<DeviceObject*>(object);
  }
  // Every request is answered with `status` and `output`.
  void answer(DWORD status, std::vector<std::uint8_t> output = {}) {
    // Both values are captured by copy; the answer holds until the next call or a recorder reset.
    recorder::current().answer = [status, output](const recorder::Request&) { return recorder::Answer{status, output}; };
  }

 private:
  test_support::TempDir root_{"devlib"};
};

// An open device object and its module.
class DeviceTest : public RecorderTest {
 protected:
  void SetUp() override {
    RecorderTest::SetUp();
    device = create(DEVICE_NUMBER, CONTROL_MODE);
    ASSERT_NE(device, nullptr);
    ZDaqInterface* found = nullptr;
    ASSERT_EQ(device->QueryModule(ZDAQ_MODULE_KIND_DIO, 0, &found), 0u);
    dio = static_cast<DioModuleInterface*>(found);
    requests().clear();
  }
  void TearDown() override {
    // A failed assertion in SetUp still leads here, possibly with no object. Release comes before
    // the base teardown, while the machine root is still set.
    if (device) device->Release();
    RecorderTest::TearDown();
  }

  DeviceObject* device = nullptr;
  DioModuleInterface* dio = nullptr;
};

template <typename T>
std::vector<std::uint8_t> bytes_of(const T& value) {
  std::vector<std::uint8_t> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// Lowest byte first, as the records are laid out: 0x828 becomes 28 08 00 00.
inline std::vector<std::uint8_t> u32s(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t w : words)
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  return bytes;
}

inline std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
