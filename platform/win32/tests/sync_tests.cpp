#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "machine_fixture.h"
#include "win32/machine.h"
#include "win32/sync.h"

namespace {

struct Events : ::testing::Test {
  // Records the handle for TearDown, so a test must not close it itself. The check is EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  HANDLE make(bool manual, bool initial = false) {
    HANDLE h = CreateEventA(nullptr, manual, initial, nullptr);
    EXPECT_NE(h, nullptr);
    handles.push_back(h);
    return h;
  }
  void TearDown() override {
    for (HANDLE h : handles) CloseHandle(h);
  }
  std::vector<HANDLE> handles;
};

TEST_F(Events, AnAutoResetEventReleasesOneWaitPerSet) {
  HANDLE e = make(false, true);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(e));
  ASSERT_TRUE(SetEvent(e));  // already set: no second signal
  EXPECT_EQ(WaitForSingleObject(e, 10), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 10), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(e));
  ASSERT_TRUE(ResetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
}

TEST_F(Events, AManualResetEventStaysSetUntilReset) {
  HANDLE e = make(true);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(e));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  // Resetting an event that is not set succeeds as well.
  ASSERT_TRUE(ResetEvent(e));
}

// The events are set in reverse order, so the result follows the position in the array and not the
// time of setting. Each wait consumes just the one it reports: first 1, then 2, then nothing is
// left.
TEST_F(Events, WaitAnyTakesTheLowestSignalledOnly) {
  HANDLE set[3] = {make(false), make(false), make(false)};
  ASSERT_TRUE(SetEvent(set[2]));
  ASSERT_TRUE(SetEvent(set[1]));
  EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), WAIT_TIMEOUT);
}

TEST_F(Events, WaitAllTakesNothingUntilEveryEventIsSet) {
  HANDLE set[3] = {make(false), make(true), make(false)};
  ASSERT_TRUE(SetEvent(set[0]));
  ASSERT_TRUE(SetEvent(set[1]));
  EXPECT_EQ(WaitForMultipleObjects(3, set, TRUE, 10), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(set[0], 0), WAIT_OBJECT_0);  // still set after the failed wait-all
  ASSERT_TRUE(SetEvent(set[0]));
  ASSERT_TRUE(SetEvent(set[2]));
  EXPECT_EQ(WaitForMultipleObjects(3, set, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(set[0], 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(set[2], 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(set[1], 0), WAIT_OBJECT_0);  // manual: stays set
}

// Setting the events one after the other means the wait must go on after the first and return only
// with both. The sleep gives the waiter time to block, but the result is the same if the setter
// runs first.
TEST_F(Events, AnInfiniteWaitEndsWhenAnotherThreadSets) {
  HANDLE set[2] = {make(false), make(true)};
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(set[1]);
    SetEvent(set[0]);
  });
  EXPECT_EQ(WaitForMultipleObjects(2, set, TRUE, INFINITE), WAIT_OBJECT_0);
  setter.join();
}

TEST_F(Events, BadArgumentsFailTheWait) {
  HANDLE e = make(false);
  // An unknown handle, the same handle twice in a wait-all, and 65 handles, one more than the 64
  // that Windows allows in a single wait.
  struct Case { std::vector<HANDLE> handles; BOOL all; DWORD error; };
  const std::vector<Case> cases = {
      {{e, reinterpret_cast<HANDLE>(0x7777)}, FALSE, ERROR_INVALID_HANDLE},
      {{e, e}, TRUE, ERROR_INVALID_PARAMETER},
      {std::vector<HANDLE>(65, e), FALSE, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(c.handles.size()), c.handles.data(), c.all, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(WaitForMultipleObjects(0, &e, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "Global\\Named"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  // Created without make, because TearDown would otherwise close it a second time.
  HANDLE closed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  EXPECT_FALSE(CloseHandle(closed));
  EXPECT_FALSE(SetEvent(closed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(win32_event_fd(closed), -1);
}

TEST_F(Events, AnEventHandedToAnotherProcessIsTheSameEvent) {
  HANDLE request = make(false);
  HANDLE reply = make(true);
  const int request_fds[] = {win32_event_fd(request), win32_event_signal_fd(request)};
  const int reply_fds[] = {win32_event_fd(reply), win32_event_signal_fd(reply)};
  ASSERT_GE(request_fds[0], 0);
  ASSERT_GE(request_fds[1], 0);
  ASSERT_NE(request_fds[0], request_fds[1]);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // What arrives in another process is a pair of bare descriptors.
    HANDLE in = win32_event_from_fds(dup(request_fds[0]), dup(request_fds[1]), FALSE);
    HANDLE out = win32_event_from_fds(dup(reply_fds[0]), dup(reply_fds[1]), TRUE);
    const bool ok = in != nullptr && out != nullptr && WaitForSingleObject(in, 5000) == WAIT_OBJECT_0 && SetEvent(out);
    _exit(ok ? 0 : 1);
  }
  ASSERT_TRUE(SetEvent(request));
  EXPECT_EQ(WaitForSingleObject(reply, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(wait_child(pid), 0);
  EXPECT_EQ(WaitForSingleObject(request, 0), WAIT_TIMEOUT);  // the child's wait consumed it
}

TEST_F(Events, OnlyTheEndsOfSocketPairsBecomeAnEvent) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const int counter = eventfd(0, EFD_CLOEXEC);
  const struct {
    int wait, signal;
  } refused[] = {{pipe_fds[0], pipe_fds[1]}, {counter, counter}, {-1, -1}};
  for (const auto& c : refused) {
    EXPECT_EQ(win32_event_from_fds(c.wait, c.signal, FALSE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  close(counter);
}

// Another process holding the event's descriptors shares their descriptions:
// it clears O_NONBLOCK on both and takes the signal as it comes. Every call
// here still returns at once.
TEST_F(Events, NoCallWaitsWhateverAnotherHolderDoesToTheDescriptors) {
  HANDLE e = make(false);
  for (int fd : {win32_event_fd(e), win32_event_signal_fd(e)})
    ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(2);
    const bool ok = ResetEvent(e) && WaitForSingleObject(e, 0) == WAIT_TIMEOUT && SetEvent(e) && SetEvent(e) &&
                    WaitForSingleObject(e, 0) == WAIT_OBJECT_0 && WaitForSingleObject(e, 0) == WAIT_TIMEOUT;
    _exit(ok ? 0 : 1);
  }
  EXPECT_EQ(wait_child(pid), 0);
}

TEST_F(Events, AReservedHandleIsNoEventAndIsReleasedOnce) {
  const std::size_t before = win32_open_handles();
  const HANDLE reserved = win32_reserve_handle();
  const HANDLE event = make(false);
  EXPECT_NE(reserved, event);
  // A reserved value counts as an open handle just as an event does, until it is released.
  EXPECT_EQ(win32_open_handles(), before + 2);
  EXPECT_FALSE(CloseHandle(reserved));
  EXPECT_EQ(WaitForSingleObject(reserved, 0), WAIT_FAILED);
  EXPECT_FALSE(win32_release_handle(event)) << "only a reserved value is released this way";
  EXPECT_TRUE(win32_release_handle(reserved));
  EXPECT_FALSE(win32_release_handle(reserved));
  // The event is still open here and goes in TearDown.
  EXPECT_EQ(win32_open_handles(), before + 1);
}

TEST(CriticalSection, TheHolderEntersAgainAndOthersWaitForTheLastLeave) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  EnterCriticalSection(&section);  // re-entered by its holder: no deadlock
  std::atomic<bool> entered{false};
  std::thread other([&] {
    EnterCriticalSection(&section);
    entered = true;
    LeaveCriticalSection(&section);
  });
  LeaveCriticalSection(&section);
  // Still held once: the other thread cannot have got in. Not a timing
  // assertion: a wrongly released lock would let it in, and the join below
  // would still end.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered);
  // The second leave matches the second enter, and only now can the other thread get in.
  LeaveCriticalSection(&section);
  // The thread must be finished before the section is deleted, since it still uses it.
  other.join();
  EXPECT_TRUE(entered);
  DeleteCriticalSection(&section);
}

// Exchange and compare-exchange return the value from before the call, increment and decrement the
// one after it.
TEST(Interlocked, ReturnWindowsValuesAndStayAtomic) {
  volatile LONG v = 5;
  EXPECT_EQ(InterlockedExchange(&v, 7), 5);
  EXPECT_EQ(InterlockedCompareExchange(&v, 9, 6), 7);  // no match: unchanged
  EXPECT_EQ(v, 7);
  EXPECT_EQ(InterlockedCompareExchange(&v, 9, 7), 7);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(InterlockedIncrement(&v), 10);
  EXPECT_EQ(InterlockedDecrement(&v), 9);
  volatile LONG counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) InterlockedIncrement(&counter);
    });
  for (auto& t : threads) t.join();
  // 4 threads times 10000 increments; an update lost between threads would leave the sum short.
  EXPECT_EQ(counter, 40000);
}

}  // namespace
