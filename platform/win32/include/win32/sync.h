// Events, waits and interlocked operations.
//
// An event is a pair of connected Unix stream sockets (`posix/event.h`), so
// that it can be handed to another process (with the request that registers
// it, or across fork) and set or reset from there without that process ever
// waiting on it, whatever this one does to the descriptors:
// - A manual-reset event is signalled while its wait end has bytes to read.
//   Waits only poll it; ResetEvent takes the bytes.
// - An auto-reset event is signalled the same way, but a successful wait
//   consumes the signal by taking the bytes, so one waiter is released per
//   SetEvent. Setting an event that is already set changes nothing.
// Whoever signals the event from outside sends a byte on its signal end.
//
// WaitForMultipleObjects with bWaitAll takes the signals of all the events at
// once when all are set; should another process take one of them in between,
// the others are given back and the wait goes on.
//
// The calls set the last error on failure, with Windows' codes.
#pragma once
#include <pthread.h>

#include "win32/errors.h"
#include "win32/types.h"

inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x80;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

extern "C" {

// Named events are not supported (ERROR_NOT_SUPPORTED): events are shared by
// handing over their descriptor instead.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);

// WAIT_OBJECT_0 (+ the index of the lowest signalled handle when waiting for
// any), WAIT_TIMEOUT, or WAIT_FAILED. dwMilliseconds may be 0 (test and
// return) or INFINITE.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);

// Closes an event (or another kernel object of the layer). Registry keys,
// find handles and modules have their own close calls.
BOOL CloseHandle(HANDLE hObject);
}

// A critical section: a lock within one process that the thread holding it may
// enter again; it is left when every enter has had its leave. Like Windows'
// it is a plain structure the caller owns; it needs no handle.
struct CRITICAL_SECTION {
  pthread_mutex_t mutex;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
using PCRITICAL_SECTION = CRITICAL_SECTION*;

extern "C" {
void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// The section must not be held by any thread when it is deleted.
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
}

// The pollable descriptor of an event handle: readable while the event is
// signalled (still owned by the handle), or -1 with ERROR_INVALID_HANDLE. A
// poll loop may wait on it; only the calls above change the event.
int win32_event_fd(HANDLE event);
// The other end, on which whoever sets the event from elsewhere sends: the
// two go together to another process. -1 with ERROR_INVALID_HANDLE.
int win32_event_signal_fd(HANDLE event);

// Wraps an event's two descriptors received from elsewhere into an event
// handle that owns them from then on. NULL with ERROR_INVALID_HANDLE when they
// are not the ends of socket pairs (the descriptors then stay the caller's).
HANDLE win32_event_from_fds(int wait_fd, int signal_fd, BOOL manual_reset);

// Full-barrier atomic operations on 32-bit values; the return values are
// Windows': the old value for the exchanges, the new one for increment and
// decrement.
inline LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand) {
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return Comparand;
}
inline LONG InterlockedIncrement(LONG volatile* Addend) { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* Addend) { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
