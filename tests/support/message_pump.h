// Retrieving and dispatching a thread's messages for a while, as a program's
// message loop does: the tests of thread timers share it.
#pragma once
#include <chrono>
#include <set>
#include <thread>

#include "win32/window.h"

namespace test_support {

// Retrieves and dispatches messages for `span`, or until `enough` WM_TIMER were
// seen (0: the whole span); the ids of the WM_TIMER seen.
inline std::multiset<UINT_PTR> pump_messages(std::chrono::milliseconds span, std::size_t enough = 0) {
  std::multiset<UINT_PTR> ids;
  const auto until = std::chrono::steady_clock::now() + span;
  MSG msg{};
  while (std::chrono::steady_clock::now() < until && (enough == 0 || ids.size() < enough)) {
    if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (msg.message == WM_TIMER) ids.insert(msg.wParam);
    DispatchMessageA(&msg);
  }
  return ids;
}

}  // namespace test_support
