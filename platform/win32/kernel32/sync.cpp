#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "handles.h"
#include "internal.h"
#include "posix/deadline.h"
#include "posix/event.h"
#include "win32/sync.h"

using namespace win32_internal;

namespace {

struct Event : KernelObject {
  Event(const zposix::EventEnds& shared, bool manual_reset) : ends(shared), manual(manual_reset) {}
  ~Event() override {
    close(ends.wait);
    close(ends.signal);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  int wait_fd() const override { return ends.wait; }
  bool acquire() override { return manual || zposix::event_take(ends.wait); }
  void release() override {
    if (!manual) set();
  }
  bool set() { return zposix::event_signal(ends); }
  void reset() { zposix::event_take(ends.wait); }

  const zposix::EventEnds ends;
  const bool manual;
};

// Which of the objects poll readable now; false when polling failed.
bool ready_now(const std::vector<std::shared_ptr<KernelObject>>& objects, std::vector<bool>& ready) {
  std::vector<pollfd> fds;
  for (const auto& o : objects) fds.push_back({o->wait_fd(), POLLIN, 0});
  int rc;
  while ((rc = poll(fds.data(), fds.size(), 0)) < 0 && errno == EINTR) {
  }
  if (rc < 0) return false;
  ready.assign(objects.size(), false);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // A descriptor in error fails the whole wait, which wait_for reports as ERROR_INVALID_HANDLE.
    if (fds[i].revents & (POLLERR | POLLNVAL)) return false;
    ready[i] = (fds[i].revents & POLLIN) != 0;
  }
  return true;
}

// Blocks until one of the objects not marked ready polls readable, or the time is up.
bool block(const std::vector<std::shared_ptr<KernelObject>>& objects, const std::vector<bool>& ready, int timeout_ms) {
  std::vector<pollfd> fds;
  // Objects already ready are left out because they would make poll return at once and turn a wait
  // for all into a busy loop.
  for (std::size_t i = 0; i < objects.size(); ++i)
    if (!ready[i]) fds.push_back({objects[i]->wait_fd(), POLLIN, 0});
  // An interrupted poll counts as a wake-up: wait_for looks again and works out the time left
  // anew.
  return poll(fds.data(), fds.size(), timeout_ms) >= 0 || errno == EINTR;
}

// Takes all or none. If objects 0 and 1 are taken and 2 fails, 1 and then 0 are released; 2 was
// never held.
bool acquire_all(const std::vector<std::shared_ptr<KernelObject>>& objects) {
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (objects[i]->acquire()) continue;
    while (i-- > 0) objects[i]->release();
    return false;
  }
  return true;
}

// Looks before checking the time, so a timeout of 0 still succeeds on objects that are already
// signalled. When several are ready and one is enough, the lowest index wins.
DWORD wait_for(const std::vector<std::shared_ptr<KernelObject>>& objects, bool all, DWORD timeout) {
  const zposix::Deadline deadline(timeout == INFINITE ? -1 : static_cast<long long>(timeout));
  std::vector<bool> ready;
  for (;;) {
    if (!ready_now(objects, ready)) return fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    if (all) {
      bool every = true;
      for (bool r : ready) every = every && r;
      if (every && acquire_all(objects)) return WAIT_OBJECT_0;
      if (every) continue;  // another waiter took one: look again
    } else {
      for (std::size_t i = 0; i < objects.size(); ++i)
        if (ready[i] && objects[i]->acquire()) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
      // Clears the marks so that block watches every object, including one whose signal was just
      // lost to another waiter.
      ready.assign(objects.size(), false);
    }
    const int left = deadline.remaining_ms();
    if (left == 0) return WAIT_TIMEOUT;
    if (!block(objects, ready, left)) return fail(error_from_errno(errno), WAIT_FAILED);
  }
}

std::shared_ptr<Event> event_of(HANDLE handle) { return find_handle_as<Event>(handle); }

}  // namespace

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
  if (lpName != nullptr) return fail(ERROR_NOT_SUPPORTED, static_cast<HANDLE>(nullptr));
  zposix::EventEnds ends;
  if (!zposix::make_event(ends, bInitialState != FALSE)) return fail(error_from_errno(errno), static_cast<HANDLE>(nullptr));
  return insert_handle(std::make_shared<Event>(ends, bManualReset != FALSE));
}

BOOL SetEvent(HANDLE hEvent) {
  const auto event = event_of(hEvent);
  if (!event) return fail(ERROR_INVALID_HANDLE, FALSE);
  return event->set() ? TRUE : fail(error_from_errno(errno), FALSE);
}

BOOL ResetEvent(HANDLE hEvent) {
  const auto event = event_of(hEvent);
  if (!event) return fail(ERROR_INVALID_HANDLE, FALSE);
  event->reset();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) return fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
  std::vector<std::shared_ptr<KernelObject>> objects;
  for (DWORD i = 0; i < nCount; ++i) {
    auto object = find_handle_as<KernelObject>(lpHandles[i]);
    if (!object || object->wait_fd() < 0) return fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    // Waiting for all with a duplicate is refused: an auto-reset event listed twice could be taken
    // only once, so the wait would never complete.
    for (const auto& earlier : objects)
      if (bWaitAll && earlier == object) return fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    objects.push_back(std::move(object));
  }
  return wait_for(objects, bWaitAll != FALSE, dwMilliseconds);
}

BOOL CloseHandle(HANDLE hObject) {
  return remove_handle_as<KernelObject>(hObject) ? TRUE : fail(ERROR_INVALID_HANDLE, FALSE);
}

int win32_event_fd(HANDLE event) {
  const auto e = event_of(event);
  return e ? e->ends.wait : fail(ERROR_INVALID_HANDLE, -1);
}

int win32_event_signal_fd(HANDLE event) {
  const auto e = event_of(event);
  return e ? e->ends.signal : fail(ERROR_INVALID_HANDLE, -1);
}

HANDLE win32_event_from_fds(int wait_fd, int signal_fd, BOOL manual_reset) {
  if (!zposix::is_event_pair(wait_fd, signal_fd)) return fail(ERROR_INVALID_HANDLE, static_cast<HANDLE>(nullptr));
  return insert_handle(std::make_shared<Event>(zposix::EventEnds{wait_fd, signal_fd}, manual_reset != FALSE));
}

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Recursive, so the owning thread can enter again without deadlock; each enter needs its own
  // leave.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&lpCriticalSection->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) { pthread_mutex_lock(&lpCriticalSection->mutex); }

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) { pthread_mutex_unlock(&lpCriticalSection->mutex); }

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) { pthread_mutex_destroy(&lpCriticalSection->mutex); }
