/*
 * Checks the per-thread message queue: timers, posted messages, quitting, and windows whose
 * messages wait in the queue of the thread that made them. Messages go in through timers or the
 * Post calls and come out through PeekMessageA, GetMessageA or pump_messages; a timer's callback
 * runs only on dispatch. The tests share the queue of the thread they run on, so a message left
 * behind by one would turn up in the next.
 */
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "message_pump.h"
#include "win32/process.h"
#include "win32/window.h"

namespace {

using namespace std::chrono_literals;

// A timer callback is a plain function with no context argument, so its count lives in a global
// that tests reset before use.
int ticks = 0;
void count_tick(HWND, UINT message, UINT_PTR, DWORD) { ticks += message == WM_TIMER ? 1 : 0; }

using test_support::pump_messages;

TEST(Queue, TimersTickOnlyWhileTheThreadRetrievesMessages) {
  ticks = 0;
  // With no window the timer is known by the returned id, which need not be the 77 asked for.
  const UINT_PTR id = SetTimer(nullptr, 77, 100, count_tick);
  ASSERT_NE(id, 0u);
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(ticks, 0);  // nobody retrieved anything
  // Several periods passed, yet only one tick is due.
  MSG msg{};
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_EQ(msg.wParam, id);
  EXPECT_EQ(msg.lParam, reinterpret_cast<LPARAM>(&count_tick));
  DispatchMessageA(&msg);
  EXPECT_EQ(ticks, 1);
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  // Pumped, it ticks every 100 ms: each tick after the first waits a whole
  // period (the 10 s bound only catches a timer that stopped), and a second
  // never holds more than eleven.
  const auto pumped = std::chrono::steady_clock::now();
  EXPECT_EQ(pump_messages(10s, 3).size(), 3u);
  EXPECT_GE(std::chrono::steady_clock::now() - pumped, 200ms);
  EXPECT_LE(pump_messages(1000ms).size(), 11u);
  EXPECT_TRUE(KillTimer(nullptr, id));
  // Three periods pass without a tick once the timer is killed.
  EXPECT_TRUE(pump_messages(300ms).empty());
  EXPECT_FALSE(KillTimer(nullptr, id));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Queue, AForgedTimerMessageCallsNothing) {
  ticks = 0;
  // The pointer is a real callback, but no timer was set under this id. Dispatch must not call an
  // address merely because a message carries it.
  MSG forged{nullptr, WM_TIMER, 12345, reinterpret_cast<LPARAM>(&count_tick), 0, {0, 0}};
  EXPECT_EQ(DispatchMessageA(&forged), 0);
  EXPECT_EQ(ticks, 0);
}

TEST(Queue, PostedMessagesComeInOrderAndQuitEndsGetMessage) {
  ASSERT_TRUE(PostMessageA(nullptr, WM_USER + 1, 1, 2));
  ASSERT_TRUE(PostMessageA(nullptr, WM_USER + 2, 3, 4));
  // Quitting doesn't overtake the two messages posted before it. GetMessageA hands those out
  // first, then returns FALSE with the exit code, 9, in wParam.
  PostQuitMessage(9);
  MSG msg{};
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(msg.message, WM_USER + 1u);  // still there
  EXPECT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.message, WM_USER + 1u);
  EXPECT_EQ(msg.lParam, 2);
  EXPECT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.message, WM_USER + 2u);
  EXPECT_EQ(GetMessageA(&msg, nullptr, 0, 0), FALSE);
  EXPECT_EQ(msg.wParam, 9u);
}

TEST(Queue, AnotherThreadWakesAWaitingGetMessage) {
  MSG msg{};
  PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
  // Taken here because inside the lambda the call would name the posting thread.
  const DWORD me = GetCurrentThreadId();
  std::thread poster([me] {
    // The delay gives this thread time to be waiting in GetMessageA when the message arrives.
    std::this_thread::sleep_for(50ms);
    PostThreadMessageA(me, WM_USER + 5, 0, 0);
  });
  EXPECT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.message, WM_USER + 5u);
  poster.join();
  EXPECT_FALSE(PostThreadMessageA(0xFFFFFFF0u, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST(Queue, PlainWindowsAreFoundByClassAndTheirMessagesWaitInTheirThreadsQueue) {
  const HWND top = CreateWindowExA(0, "Outer", "title", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  const HWND first = CreateWindowExA(0, "Inner", "a", 0, 0, 0, 0, 0, top, nullptr, nullptr, nullptr);
  const HWND second = CreateWindowExA(0, "Inner", "b", 0, 0, 0, 0, 0, top, nullptr, nullptr, nullptr);
  ASSERT_TRUE(top && first && second);
  struct Case {
    HWND parent, after;
    const char* cls;
    const char* title;
    HWND found;
  };
  // Classes match without regard to case, and a null class or title matches any. Without a parent
  // only top-level windows are searched, so "Inner" isn't found there. The search starts behind
  // the window given as after: behind first comes second, behind second nothing.
  for (const Case& c : {Case{nullptr, nullptr, "OUTER", nullptr, top}, Case{nullptr, nullptr, "Outer", "title", top},
                        Case{nullptr, nullptr, "Outer", "other", nullptr}, Case{nullptr, nullptr, "Inner", nullptr, nullptr},
                        Case{top, nullptr, "inner", nullptr, first}, Case{top, first, "Inner", nullptr, second},
                        Case{top, second, "Inner", nullptr, nullptr}, Case{top, nullptr, nullptr, "b", second}})
    EXPECT_EQ(c.parent == nullptr ? FindWindowA(c.cls, c.title) : FindWindowExA(c.parent, c.after, c.cls, c.title),
              c.found)
        << (c.cls ? c.cls : "any") << " " << (c.title ? c.title : "any");
  // Joined before the peek, so the message is already posted. It must land in the queue of the
  // thread that made the window, not the sender's.
  std::thread([second] { EXPECT_TRUE(PostMessageA(second, WM_MOUSEMOVE, 1, MAKELPARAM(2, 3))); }).join();
  MSG msg{};
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, second);
  EXPECT_EQ(msg.message, WM_MOUSEMOVE);
  EXPECT_EQ(msg.lParam, MAKELPARAM(2, 3));
  // A parent that isn't a window fails the creation.
  EXPECT_EQ(CreateWindowExA(0, "X", nullptr, 0, 0, 0, 0, 0, reinterpret_cast<HWND>(0x1234), nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_TRUE(DestroyWindow(top));  // with its children
  EXPECT_FALSE(DestroyWindow(first));
  EXPECT_FALSE(PostMessageA(second, WM_MOUSEMOVE, 0, 0));
  EXPECT_EQ(FindWindowA("Outer", nullptr), nullptr);
}

TEST(Queue, ThereAreNoWindowsOfOtherPrograms) {
  EXPECT_EQ(FindWindowA("Shell_TrayWnd", nullptr), nullptr);
  EXPECT_EQ(FindWindowExA(nullptr, nullptr, "TrayNotifyWnd", nullptr), nullptr);
  EXPECT_FALSE(PostMessageA(reinterpret_cast<HWND>(0x1234), WM_MOUSEMOVE, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // A timer for an unknown window isn't set, and the returned id is 0.
  EXPECT_EQ(SetTimer(reinterpret_cast<HWND>(0x1234), 1, 100, count_tick), 0u);
}

}  // namespace
