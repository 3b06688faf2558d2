// The device library as a framework loads it, against zeldaqd with a
// simulated MXR-7250: values on the module, events across processes, and the
// settings caches shared by two processes.
#include <dlfcn.h>

#include <thread>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "win32/sync.h"
#include "zel7200dio/device_object.h"

namespace {

using namespace std::chrono_literals;

constexpr DWORD READ = ZDAQ_PROPERTY_READ;
// A write is the absence of the read flag, so other flags such as the announcement can be combined
// with it.
constexpr DWORD WRITE = 0;
// This is shorter than the 20 seconds the parent allows a child, so a missed event ends in the
// child's own exit code and not in the parent's timeout.
constexpr DWORD WAIT_BOUND_MS = 10000;

// The library loaded by name and its export looked up, as the framework does.
class Library {
 public:
  // RTLD_NOW resolves every symbol at load, so a missing one fails here and not in the middle of a
  // test. A failed load leaves create() null, which SetUp checks.
  Library() : handle_(dlopen(ZEL7200DIO_PATH, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_) create_ = reinterpret_cast<ZDaqDeviceObjectCreateFn>(dlsym(handle_, "ZDaqDeviceObjectCreate"));
  }
  ~Library() {
    // Unloading removes the code of any object still alive. Tests keep each Device as a local, so
    // it is released before the fixture's library goes.
    if (handle_) dlclose(handle_);
  }
  // A copy would close the same handle twice.
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ZDaqDeviceObjectCreateFn create() const { return create_; }

 private:
  void* handle_;
  ZDaqDeviceObjectCreateFn create_ = nullptr;
};

// A device object of this process, released on destruction.
struct Device {
  // The factory writes the object pointer while the status is being initialised. Without the
  // export, the status becomes 0xFFFFFFFF, so ready() is false and nothing is called.
  Device(const Library& library, DWORD access_mode)
      : status(library.create() ? library.create()(0, access_mode, &object) : 0xFFFFFFFF) {
    ZDaqInterface* found = nullptr;
    if (status == 0 && object->QueryModule(ZDAQ_MODULE_KIND_DIO, 0, &found) == 0)
      dio = static_cast<DioModuleInterface*>(found);
  }
  ~Device() {
    // Only the device is released; the module obtained from it goes with it.
    if (object) object->Release();
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  bool ready() const { return status == 0 && dio; }

  // Declared before the status, whose initialiser fills them.
  DeviceInterface* object = nullptr;
  DioModuleInterface* dio = nullptr;
  DWORD status;
};

class DeviceLibrary : public e2e::ConfiguredTest {
 protected:
  DeviceLibrary() : ConfiguredTest({"MXR-7250@ALPHA"}) {}
  void SetUp() override {
    ConfiguredTest::SetUp();
    ASSERT_NE(library.create(), nullptr) << dlerror();
  }
  // The assertion returns from this helper only, so after a failure the calling test carries on,
  // already marked as failed.
  void set_input(unsigned port, unsigned value) { ASSERT_EQ(e2e::set_input(daemon.root(), "ALPHA", port, value), ""); }
  Library library;
};

TEST_F(DeviceLibrary, PortsAndLinesReachTheModule) {
  Device device(library, 1);
  ASSERT_TRUE(device.ready()) << std::hex << device.status;
  const BYTE outputs[2] = {0x5A, 0xC3};
  ASSERT_EQ(device.dio->WriteOutputPorts(1, 2, outputs), 0u);
  // Any non-zero value sets the line: bit 3 of port 0 gives the 0x08 read back below, while ports
  // 1 and 2 keep the two bytes written before.
  ASSERT_EQ(device.dio->WriteOutputBit(0, 3, 0x80), 0u);
  BYTE state[4] = {};
  ASSERT_EQ(device.dio->ReadBackOutputPorts(0, 4, state), 0u);
  EXPECT_EQ(state[0], 0x08);
  EXPECT_EQ(state[1], 0x5A);
  EXPECT_EQ(state[2], 0xC3);
  BYTE bit = 0;
  EXPECT_EQ(device.dio->ReadBackOutputBit(2, 7, &bit), 0u);
  EXPECT_EQ(bit, 1);

  set_input(2, 0x0F);
  BYTE inputs[4] = {};
  ASSERT_EQ(device.dio->ReadInputPorts(2, 1, inputs), 0u);
  EXPECT_EQ(inputs[0], 0x0F);
  BYTE mask[4] = {0, 0, 0xFF, 0};
  DWORD count = sizeof mask;
  ASSERT_EQ(device.dio->Property(354, &count, mask, WRITE), 0u);
  ASSERT_EQ(device.dio->ReadInputPorts(6, 1, inputs), 0xA0000001u);  // port 6 of 4 wraps to port 2
  EXPECT_EQ(inputs[0], 0xF0);
  EXPECT_EQ(device.dio->ReadInputBit(2, 4, &bit), 0u);
  EXPECT_EQ(bit, 1);
}

TEST_F(DeviceLibrary, TheDeviceAnswersItsOwnProperties) {
  Device device(library, 0);
  ASSERT_TRUE(device.ready()) << std::hex << device.status;
  DWORD product = 0, count = sizeof product;
  ASSERT_EQ(device.object->Property(8, &count, &product, READ), 0u);
  EXPECT_EQ(product, 0x828u);
  char16_t version[16] = {};
  // The count is both input and output, so it is set again before every call.
  count = sizeof version;
  ASSERT_EQ(device.object->Property(11, &count, version, READ), 0u);
  EXPECT_EQ(std::u16string(version), u"4.0.2.0");
  std::uint32_t lines = 0;
  count = sizeof lines;
  ASSERT_EQ(device.dio->Property(102, &count, &lines, READ), 0u);
  EXPECT_EQ(lines, 32u);
}

TEST_F(DeviceLibrary, AFailedPortReadIsReportedWithTheDriversCode) {
  Device device(library, 1);
  ASSERT_TRUE(device.ready()) << std::hex << device.status;
  // The fault is set only after the device is ready, so it hits the reads and not the opening.
  ASSERT_EQ(e2e::zeldaq(daemon.root(), {"sim", "fault", "ALPHA", "no-reply"}).status, 0);
  BYTE inputs[4] = {0xAA};
  EXPECT_EQ(device.dio->ReadInputPorts(0, 1, inputs), 0xE0000023u);
  EXPECT_EQ(inputs[0], 0xAA);
  BYTE bit = 0x55;
  EXPECT_EQ(device.dio->ReadBackOutputBit(0, 0, &bit), 0xE0000023u);
  EXPECT_EQ(bit, 0x55);
}

TEST_F(DeviceLibrary, ALineEventWakesAThreadWaitingInAnotherProcess) {
  // The line must start low, so that setting it later is a change.
  set_input(1, 0x00);
  e2e::Pipe to_parent;
  // The child's return value is its exit code, with a different number for each step that fails.
  const pid_t child = e2e::spawn([&] {
    Device device(library, 1);
    if (!device.ready()) return 1;
    const DWORD line8 = 20;
    HANDLE event = nullptr;
    BYTE* captured = nullptr;
    if (device.dio->EventHandle(line8, &event) != 0 || device.dio->StartEvent(line8, 0, 2, &captured) != 0) return 2;
    DWORD waited = WAIT_FAILED;
    std::thread waiter([&] { waited = WaitForSingleObject(event, WAIT_BOUND_MS); });
    // The parent is told only after the event has been started. If the change comes before the
    // thread waits, the signal stays set until a wait takes it.
    to_parent.put('r');
    waiter.join();
    if (waited != WAIT_OBJECT_0) return 3;
    ZDaqEventStatus status{};
    // The captured range began at port 0, so index 1 holds port 1 and must show the new value.
    if (device.dio->EventStatus(line8, &status) != 0 || status.latched != 1 || captured[1] != 0x01) return 4;
    if (device.dio->ClearEventStatus(line8) != 0 || device.dio->EventStatus(line8, &status) != 0) return 5;
    return status.latched == 0 ? 0 : 6;
  });
  ASSERT_EQ(to_parent.get(15s), 'r');
  set_input(1, 0x01);
  EXPECT_EQ(e2e::wait_child(child, 20s), 0);
}

TEST_F(DeviceLibrary, AnAnnouncedWriteWakesTheChangeEventInAnotherProcess) {
  e2e::Pipe to_parent;
  const pid_t child = e2e::spawn([&] {
    Device reader(library, 0);
    HANDLE event = nullptr;
    if (!reader.ready() || reader.object->EventHandle(2, &event) != 0) return 1;
    to_parent.put('r');
    // The reader has done nothing but ask for event 2, and it opened the device with mode 0.
    return WaitForSingleObject(event, WAIT_BOUND_MS) == WAIT_OBJECT_0 ? 0 : 2;
  });
  Device control(library, 1);
  ASSERT_TRUE(control.ready()) << std::hex << control.status;
  ASSERT_EQ(to_parent.get(15s), 'r');
  BYTE triggers[32] = {};
  DWORD count = sizeof triggers;
  // The announce flag on the write is what signals event 2 in the other process.
  EXPECT_EQ(control.dio->Property(124, &count, triggers, WRITE | ZDAQ_PROPERTY_ANNOUNCE), 0u);
  EXPECT_EQ(e2e::wait_child(child, 20s), 0);
}

TEST_F(DeviceLibrary, TwoProcessesShareTheSettingsCaches) {
  // One process writes block 1 and ends; the next writes only the value, and
  // block 1 goes with it from the cache the first left in the shared block.
  const pid_t child = e2e::spawn([&] {
    Device first(library, 1);
    BYTE block[4] = {1, 2, 3, 4};
    DWORD count = sizeof block;
    if (first.status != 0) return 1;
    return first.object->Property(446, &count, block, WRITE) == 0 ? 0 : 2;
  });
  // The first process must have ended before the second device opens, so the values can have
  // survived only outside it.
  ASSERT_EQ(e2e::wait_child(child, 20s), 0);
  Device second(library, 1);
  ASSERT_TRUE(second.ready()) << std::hex << second.status;
  BYTE value = 9;
  DWORD count = 1;
  ASSERT_EQ(second.object->Property(448, &count, &value, WRITE), 0u);
  BYTE read[16] = {};
  count = sizeof read;
  ASSERT_EQ(second.object->Property(446, &count, read, READ), 0u);
  // The buffer offers 16 bytes, and the call reports the 4 it filled.
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(std::vector<BYTE>(read, read + 4), (std::vector<BYTE>{1, 2, 3, 4}));
  // The variable is cleared so that the 9 can only come from the read.
  value = 0;
  count = 1;
  ASSERT_EQ(second.object->Property(448, &count, &value, READ), 0u);
  EXPECT_EQ(value, 9);
}

}  // namespace
