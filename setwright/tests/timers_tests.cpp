#include <chrono>
#include <functional>
#include <thread>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "message_pump.h"
#include "fixture.h"
#include "setwright/timers.h"
#include "win32/security.h"
#include "win32/window.h"

namespace {

using namespace std::chrono_literals;
using test_support::Child;

class Timers : public SetwrightTest {
 protected:
  void TearDown() override {
    KillSetwrightAPTimer(0);
    EliminateInstalldevIconinSystemTrayTimer(0);
    SetwrightTest::TearDown();
  }

  // A sleeping process of this machine whose host arguments are `argv0` and "60".
  std::unique_ptr<Child> Process(const std::string& argv0, const std::string& root = "") {
    return std::make_unique<Child>("/bin/sleep", argv0, std::vector<std::string>{"60"},
                                   std::vector<std::pair<std::string, std::string>>{
                                       {"ZELDAQ_ROOT", root.empty() ? root_ + "/machine" : root}});
  }


  static void RunKillerOnce() { KillerInstallProcTimer(nullptr, WM_TIMER, 0, 0); }
};

TEST_F(Timers, TheKillerEndsWizardsAndNothingElse) {
  auto wizard = Process("rundll32.exe newdev.dll,ClientSideInstall \\\\.\\pipe\\PNP");
  auto quoted = Process("\"C:\\Windows\\system32\\rundll32.exe\" newdev.dll,ClientSideInstall");
  auto bystander = Process("notepad.exe");
  test_support::TempDir elsewhere("elsewhere");
  auto foreign = Process("rundll32.exe newdev.dll,ClientSideInstall", elsewhere.path());
  RunKillerOnce();
  EXPECT_TRUE(wizard->killed_within(10s));
  EXPECT_TRUE(quoted->running());  // a quotation mark between the two words
  EXPECT_TRUE(bystander->running());
  EXPECT_TRUE(foreign->running());  // another machine's process
}

TEST_F(Timers, TheCaseOfTheWizardsCommandLineMatters) {
  auto upper = Process("RUNDLL32.EXE NEWDEV.DLL,ClientSideInstall");
  RunKillerOnce();
  EXPECT_TRUE(upper->running());
}

TEST_F(Timers, ACommandLineThatDoesNotFitTheBufferIsUnreadable) {
  // The command line is the quoted first argument, a blank and "60": the
  // text with its terminator must fit 260 bytes.
  const std::string head = "rundll32.exe newdev.dll,";
  const auto padded = [&](std::size_t line_length) { return head + std::string(line_length - head.size() - 5, 'x'); };
  auto fits = Process(padded(259));
  auto too_long = Process(padded(260));
  RunKillerOnce();
  EXPECT_TRUE(fits->killed_within(10s));
  EXPECT_TRUE(too_long->running());
}

TEST_F(Timers, AStandardUserCannotReadCommandLinesAndEndsNothing) {
  SetValue(WIN32_SESSION_KEY, "Elevated", REG_DWORD, std::string(4, '\0'));
  auto wizard = Process("rundll32.exe newdev.dll,ClientSideInstall");
  RunKillerOnce();
  EXPECT_TRUE(wizard->running());
}

TEST_F(Timers, TheKillerTimerEndsAWizardWhileMessagesAreDispatched) {
  auto wizard = Process("rundll32.exe newdev.dll,ClientSideInstall");
  EXPECT_TRUE(KillSetwrightAPTimer(1));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(wizard->running());  // no messages retrieved, no tick
  // Bounded against a timer that never ticks, not a measure of its period.
  const auto ticks = test_support::pump_messages(10s, 1);
  EXPECT_FALSE(ticks.empty());
  EXPECT_TRUE(wizard->killed_within(10s));
  EXPECT_TRUE(KillSetwrightAPTimer(0));
  EXPECT_TRUE(test_support::pump_messages(300ms).empty());
}

// Both timers tick every 100 ms: no tick is due before 100 ms have passed
// since the start, and the next is due once 110 ms have passed since a tick
// was taken. Both bounds hold however late this thread runs.
TEST_F(Timers, BothTimersTickEvery100Milliseconds) {
  const std::function<void(int)> timers[] = {[](int on) { KillSetwrightAPTimer(on); },
                                             [](int on) { EliminateInstalldevIconinSystemTrayTimer(on); }};
  for (const auto& timer : timers) {
    MSG msg{};
    const auto before = std::chrono::steady_clock::now();
    timer(1);
    const auto deadline = before + 10s;
    while (!PeekMessageA(&msg, nullptr, WM_TIMER, WM_TIMER, PM_NOREMOVE) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    std::this_thread::sleep_for(110ms);
    EXPECT_TRUE(PeekMessageA(&msg, nullptr, WM_TIMER, WM_TIMER, PM_NOREMOVE)) << "no tick due 110 ms after the last";
    timer(0);
    test_support::pump_messages(0ms);
  }
}

// The tray timer nudges the notification area's toolbar, found by the window
// classes of the taskbar's tree, with one mouse move at 0, 0 per tick.
TEST_F(Timers, TheTrayTimerMovesTheMouseOverTheNotificationAreasToolbar) {
  struct Case {
    std::vector<const char*> tree;  // classes from the top-level window down
    bool nudged;
  };
  const Case cases[] = {
      {{"Shell_TrayWnd", "TrayNotifyWnd", "SysPager", "ToolbarWindow32"}, true},
      {{"shell_traywnd", "TRAYNOTIFYWND", "syspager", "toolbarwindow32"}, true},  // classes ignore case
      {{"Shell_TrayWnd", "TrayNotifyWnd", "SysPage", "ToolbarWindow32"}, false},
      {{"Shell_TrayWnd", "TrayNotifyWnd", "SysPager", "ToolbarWindow"}, false},
      {{"Shell_TrayWnd", "TrayNotifyWnd", "ToolbarWindow32"}, false},
      {{"TrayNotifyWnd", "SysPager", "ToolbarWindow32"}, false},
  };
  for (const Case& c : cases) {
    HWND top = nullptr, window = nullptr;
    for (const char* name : c.tree) {
      window = CreateWindowExA(0, name, nullptr, 0, 0, 0, 0, 0, window, nullptr, nullptr, nullptr);
      ASSERT_NE(window, nullptr) << name;
      if (top == nullptr) top = window;
    }
    EliminateInstalldevIconinSystemTrayTimer(1);
    int ticks = 0, moves = 0;
    MSG msg{};
    // Bounded against a timer that never ticks; two ticks are enough to tell.
    for (const auto until = std::chrono::steady_clock::now() + 10s; ticks < 2 && std::chrono::steady_clock::now() < until;) {
      if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (msg.message == WM_TIMER) {
        ++ticks;
        DispatchMessageA(&msg);
      } else if (msg.message == WM_MOUSEMOVE) {
        EXPECT_EQ(msg.hwnd, window) << c.tree.back();
        EXPECT_EQ(msg.wParam, 0u);
        EXPECT_EQ(msg.lParam, 0);
        ++moves;
      }
    }
    EliminateInstalldevIconinSystemTrayTimer(0);
    while (PeekMessageA(&msg, nullptr, WM_MOUSEMOVE, WM_MOUSEMOVE, PM_REMOVE)) ++moves;
    EXPECT_EQ(ticks, 2) << c.tree.back();
    EXPECT_EQ(moves, c.nudged ? 2 : 0) << c.tree[0] << " ... " << c.tree.back();
    EXPECT_TRUE(DestroyWindow(top));
  }
  EXPECT_EQ(FindWindowA("Shell_TrayWnd", nullptr), nullptr);
}

TEST_F(Timers, StartingTwiceMakesOneTimerAndEveryStopWaits) {
  EXPECT_FALSE(EliminateInstalldevIconinSystemTrayTimer(1));
  EXPECT_FALSE(EliminateInstalldevIconinSystemTrayTimer(1));
  const auto ticks = test_support::pump_messages(10s, 4);
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(ticks.count(*ticks.begin()), ticks.size());  // one timer's id only
  for (int stop = 0; stop < 2; ++stop) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(EliminateInstalldevIconinSystemTrayTimer(0));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  }
  EXPECT_TRUE(test_support::pump_messages(300ms).empty());
  // Stopped, it starts again.
  EliminateInstalldevIconinSystemTrayTimer(1);
  EXPECT_FALSE(test_support::pump_messages(10s, 1).empty());
}

}  // namespace
