// Each thread's message queue and its timers.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "internal.h"
#include "win32/process.h"
#include "win32/window.h"
#include "window_post.h"

using win32_internal::fail;
using Clock = std::chrono::steady_clock;

namespace {

// A timer puts nothing in the queue: next_message makes its WM_TIMER when `due` has passed.
struct Timer {
  UINT_PTR id;
  std::chrono::milliseconds period;
  TIMERPROC proc;
  Clock::time_point due;
};

// Timers are touched by their own thread only; posted messages by any.
struct Queue {
  std::mutex mutex;
  std::condition_variable posted_cv;
  std::deque<MSG> posted;
  std::vector<Timer> timers;
};

// Lets PostThreadMessageA find another thread's queue by thread id.
struct Queues {
  std::mutex mutex;
  std::map<DWORD, std::shared_ptr<Queue>> by_thread;
};

Queues& queues() {
  static Queues q;
  return q;
}

// The calling thread's queue, registered while the thread lives.
struct ThreadQueue {
  ThreadQueue() : queue(std::make_shared<Queue>()), thread(GetCurrentThreadId()) {
    std::lock_guard lock(queues().mutex);
    queues().by_thread[thread] = queue;
  }
  ~ThreadQueue() {
    std::lock_guard lock(queues().mutex);
    queues().by_thread.erase(thread);
  }
  std::shared_ptr<Queue> queue;
  DWORD thread;
};

ThreadQueue& thread_queue() {
  thread_local ThreadQueue q;
  return q;
}

Queue& own_queue() { return *thread_queue().queue; }

// Ids are unique across threads and start at 1, since SetTimer returns 0 for failure.
UINT_PTR next_timer_id() {
  static std::mutex mutex;
  static UINT_PTR next = 1;
  std::lock_guard lock(mutex);
  return next++;
}

MSG make_message(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return MSG{hwnd, message, wParam, lParam, GetTickCount(), {0, 0}};
}

// A range of 0 to 0 means no filter.
bool in_range(UINT message, UINT min, UINT max) {
  return (min == 0 && max == 0) || (message >= min && message <= max);
}

// Waking one waiter is enough, as only the owning thread waits on its queue.
void post(Queue& queue, const MSG& msg) {
  {
    std::lock_guard lock(queue.mutex);
    queue.posted.push_back(msg);
  }
  queue.posted_cv.notify_one();
}

// Takes (or, without `remove`, copies) the first posted message in range, else
// makes the message of the first due timer.
bool next_message(Queue& queue, LPMSG msg, UINT min, UINT max, bool remove) {
  {
    std::lock_guard lock(queue.mutex);
    for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
      // WM_QUIT passes whatever the filter, so a filtered loop still ends.
      if (!in_range(it->message, min, max) && it->message != WM_QUIT) continue;
      *msg = *it;
      if (remove) queue.posted.erase(it);
      return true;
    }
  }
  if (!in_range(WM_TIMER, min, max)) return false;
  // Reached only when no posted message fits, so posted messages go before timers.
  const auto now = Clock::now();
  for (Timer& timer : queue.timers) {
    if (timer.due > now) continue;
    *msg = make_message(nullptr, WM_TIMER, timer.id, reinterpret_cast<LPARAM>(timer.proc));
    // Counted from now, not from the missed time: a 10 ms timer looked at 35 ms late gives one
    // message, not several. A peek without removal leaves the timer due.
    if (remove) timer.due = now + timer.period;
    return true;
  }
  return false;
}

// Waits until a message is posted or the next timer is due.
void wait_for_message(Queue& queue) {
  Clock::time_point until = Clock::time_point::max();
  for (const Timer& timer : queue.timers) until = std::min(until, timer.due);
  std::unique_lock lock(queue.mutex);
  if (!queue.posted.empty()) return;
  // With no timers there is no deadline, and the maximum time point is kept out of wait_until,
  // where converting it could overflow.
  if (until == Clock::time_point::max())
    queue.posted_cv.wait(lock, [&] { return !queue.posted.empty(); });
  else
    queue.posted_cv.wait_until(lock, until, [&] { return !queue.posted.empty(); });
}

}  // namespace

// The timer belongs to the calling thread, which must fetch and dispatch messages for the callback
// to run. The requested id is ignored; the returned one is what KillTimer needs.
UINT_PTR SetTimer(HWND hWnd, UINT_PTR /*nIDEvent*/, UINT uElapse, TIMERPROC lpTimerFunc) {
  if (hWnd != nullptr) return fail(ERROR_INVALID_WINDOW_HANDLE, UINT_PTR{0});
  // Windows raises periods below 10 ms to 10 ms.
  const std::chrono::milliseconds period(std::max<UINT>(uElapse, 10));
  Timer timer{next_timer_id(), period, lpTimerFunc, Clock::now() + period};
  own_queue().timers.push_back(timer);
  return timer.id;
}

// Finds only the calling thread's timers. A WM_TIMER already fetched does nothing afterwards, as
// DispatchMessageA no longer finds its id.
BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
  if (hWnd != nullptr) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  auto& timers = own_queue().timers;
  for (auto it = timers.begin(); it != timers.end(); ++it) {
    if (it->id != uIDEvent) continue;
    timers.erase(it);
    return TRUE;
  }
  return fail(ERROR_INVALID_PARAMETER, FALSE);
}

BOOL PeekMessageA(LPMSG lpMsg, HWND /*hWnd*/, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  if (lpMsg == nullptr) return fail(ERROR_NOACCESS, FALSE);
  return next_message(own_queue(), lpMsg, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0) ? TRUE
                                                                                                      : FALSE;
}

// Returns -1 for a null pointer, FALSE for WM_QUIT and TRUE otherwise. Waking up does not prove
// that a fitting message came, so the loop searches again after each wait.
BOOL GetMessageA(LPMSG lpMsg, HWND /*hWnd*/, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  if (lpMsg == nullptr) return fail(ERROR_NOACCESS, -1);
  Queue& queue = own_queue();
  while (!next_message(queue, lpMsg, wMsgFilterMin, wMsgFilterMax, true)) wait_for_message(queue);
  return lpMsg->message == WM_QUIT ? FALSE : TRUE;
}

LRESULT DispatchMessageA(const MSG* lpmsg) {
  if (lpmsg == nullptr || lpmsg->message != WM_TIMER || lpmsg->lParam == 0) return 0;
  // Only a callback of one of the thread's own timers is called, never an
  // address that a posted message made up.
  for (const Timer& timer : own_queue().timers) {
    if (timer.id != lpmsg->wParam || reinterpret_cast<LPARAM>(timer.proc) != lpmsg->lParam) continue;
    timer.proc(lpmsg->hwnd, WM_TIMER, timer.id, GetTickCount());
    // Leaves the loop at once, because the callback may have called SetTimer or KillTimer and so
    // changed the vector.
    return 0;
  }
  return 0;
}

BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (hWnd != nullptr)
    return win32_internal::post_to_window(hWnd, Msg, wParam, lParam) ||
                   win32_internal::post_to_plain_window(hWnd, Msg, wParam, lParam)
               ? TRUE
               : fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  post(own_queue(), make_message(nullptr, Msg, wParam, lParam));
  return TRUE;
}

BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return win32_internal::post_to_thread(idThread, nullptr, Msg, wParam, lParam) ? TRUE
                                                                                : fail(ERROR_INVALID_THREAD_ID, FALSE);
}

void win32_internal::make_own_queue() { own_queue(); }

bool win32_internal::post_to_thread(DWORD thread, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<Queue> queue;
  {
    std::lock_guard lock(queues().mutex);
    const auto it = queues().by_thread.find(thread);
    if (it != queues().by_thread.end()) queue = it->second;
  }
  if (!queue) return false;
  post(*queue, make_message(window, message, wParam, lParam));
  return true;
}

void PostQuitMessage(int nExitCode) { PostMessageA(nullptr, WM_QUIT, static_cast<WPARAM>(nExitCode), 0); }
