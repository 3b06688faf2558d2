// The shared-event plumbing every layer that mirrors an event into descriptors
// uses: the kernel layer's events, kernel32's events and zeldaqd's checks of
// what a client hands over.
//
// An event is a connected pair of Unix stream sockets: it is signalled while
// its wait end has bytes to read, so a waiter polls the wait end, setting
// sends a byte from the signal end and taking reads what is there. Every send
// and receive passes MSG_DONTWAIT, so no call waits whatever flags a holder
// of either description sets on it (an eventfd's O_NONBLOCK lives in the
// description, which every process holding it may clear).
#pragma once

namespace zposix {

struct EventEnds {
  int wait = -1;    // readable while signalled
  int signal = -1;  // a byte sent here makes the wait end readable
};

// A new pair (close-on-exec), signalled when `signalled`; false with errno set.
bool make_event(EventEnds& ends, bool signalled);
// Sets the event. A set event, or a full socket buffer, counts as set already;
// false on any other error (errno set; EPIPE when the wait end is gone).
bool event_signal(const EventEnds& ends);
// Takes what is queued on the wait end, at most EVENT_TAKE_BOUND bytes, so a
// holder that keeps sending cannot keep the caller here; true when there was
// something to take.
bool event_take(int wait_fd);
inline constexpr int EVENT_TAKE_BOUND = 4096;
// True while the wait end is readable, without taking anything.
bool event_is_set(int wait_fd);
// True when both descriptors are connected Unix stream sockets whose own and
// peer addresses are unnamed: ends of socket pairs, connected to no listener
// (where a byte sent would reach some other program).
bool is_event_pair(int wait_fd, int signal_fd);

}  // namespace zposix
