// Handles of zeldaqd's devices through zeldaqutil, from this process and from
// forked children: opening by device number, the control handle, the shared
// page, access checks and concurrent requests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "common/ioctl.h"
#include "common/records.h"
#include "common/status.h"
#include "host/control.h"
#include "kernel/ntstatus.h"
#include "win32/machine.h"
#include "win32/sync.h"
#include "e2e_support.h"

namespace {

using namespace std::chrono_literals;
// Exercises opens, closes and requests on the handles of two modules. An Opened object carries the
// open's status, the handle and the mapped block; its second argument is the mode, 1 for the
// control handle that writes need and 0 for a reader. Tests across processes spawn a child whose
// nonzero exit codes tell which step failed, with pipes ordering the two sides where one must wait
// for the other.
constexpr DWORD code(NTSTATUS status) { return static_cast<DWORD>(status); }

// The modules get device numbers in list order: ALPHA is 0 and BETA is 1. Having two lets a test
// tell a rule per device from one for the whole daemon.
class Handles : public e2e::ConfiguredTest {
 protected:
  Handles() : ConfiguredTest({"MXR-7250@ALPHA", "MXR-7230@BETA"}) {}
};

TEST_F(Handles, OpenByDeviceNumberMapsTheBlockTheDriverReports) {
  e2e::Opened alpha(0, 0), beta(1, 0);
  ASSERT_EQ(alpha.status, 0u);
  ASSERT_EQ(beta.status, 0u);
  EXPECT_EQ(alpha.block->size, 704u);
  EXPECT_EQ(alpha.block->product_id, 0x828u);
  EXPECT_EQ(beta.block->product_id, 0x825u);
  EXPECT_STREQ(alpha.block->model_name_a, "MXR-7250");
  // Refreshed at open from the module's device information.
  EXPECT_EQ(alpha.block->firmware_version, 0x01000300u);
  // The driver reports the address at which the block is mapped in the calling process, so it must
  // equal this handle's own view.
  std::uint64_t address = 0;
  EXPECT_EQ(alpha.ioctl(IOCTL_DAQ_GET_SHARED_BLOCK, nullptr, 0, &address, sizeof address), 0u);
  EXPECT_EQ(address, reinterpret_cast<std::uintptr_t>(alpha.view));
  char version[16] = {};
  EXPECT_EQ(beta.ioctl(IOCTL_DAQ_GET_DRIVER_VERSION, nullptr, 0, version, sizeof version), 0u);
  EXPECT_STREQ(version, "4, 0, 2, 0");
}

TEST_F(Handles, DeviceHandlesShareTheProcessHandleSpace) {
  e2e::Opened alpha(0, 0);
  ASSERT_EQ(alpha.status, 0u);
  const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_NE(event, alpha.handle);
  // The refused close must leave the device usable, which the version request below confirms.
  EXPECT_FALSE(CloseHandle(alpha.handle)) << "a device handle is not closed as a Win32 handle";
  EXPECT_EQ(DeviceIoctlWrapper(event, IOCTL_DAQ_GET_DRIVER_VERSION, nullptr, 0, nullptr, 0, nullptr),
            code(STATUS_INVALID_HANDLE));
  char version[16] = {};
  EXPECT_EQ(alpha.ioctl(IOCTL_DAQ_GET_DRIVER_VERSION, nullptr, 0, version, sizeof version), 0u);
  // Counted while both the event and the device are open, so closing the device alone must lower
  // it by exactly one.
  const std::size_t open = win32_open_handles();
  alpha.close();
  EXPECT_EQ(win32_open_handles(), open - 1) << "closing the device gives its value back";
  CloseHandle(event);
}

TEST_F(Handles, RefusedOpensLeaveNoHandle) {
  struct Case {
    // Each case spoils one argument of the valid open (0, 0, 704): the mode twice, then the device
    // number, then the block size.
    DWORD number, mode, block_size, expected;
  } cases[] = {
      {0, 2, 704, code(ZEL_E_UNKNOWN_KIND)},
      {0, 0xFFFFFFFF, 704, code(ZEL_E_UNKNOWN_KIND)},
      {7, 0, 704, code(ZEL_E_NOT_CONNECTED)},  // no such device number
      {0, 0, 100, code(ZEL_E_VALUE_NOT_ALLOWED)},
  };
  for (const Case& c : cases) {
    HANDLE handle = nullptr;
    // Starts non-null so that the null check below proves the failed open cleared it.
    PVOID block = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(DeviceOpenKernDevice(c.number, c.mode, c.block_size, &handle, &block), c.expected) << c.number;
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(block, nullptr);
    DeviceCloseKernDevice(704, handle, block);  // does nothing
  }
  EXPECT_EQ(DeviceOpenKernDevice(0, 0, 704, nullptr, nullptr), code(ZEL_E_NULL_POINTER));
  EXPECT_EQ(DeviceIoctlWrapper(INVALID_HANDLE_VALUE, IOCTL_DAQ_GET_DRIVER_VERSION, nullptr, 0, nullptr, 0, nullptr),
            code(STATUS_INVALID_HANDLE));
}

TEST_F(Handles, ControlHandleIsExclusiveAcrossProcesses) {
  e2e::Opened control(0, 1);
  ASSERT_EQ(control.status, 0u);
  e2e::Pipe to_child, to_parent;
  const pid_t child = e2e::spawn([&] {
    // The parent holds device 0's control handle. Only a second control handle on that device is
    // refused; a reader on it and the control handle of device 1 both open.
    e2e::Opened second(0, 1), reader(0, 0), other_device(1, 1);
    if (second.status != code(ZEL_E_CONTROL_HANDLE_OPEN)) return 1;
    if (reader.status != 0 || other_device.status != 0) return 2;
    to_parent.put('c');
    if (to_child.get(10s) != 'g') return 3;
    e2e::Opened after(0, 1);
    return after.status == 0 ? 0 : 4;
  });
  ASSERT_EQ(to_parent.get(10s), 'c');
  // Closed before 'g' is sent; otherwise the child's retry could run while the control handle is
  // still held and exit with 4.
  control.close();
  to_child.put('g');
  EXPECT_EQ(e2e::wait_child(child, 10s), 0);
}

TEST_F(Handles, SharedPageIsSeenByTwoProcesses) {
  e2e::Opened control(0, 1);
  ASSERT_EQ(control.status, 0u);
  // Two little-endian 32-bit words, both 1, then the data: one byte, 0x5A, for port 1. The child
  // looks for it in output_state[1].
  const std::uint8_t write[9] = {1, 0, 0, 0, 1, 0, 0, 0, 0x5A};
  ASSERT_EQ(control.ioctl(IOCTL_DIO_WRITE_OUTPUT, write, sizeof write), 0u);
  e2e::Pipe to_parent;
  const pid_t child = e2e::spawn([&] {
    e2e::Opened reader(0, 0);
    if (reader.status != 0) return 1;
    if (reader.block->output_state[1] != 0x5A) return 2;
    std::uint64_t address = 0;
    // The child has its own mapping, so the driver must answer with the child's address, whatever
    // the parent's is.
    if (reader.ioctl(IOCTL_DAQ_GET_SHARED_BLOCK, nullptr, 0, &address, sizeof address) != 0 ||
        address != reinterpret_cast<std::uintptr_t>(reader.view))
      return 3;
    // Written straight into the shared page with no request, and through a reader's handle; the
    // parent sees it in its own mapping after the child has exited.
    reader.block->input_inversion[0] = 0xFF;
    to_parent.put('w');
    return 0;
  });
  ASSERT_EQ(to_parent.get(10s), 'w');
  EXPECT_EQ(e2e::wait_child(child, 10s), 0);
  EXPECT_EQ(control.block->input_inversion[0], 0xFF);
  // The driver applies the mask the other process wrote.
  wire::SimRequest set{static_cast<std::uint32_t>(wire::SimOp::SetInput), 0, 0, 0, 0x0F, {}};
  wire::put_text(set.serial, "ALPHA");
  wire::SimReply reply;
  std::string why;
  ASSERT_TRUE(control::sim(daemon.root(), set, reply, why)) << why;
  const PortRange range{0, 1, 0};
  std::uint8_t input = 0;
  ASSERT_EQ(control.ioctl(IOCTL_DIO_READ_INPUT, &range, sizeof range, &input, 1), 0u);
  // The simulated level 0x0F XOR the mask 0xFF gives 0xF0.
  EXPECT_EQ(input, 0xF0);
}

TEST_F(Handles, WriteCodesAreDeniedOnReadOnlyHandlesBeforeTheDriver) {
  e2e::Opened reader(0, 0);
  ASSERT_EQ(reader.status, 0u);
  // As an output write this would put 0x77 on port 1, so the zero output_state[1] checked after
  // the loop shows that no such write got through.
  std::uint8_t input[272] = {1, 0, 0, 0, 1, 0, 0, 0, 0x77};
  for (DWORD denied : {IOCTL_DAQ_SIGNAL_EVENT, IOCTL_DAQ_FIRMWARE_TRANSFER, IOCTL_DAQ_WRITE_USER_BLOCK,
                       IOCTL_DAQ_PORT_SETTINGS, IOCTL_DIO_SET_PORT_CONFIG, IOCTL_DIO_WRITE_OUTPUT,
                       IOCTL_DIO_WRITE_OUTPUT_BIT, IOCTL_DIO_SET_LINE_CONFIG, IOCTL_DIO_EVENT_CONTROL,
                       IOCTL_DAQ_PATCH_VENDOR_RECORD})
    EXPECT_EQ(reader.ioctl(denied, input, sizeof input), code(STATUS_ACCESS_DENIED)) << ioctl_name(denied);
  EXPECT_EQ(reader.block->output_state[1], 0);
  // Read codes pass the I/O manager; the driver's own rules still apply.
  const PortRange range{0, 1, 0};
  std::uint8_t byte = 0;
  // The code passes the access check on a reader, so this different error comes from the driver
  // itself.
  EXPECT_EQ(reader.ioctl(IOCTL_DIO_READ_INPUT, &range, sizeof range, &byte, 1), code(ZEL_E_NEEDS_CONTROL_HANDLE));
  // "4, 0, 2, 0" is 10 characters, so 11 bytes just hold it with its terminator.
  char version[11];
  EXPECT_EQ(reader.ioctl(IOCTL_DAQ_GET_DRIVER_VERSION, nullptr, 0, version, sizeof version), 0u);
}

TEST_F(Handles, RequestsOfDifferentHandlesRunConcurrently) {
  e2e::Opened writer(0, 1), reader(0, 0);
  ASSERT_EQ(writer.status, 0u);
  ASSERT_EQ(reader.status, 0u);
  std::atomic<bool> slow_done{false};
  // Starts nonzero so that a request that never ran cannot pass for a success.
  DWORD slow_status = 1;
  // A user block write waits half a second inside the driver.
  std::thread slow([&] {
    const std::uint8_t block[20] = {0x11, 0x22, 0x33, 0x44, 1, 2, 3};
    slow_status = writer.ioctl(IOCTL_DAQ_WRITE_USER_BLOCK, block, sizeof block);
    slow_done = true;
  });
  // Gives the write time to enter the driver and leaves about 400 ms of its wait for the version
  // request.
  std::this_thread::sleep_for(100ms);
  char version[11];
  EXPECT_EQ(reader.ioctl(IOCTL_DAQ_GET_DRIVER_VERSION, nullptr, 0, version, sizeof version), 0u);
  // Were requests served one after another, the version answer would arrive only after the write
  // had ended, and this flag would most likely be set.
  EXPECT_FALSE(slow_done.load());
  // Joined before slow_status is read: it is a plain variable, and the join makes the thread's
  // write to it visible.
  slow.join();
  EXPECT_EQ(slow_status, 0u);
}

}  // namespace
