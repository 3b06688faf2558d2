// The framework semantics the driver relies on, shown with a driver of the test's own.
#include <gtest/gtest.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "kernel/devioctl.h"
#include "kernel/diagnostics.h"
#include "kernel/iomgr.h"
#include "kernel/wdfusb.h"
#include "posix/event.h"
#include "sim/module.h"

namespace {

// The context of each device, shared by the queue callbacks, the reader's completion and the
// test's own thread, hence the atomics. No code here sets the counters before use, so they rely on
// the context starting out zeroed.
struct TestDevice {
  WDFDEVICE device;
  WDFUSBDEVICE usb;
  WDFUSBPIPE interrupt_pipe;
  std::atomic<int> completions;
  std::atomic<int> completion_irql;
  std::atomic<bool> completion_running;
  std::atomic<WDFREQUEST> held;  // a request kept until the queue is purged
  // The action flags of each EvtIoStop, in order. A context is plain memory that is
  // never destroyed, so nothing here owns an allocation.
  std::atomic<ULONG> stops[4];
  std::atomic<int> stop_count;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TestDevice, test_device)

struct WorkContext {
  WDFREQUEST request;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(WorkContext, work_context)

constexpr ULONG CODE_ECHO = CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG CODE_FAIL = CTL_CODE(FILE_DEVICE_UNKNOWN, 2, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG CODE_LOCK_LEVEL = CTL_CODE(FILE_DEVICE_UNKNOWN, 3, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG CODE_LATER = CTL_CODE(FILE_DEVICE_UNKNOWN, 4, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG CODE_HOLD = CTL_CODE(FILE_DEVICE_UNKNOWN, 5, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Keeps a suspended request; completes a purged one.
void io_stop(WDFQUEUE queue, WDFREQUEST request, ULONG action) {
  TestDevice* dev = test_device(WdfIoQueueGetDevice(queue));
  // The old count is the slot: the first stop goes to stops[0], the fourth to stops[3]. Later ones
  // are counted but not recorded, which keeps the index inside the array.
  const int n = dev->stop_count++;
  if (n < 4) dev->stops[n] = action;
  if (action & WdfRequestStopActionPurge) {
    // Forgotten before the completion, because a completed request no longer belongs to the
    // driver.
    dev->held = nullptr;
    WdfRequestComplete(request, STATUS_CANCELLED);
  }
}

// Stays visible as running for 20 ms, so that a stop issued meanwhile has something to wait for.
// The count goes up before completion_running clears; a poll that misses the running state
// therefore still finds the count at 1.
void reader_completion(WDFUSBPIPE, WDFMEMORY, std::size_t, void* context) {
  auto* dev = static_cast<TestDevice*>(context);
  dev->completion_running = true;
  dev->completion_irql = KeGetCurrentIrql();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ++dev->completions;
  dev->completion_running = false;
}

// Runs on the system worker and completes the request that io_control left in the item's context.
// The level check is folded into the status, so the test sees success only if the callback ran at
// PASSIVE_LEVEL.
void later(WDFWORKITEM item) {
  WDFREQUEST request = work_context(item)->request;
  WdfRequestCompleteWithInformation(request, KeGetCurrentIrql() == PASSIVE_LEVEL ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL,
                                    7);
  // The item deletes itself last, after its context has been read. The worker popped it before the
  // call, so the cancel in its destructor finds nothing to remove.
  WdfObjectDelete(item);
}

// Each control code drives one behaviour under test. A request is completed here, with two
// exceptions: CODE_HOLD keeps it for io_stop, and CODE_LATER passes it to a work item. Unknown
// codes are refused.
void io_control(WDFQUEUE queue, WDFREQUEST request, std::size_t, std::size_t, ULONG code) {
  PVOID in = nullptr, out = nullptr;
  std::size_t in_length = 0, out_length = 0;
  if (code == CODE_ECHO) {
    NTSTATUS s = WdfRequestRetrieveInputBuffer(request, 2, &in, &in_length);
    // The input's length is the minimum for the output: 5 bytes in with room for 4 out fails here,
    // while 1 byte in already fails the minimum of 2 above.
    if (NT_SUCCESS(s)) s = WdfRequestRetrieveOutputBuffer(request, in_length, &out, &out_length);
    // Buffered requests share one buffer: the input is already where the output goes.
    if (NT_SUCCESS(s) && in != out) s = STATUS_UNSUCCESSFUL;
    return WdfRequestCompleteWithInformation(request, s, NT_SUCCESS(s) ? in_length : 0);
  }
  if (code == CODE_FAIL) {
    WdfRequestRetrieveOutputBuffer(request, 1, &out, &out_length);
    std::memset(out, 0x11, out_length);
    // Reports a full buffer together with an error status, so the test can tell that the status
    // alone prevents the copy back.
    return WdfRequestCompleteWithInformation(request, STATUS_UNSUCCESSFUL, out_length);
  }
  if (code == CODE_LOCK_LEVEL) {
    WDFDEVICE device = WdfIoQueueGetDevice(queue);
    WdfObjectAcquireLock(device);
    KIRQL inside = KeGetCurrentIrql();
    WdfObjectReleaseLock(device);
    // Packs both levels into one number, the level under the lock in the tens and the level after
    // the release in the units: 2 * 10 + 0 = 20 for DISPATCH_LEVEL and then PASSIVE_LEVEL.
    return WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, inside * 10 + KeGetCurrentIrql());
  }
  if (code == CODE_HOLD) {
    // Left uncompleted, so the caller stays blocked in its ioctl until io_stop sees a purge.
    test_device(WdfIoQueueGetDevice(queue))->held = request;
    return;
  }
  if (code == CODE_LATER) {
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, later);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, WorkContext);
    // WdfWorkItemCreate rejects attributes without a parent.
    attributes.ParentObject = WdfIoQueueGetDevice(queue);
    WDFWORKITEM item;
    NTSTATUS s = WdfWorkItemCreate(&config, &attributes, &item);
    // No work item will run in this case, so the request has to be completed here or its caller
    // would go on waiting.
    if (!NT_SUCCESS(s)) return WdfRequestComplete(request, s);
    // Set before the enqueue, since the worker may run the item at once.
    work_context(item)->request = request;
    return WdfWorkItemEnqueue(item);
  }
  WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
}

// What a test runs inside the surprise removal, standing for another thread.
std::function<void()> g_during_removal;
// Kept outside the device context because a test reads it after the device has been deleted.
std::atomic<int> g_d0_exits{0};

void surprise_removal(WDFDEVICE) {
  // Most tests leave the function empty, and calling an empty std::function throws.
  if (g_during_removal) g_during_removal();
}

NTSTATUS d0_exit(WDFDEVICE, WDF_POWER_DEVICE_STATE) {
  ++g_d0_exits;
  return STATUS_SUCCESS;
}

// Each step needs the result of the one before: the USB target, then its configuration, then a
// pipe of the configured interface. The reader is only configured here; the test that needs it
// starts the pipe's target itself.
NTSTATUS prepare(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
  TestDevice* dev = test_device(device);
  NTSTATUS s = WdfUsbTargetDeviceCreate(device, nullptr, &dev->usb);
  if (!NT_SUCCESS(s)) return s;
  WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
  WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_MULTIPLE_INTERFACES(&params, 0, nullptr);
  s = WdfUsbTargetDeviceSelectConfig(dev->usb, nullptr, &params);
  if (!NT_SUCCESS(s)) return s;
  dev->interrupt_pipe = WdfUsbInterfaceGetConfiguredPipe(WdfUsbTargetDeviceGetInterface(dev->usb, 1), 3, nullptr);
  WDF_USB_CONTINUOUS_READER_CONFIG config;
  // The device context comes back as the last argument of reader_completion. The transfer length
  // of 32 matches the packet the reader test injects.
  WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, reader_completion, dev, 32);
  return WdfUsbTargetPipeConfigContinuousReader(dev->interrupt_pipe, &config);
}

NTSTATUS device_add(WDFDRIVER, PWDFDEVICE_INIT init) {
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
  pnp.EvtDevicePrepareHardware = prepare;
  pnp.EvtDeviceSurpriseRemoval = surprise_removal;
  pnp.EvtDeviceD0Exit = d0_exit;
  // The callbacks belong to the init structure, which WdfDeviceCreate consumes, so they have to be
  // set before it.
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TestDevice);
  WDFDEVICE device;
  NTSTATUS s = WdfDeviceCreate(&init, &attributes, &device);
  if (!NT_SUCCESS(s)) return s;
  test_device(device)->device = device;
  WDF_IO_QUEUE_CONFIG config;
  // With parallel dispatch, a request held by the driver does not keep the queue from delivering
  // others.
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
  config.EvtIoDeviceControl = io_control;
  config.EvtIoStop = io_stop;
  return WdfIoQueueCreate(device, &config, nullptr, nullptr);
}

NTSTATUS entry(PDRIVER_OBJECT object, PCUNICODE_STRING path) {
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, device_add);
  return WdfDriverCreate(object, path, nullptr, &config, nullptr);
}

// Gives every test a started node with one open file. Members are destroyed in reverse order, so
// the node goes before the driver, module and process it was built on or works with.
class Kernel : public ::testing::Test {
 protected:
  // The device must be started before it can be opened. A failed assertion here makes the test
  // body be skipped.
  void SetUp() override {
    ASSERT_EQ(node.start(), STATUS_SUCCESS);
    ASSERT_EQ(node.open(process, GENERIC_READ, &file), STATUS_SUCCESS);
  }
  // Looks the context up anew at each call; it must not be used once the device is deleted and
  // node.device() is null.
  TestDevice* dev() { return test_device(node.device()); }

  KProcess process{"p"};  // outlives the node, which closes its handles
  std::shared_ptr<sim::SimModule> module = std::make_shared<sim::SimModule>(0x7250, "K1");
  kio::LoadedDriver driver{entry};
  kio::DeviceNode node{driver, module, u"here"};
  kio::File* file = nullptr;
};

TEST_F(Kernel, BufferedRequestsShareOneBufferAndCheckMinimums) {
  char in[5] = "ping", out[8] = {};
  // Five bytes include the terminating zero, so the echoed text can be compared as a string.
  auto r = node.ioctl(file, CODE_ECHO, in, 5, out, 8);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 5u);
  EXPECT_STREQ(out, "ping");
  // The three refusals in turn: input below the minimum of 2, output of 4 below the input's 5, and
  // no input at all.
  EXPECT_EQ(node.ioctl(file, CODE_ECHO, in, 1, out, 8).status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(node.ioctl(file, CODE_ECHO, in, 5, out, 4).status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(node.ioctl(file, CODE_ECHO, nullptr, 0, out, 8).status, STATUS_BUFFER_TOO_SMALL);
}

TEST_F(Kernel, NothingIsCopiedBackForAnErrorStatus) {
  char out[4] = {1, 2, 3, 4};
  auto r = node.ioctl(file, CODE_FAIL, nullptr, 0, out, 4);
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
  // The driver filled its buffer with 0x11; the caller's 1 shows that none of it arrived.
  EXPECT_EQ(out[0], 1);
}

TEST_F(Kernel, ObjectLockRunsItsHolderAtDispatchLevel) {
  auto r = node.ioctl(file, CODE_LOCK_LEVEL, nullptr, 0, nullptr, 0);
  EXPECT_EQ(r.information, ULONG_PTR(DISPATCH_LEVEL) * 10 + PASSIVE_LEVEL);
}

TEST_F(Kernel, WorkItemsCompleteRequestsLaterAtPassiveLevel) {
  // DISPATCH_LEVEL is passed for the request so that PASSIVE_LEVEL in the callback has to come
  // from the worker thread, not from the caller.
  auto r = node.ioctl(file, CODE_LATER, nullptr, 0, nullptr, 0, {DISPATCH_LEVEL});
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  // The 7 is set only in later(), so it proves which path completed the request.
  EXPECT_EQ(r.information, 7u);
}

TEST_F(Kernel, ContinuousReaderRunsAtDispatchAndStopWaitsForItsCompletion) {
  WDFIOTARGET target = WdfUsbTargetPipeGetIoTarget(dev()->interrupt_pipe);
  ASSERT_EQ(WdfIoTargetStart(target), STATUS_SUCCESS);
  std::vector<std::uint8_t> packet(32, 1);
  ASSERT_TRUE(module->inject(0x83, packet));
  // The reader thread may be slow to take the packet on a loaded machine; stopping
  // before it did would cancel the read and leave nothing to wait for.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Ends when the completion is running or has already finished; either is enough for the checks
  // after the stop.
  while (!dev()->completion_running && dev()->completions == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Cancels a read that is still waiting, yet has to let a completion that has begun run to its
  // end.
  WdfIoTargetStop(target, WdfIoTargetCancelSentIo);
  EXPECT_FALSE(dev()->completion_running) << "stop returned while a completion ran";
  EXPECT_EQ(dev()->completions.load(), 1);
  EXPECT_EQ(dev()->completion_irql.load(), DISPATCH_LEVEL);
  ASSERT_TRUE(module->inject(0x83, packet));
  // Longer than the 20 ms a completion sleeps before it counts, so a wrongly delivered packet
  // would show in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(dev()->completions.load(), 1) << "a stopped reader reads nothing";
}

TEST_F(Kernel, TheQueueStopsHeldRequestsAtPowerDownAndPurgesThemAtRemoval) {
  kio::IoResult result{STATUS_PENDING, 0};
  // The ioctl returns only when the request is completed, so it needs a thread of its own. That
  // thread writes result, which is read only after the join.
  std::thread caller([&] { result = node.ioctl(file, CODE_HOLD, nullptr, 0, nullptr, 0); });
  // At most 5000 waits of 2 ms, about 10 seconds, for the request to reach the driver.
  for (int i = 0; i < 5000 && !dev()->held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(dev()->held);
  const auto stops = [&] {
    std::vector<ULONG> seen;
    // stop_count can pass the array's size, so reading is capped at the 4 recorded slots.
    for (int i = 0; i < std::min(dev()->stop_count.load(), 4); ++i) seen.push_back(dev()->stops[i]);
    return seen;
  };
  EXPECT_EQ(node.d0_exit(), STATUS_SUCCESS);
  EXPECT_EQ(stops(), std::vector<ULONG>{WdfRequestStopActionSuspend});
  EXPECT_TRUE(dev()->held) << "a suspended request stays the driver's";
  // The purge reaches io_stop, which completes the request as cancelled; that ends the ioctl and
  // lets the join return.
  node.surprise_removal();
  caller.join();
  EXPECT_EQ(result.status, STATUS_CANCELLED);
  EXPECT_EQ(stops(), (std::vector<ULONG>{WdfRequestStopActionSuspend, WdfRequestStopActionPurge}));
  node.d0_exit();
  EXPECT_EQ(stops().size(), 2u) << "a removed device's queue is not stopped again";
}

TEST_F(Kernel, TheLastCloseDuringARemovalLeavesTheDeviceToItsEnd) {
  // A client closing its last handle while the module is pulled: the device
  // must outlive the removal's callbacks, then go.
  g_d0_exits = 0;
  // The fixture's file is closed from within the surprise removal callback, while remove() is
  // still at work.
  g_during_removal = [&] { node.close(file); };
  node.remove();
  // The lambda refers to this fixture, so it must be gone before another removal could call it.
  g_during_removal = nullptr;
  EXPECT_EQ(g_d0_exits.load(), 1) << "D0 exit ran on the device";
  EXPECT_EQ(node.device(), nullptr) << "deleted once the removal was done";
  EXPECT_EQ(node.open_handles(), 0);
}

TEST(KernelObjects, ReferencesByHandleCheckProcessTypeAndAccess) {
  KProcess a("a"), b("b");
  // Three handles for three outcomes: one with the right asked for, one event lacking SYNCHRONIZE,
  // and one object of another type.
  HANDLE event = a.create_event(NotificationEvent, false, SYNCHRONIZE | EVENT_MODIFY_STATE);
  HANDLE weak = a.create_event(NotificationEvent, false, EVENT_MODIFY_STATE);
  HANDLE other = a.create_other_object();
  PVOID object = nullptr;
  {
    // Handles are looked up in the current process, which this makes a for the length of the
    // block.
    ProcessContext in_a(a);
    EXPECT_EQ(ObReferenceObjectByHandle(event, SYNCHRONIZE, *ExEventObjectType, UserMode, &object, nullptr),
              STATUS_SUCCESS);
    // A separate pointer keeps the reference in object and shows that refused calls hand out
    // nothing.
    PVOID refused = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(weak, SYNCHRONIZE, *ExEventObjectType, UserMode, &refused, nullptr),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(ObReferenceObjectByHandle(other, SYNCHRONIZE, *ExEventObjectType, UserMode, &refused, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(refused, nullptr);
  }
  PVOID again = nullptr;
  {
    ProcessContext in_b(b);
    // The same value means nothing in b, since each process has its own handles.
    EXPECT_EQ(ObReferenceObjectByHandle(event, SYNCHRONIZE, *ExEventObjectType, UserMode, &again, nullptr),
              STATUS_INVALID_HANDLE);
  }
  // The reference outlives the process's handle.
  EXPECT_TRUE(a.close_handle(event));
  KeSetEvent(static_cast<PKEVENT>(object), 0, FALSE);
  EXPECT_EQ(KeReadStateEvent(static_cast<PKEVENT>(object)), 1);
  ObDereferenceObject(object);
}

TEST(KernelObjects, GenericAccessMapsToFileRights) {
  EXPECT_TRUE(map_generic_file_access(GENERIC_WRITE) & FILE_WRITE_ATTRIBUTES);
  EXPECT_TRUE(map_generic_file_access(GENERIC_WRITE) & FILE_WRITE_DATA);
  // Neither write bit may be present; the mask tests both at once.
  EXPECT_FALSE(map_generic_file_access(GENERIC_READ) & (FILE_WRITE_ATTRIBUTES | FILE_WRITE_DATA));
  EXPECT_TRUE(map_generic_file_access(GENERIC_READ) & FILE_READ_DATA);
}

TEST(KernelObjects, PagesOfThePoolMapIntoProcesses) {
  auto* page = static_cast<std::uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, PAGE_SIZE, make_pool_tag("Test")));
  ASSERT_NE(page, nullptr);
  PMDL mdl = IoAllocateMdl(page, 704, FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  KProcess p("p");
  ProcessContext in_p(p);
  auto* view = static_cast<std::uint8_t*>(MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, 16));
  ASSERT_NE(view, nullptr);
  // Two addresses for the same memory: the write through page below must appear in view.
  EXPECT_NE(view, page);
  page[10] = 0x5A;
  EXPECT_EQ(view[10], 0x5A);
  EXPECT_EQ(p.live_mappings(), 1);
  // Taken down in reverse: the mapping, then the list that describes it, then the pool page.
  MmUnmapLockedPages(view, mdl);
  EXPECT_EQ(p.live_mappings(), 0);
  IoFreeMdl(mdl);
  ExFreePoolWithTag(page, make_pool_tag("Test"));
}

// Polls with a zero timeout, so it never waits, and leaves an eventfd's count as it was.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// The event a process's handle stands for, referenced as the driver references it.
PKEVENT referenced_event(KProcess& process, HANDLE handle) {
  ProcessContext in_process(process);
  PVOID object = nullptr;
  // Null stands for a handle that is missing or refused. On success the caller owns one reference
  // and must drop it.
  if (ObReferenceObjectByHandle(handle, SYNCHRONIZE, *ExEventObjectType, UserMode, &object, nullptr) != STATUS_SUCCESS)
    return nullptr;
  return static_cast<PKEVENT>(object);
}

// A host counts what a client holds by what the event keeps: it is let go
// with the event's last reference, not with the handle.
TEST(KernelObjects, AnEventKeepsItsHolderUntilItsLastReferenceGoes) {
  KProcess mirror("client");
  auto holder = std::make_shared<int>(7);
  const std::weak_ptr<int> held = holder;
  const HANDLE value = reinterpret_cast<HANDLE>(std::uintptr_t{0x48});
  zposix::EventEnds ends;
  ASSERT_TRUE(zposix::make_event(ends, false));
  mirror.insert_as(value, create_shared_event(SynchronizationEvent, ends.wait, ends.signal, std::move(holder)),
                   SYNCHRONIZE);
  PKEVENT event = referenced_event(mirror, value);
  ASSERT_NE(event, nullptr);
  mirror.close_handle(value);
  EXPECT_FALSE(held.expired());
  ObDereferenceObject(event);
  EXPECT_TRUE(held.expired());
}

// The client's own copies of a shared event's descriptors, and the host's.
struct SharedPair {
  SharedPair() { EXPECT_TRUE(zposix::make_event(mine, false)); }
  ~SharedPair() {
    close(mine.wait);
    close(mine.signal);
  }
  KObject* event() const { return create_shared_event(SynchronizationEvent, dup(mine.wait), dup(mine.signal)); }
  zposix::EventEnds mine;
};

TEST(KernelObjects, HandlesOfAnotherProcessAreEnteredUnderTheirOwnValues) {
  KProcess mirror("client");
  const HANDLE value = reinterpret_cast<HANDLE>(std::uintptr_t{0x1234});
  SharedPair first, second;
  mirror.insert_as(value, first.event(), SYNCHRONIZE);
  mirror.insert_as(value, second.event(), SYNCHRONIZE);
  PKEVENT event = referenced_event(mirror, value);
  ASSERT_NE(event, nullptr);
  KeSetEvent(event, 0, FALSE);
  EXPECT_FALSE(readable(first.mine.wait));  // replaced, so not the one signalled
  EXPECT_TRUE(readable(second.mine.wait));
  ObDereferenceObject(event);
  EXPECT_EQ(referenced_event(mirror, reinterpret_cast<HANDLE>(std::uintptr_t{0x1238})), nullptr);
}

TEST(KernelObjects, SharedEventsCarrySetAndResetToTheirDescriptors) {
  KProcess mirror("client");
  SharedPair pair;
  const HANDLE value = reinterpret_cast<HANDLE>(std::uintptr_t{0x40});
  mirror.insert_as(value, pair.event(), SYNCHRONIZE);
  PKEVENT event = referenced_event(mirror, value);
  ASSERT_NE(event, nullptr);
  // The reference keeps the descriptors after the handle is gone.
  EXPECT_TRUE(mirror.close_handle(value));
  KeSetEvent(event, 0, FALSE);
  KeSetEvent(event, 0, FALSE);
  EXPECT_TRUE(readable(pair.mine.wait));
  EXPECT_EQ(KeReadStateEvent(event), 1);
  EXPECT_EQ(KeResetEvent(event), 1);
  EXPECT_FALSE(readable(pair.mine.wait));
  // A waiter elsewhere that consumed the signal leaves the event reset.
  KeSetEvent(event, 0, FALSE);
  char byte = 0;
  ASSERT_EQ(read(pair.mine.wait, &byte, 1), 1);
  EXPECT_EQ(KeReadStateEvent(event), 0);
  ObDereferenceObject(event);
}

// What a client may do to its copies of the descriptors: clear O_NONBLOCK on
// both descriptions, keep the wait end empty, fill the signal end's buffer.
// A set or reset that waited would hold the driver's device lock for good;
// each call runs in a child that SIGALRM ends after 2 s.
TEST(KernelObjects, NoSetOrResetWaitsWhateverTheClientDoesToItsDescriptors) {
  SharedPair pair;
  for (int fd : {pair.mine.wait, pair.mine.signal}) ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK), 0);
  auto* event = static_cast<PKEVENT>(static_cast<PVOID>(pair.event()));
  auto in_child = [](auto&& call) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(2);
      call();
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  };
  EXPECT_EQ(in_child([&] { KeResetEvent(event); }), 0) << "a reset of an empty event";
  std::vector<char> filler(1 << 16, 1);
  while (send(pair.mine.signal, filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
  }
  EXPECT_EQ(in_child([&] { KeSetEvent(event, 0, FALSE); }), 0) << "a set into a full buffer";
  EXPECT_EQ(in_child([&] { KeResetEvent(event); }), 0) << "a reset with more queued than one take reads";
  ObDereferenceObject(event);
}

TEST(KernelObjects, TheMemoryBehindADescriptorListMapsElsewhere) {
  auto* page = static_cast<std::uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, PAGE_SIZE, make_pool_tag("Test")));
  ASSERT_NE(page, nullptr);
  // Starts 16 bytes into the page, so the reported offset has something to show.
  PMDL mdl = IoAllocateMdl(page + 16, 704, FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  auto pages = mdl_pages(mdl);
  ASSERT_TRUE(pages.has_value());
  EXPECT_EQ(pages->offset, 16u);
  EXPECT_EQ(pages->block_size, PAGE_SIZE);
  auto* view = static_cast<std::uint8_t*>(mmap(nullptr, pages->block_size, PROT_READ, MAP_SHARED, pages->fd, 0));
  ASSERT_NE(view, MAP_FAILED);
  page[20] = 0xA5;
  // Byte 4 of the described buffer: page[16 + 4] was written, and the view starts at the page, so
  // the offset is added here.
  EXPECT_EQ(view[pages->offset + 4], 0xA5);
  munmap(view, pages->block_size);
  // Whoever holds the descriptor can neither shrink the page under the
  // kernel's own view (a SIGBUS at its next touch) nor grow it, nor lift that.
  EXPECT_EQ(ftruncate(pages->fd, 0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(ftruncate(pages->fd, 2 * PAGE_SIZE), -1);
  EXPECT_EQ(errno, EPERM);
  // An exact match, so an additional seal, such as one against writing, would fail the test too.
  EXPECT_EQ(fcntl(pages->fd, F_GET_SEALS), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  // F_SEAL_SEAL refuses further seals; a write seal would otherwise take away the writes the
  // kernel side still makes.
  EXPECT_EQ(fcntl(pages->fd, F_ADD_SEALS, F_SEAL_WRITE), -1);
  page[21] = 0x5A;
  EXPECT_EQ(page[21], 0x5A);
  IoFreeMdl(mdl);

  std::uint8_t small[8];
  PMDL unshared = IoAllocateMdl(small, sizeof small, FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(unshared);
  // An array on the stack is not pool memory, so there is no descriptor to share.
  EXPECT_FALSE(mdl_pages(unshared).has_value());
  IoFreeMdl(unshared);
  ExFreePoolWithTag(page, make_pool_tag("Test"));
}

}  // namespace
