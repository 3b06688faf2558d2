// The eventfd plumbing every layer that mirrors an event into a descriptor
// shares: the kernel layer's events, kernel32's events and zeldaqd's checks of
// what a client hands over.
#pragma once

namespace zposix {

// Adds one to the counter. A full counter (EAGAIN) reads as set already, so it
// counts as success; false on any other error (errno set).
bool eventfd_signal(int fd);
// Takes the whole count from a non-blocking eventfd; false when it was zero.
bool eventfd_take(int fd);
// True while the counter is non-zero, without changing it.
bool eventfd_is_set(int fd);
// True when the descriptor is an eventfd of this process.
bool is_eventfd(int fd);
// Sets O_NONBLOCK, so that signalling and taking never wait; false with errno set.
bool set_nonblocking(int fd);

}  // namespace zposix
