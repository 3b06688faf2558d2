/*
 * Runs the watches on one open device. Device programs the triggers or pattern masks, starts the
 * events and counts the users of each line and port, so that watches can share them and the old
 * settings return after the last one. Watch sleeps on one epoll set holding its events and the
 * change subscription, then takes the signalled events under the device's lock. Stopping one event
 * stops them all, so removing a watch or failing to start one restarts the others. Closing the
 * device orphans its watches, whose calls then return ZELDAQ_E_CLOSED.
 */
#include "device.h"

#include <poll.h>
#include <sys/epoll.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/events.h"
#include "host/names.h"
#include "win32/machine.h"
#include "win32/sync.h"

namespace {

constexpr DWORD TRIGGER_BYTES = 32;
constexpr DWORD MASK_BYTES = 4;
constexpr DWORD STATUS_NO_SUCH_DEVICE = 0xC000000E;
constexpr char RUNNING[] = "running";

// Wall-clock time, for stamping events. Deadlines use the steady clock instead, so setting the
// system time does not stretch or cut a wait.
double now_seconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Whole milliseconds up to `deadline`, rounded up: a wait never ends early.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // With 0.3 ms left this gives 1. Rounding down would give 0, which Watch::wait takes as the
  // deadline reached.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

unsigned level_of(const BYTE* ports, unsigned line) { return (ports[line / 8] >> (line % 8)) & 1; }

}  // namespace

// The property holds one byte per line, and this packs it into one bit per line: a nonzero
// lines[9] sets bit 1 of mask[1], or 0x02. If the read fails, `mask` is left untouched.
DWORD read_pattern_mask(DioModuleInterface& dio, std::uint8_t mask[4]) {
  BYTE lines[TRIGGER_BYTES];
  DWORD count = TRIGGER_BYTES;
  const DWORD code = dio.Property(ZDAQ_PROP_PATTERN_MASK, &count, lines, ZDAQ_PROPERTY_READ);
  if (code != 0) return code;
  for (unsigned p = 0; p < MASK_BYTES; ++p) {
    mask[p] = 0;
    for (unsigned bit = 0; bit < 8; ++bit) mask[p] |= static_cast<std::uint8_t>((lines[8 * p + bit] ? 1 : 0) << bit);
  }
  return 0;
}

DWORD write_pattern_mask(DioModuleInterface& dio, const std::uint8_t mask[4]) {
  BYTE lines[TRIGGER_BYTES];
  // The reverse of read_pattern_mask: mask[1] = 0x02 gives lines[9] = 1 and zeros for the rest of
  // that port.
  for (unsigned line = 0; line < TRIGGER_BYTES; ++line) lines[line] = (mask[line / 8] >> (line % 8)) & 1;
  DWORD count = TRIGGER_BYTES;
  return dio.Property(ZDAQ_PROP_PATTERN_MASK, &count, lines, 0);
}

zeldaq_status device_status(DWORD code) { return code == STATUS_NO_SUCH_DEVICE ? ZELDAQ_E_DISCONNECTED : code; }

std::unique_ptr<Device> Device::open(std::uint32_t number, std::uint32_t flags, Failure& failure) {
  auto framework = FrameworkDevice::open(number, flags & ZELDAQ_OPEN_CONTROL ? ACCESS_CONTROL : ACCESS_READ, failure);
  if (!framework) return nullptr;
  return std::unique_ptr<Device>(new Device(std::move(framework)));
}

Device::~Device() {
  // The watches belong to the caller and are not deleted here. They lose their device, so they can
  // still be closed afterwards.
  for (Watch* w : watches_) w->orphan();
  if (!watches_.empty()) framework_->dio().StopEvent(watches_.front()->members().front().id);
}

// Capped at 4 because the level buffers and the captured copies in this code have 4 bytes.
unsigned Device::input_ports() const { return std::min<unsigned>(framework_->block().input_ports, 4); }

zeldaq_status Device::follow_changes() {
  // Subscribed on the first watch and then kept for the device's life.
  if (changes_) return ZELDAQ_OK;
  std::string why;
  wire::Fd socket;
  if (const auto outcome = control::subscribe(win32_root(), socket, why); outcome != control::Outcome::Answered)
    return status_of(outcome);
  std::lock_guard guard(changes_mutex_);
  changes_ = std::move(socket);
  // A removal before the subscription began is told by no change.
  ConfiguredDevice now;
  Failure failure;
  // Looked up after subscribing, because a removal between a lookup and a later subscription would
  // be seen by neither. A failed lookup counts as gone too.
  gone_ = !find_configured(win32_root(), framework_->number(), now, failure) ||
          wire::get_text(now.record.state) != RUNNING;
  return ZELDAQ_OK;
}

bool Device::disconnected() {
  // Watches waiting in several threads share this socket. Whichever reads the notice sets gone_
  // for all of them, and it is not reset here.
  std::lock_guard guard(changes_mutex_);
  if (!changes_) return false;
  const std::string serial = framework_->serial();
  wire::Message message;
  for (;;) {
    pollfd p{changes_.get(), POLLIN, 0};
    if (gone_ || poll(&p, 1, 0) != 1) break;
    if (wire::receive(changes_.get(), message, 0) != wire::Received::Message) {
      gone_ = true;  // zeldaqd went: so did the device's handles
      break;
    }
    wire::ChangeNotice notice{};
    if (message.type != wire::Type::Change || !wire::read_at(message.payload, 0, notice)) continue;
    // Notices about other devices are read and dropped. For this one, removal or any state but
    // running counts as a disconnection.
    if (names::iequals(wire::get_text(notice.serial), serial) &&
        (notice.kind == static_cast<std::uint32_t>(wire::ChangeKind::Removed) || wire::get_text(notice.state) != RUNNING))
      gone_ = true;
  }
  return gone_;
}

zeldaq_status Device::set_triggers(const std::vector<unsigned>& lines, bool restore, int edge) {
  BYTE triggers[TRIGGER_BYTES];
  DWORD count = TRIGGER_BYTES;
  DioModuleInterface& dio = framework_->dio();
  // The property is written as a whole, so all 32 triggers are read first and the lines not named
  // keep theirs.
  if (const DWORD code = dio.Property(ZDAQ_PROP_TRIGGERS, &count, triggers, ZDAQ_PROPERTY_READ); code != 0) return code;
  for (unsigned line : lines) {
    // The old trigger is saved before it is overwritten. When restoring, `edge` is ignored and the
    // saved value goes back.
    if (!restore) lines_[line].saved_trigger = triggers[line];
    triggers[line] = restore ? lines_[line].saved_trigger : static_cast<BYTE>(edge);
  }
  // Property received the count by pointer in the read, so it is set again for the write.
  count = TRIGGER_BYTES;
  return dio.Property(ZDAQ_PROP_TRIGGERS, &count, triggers, 0);
}

zeldaq_status Device::set_pattern(unsigned port, std::uint8_t mask) {
  std::uint8_t masks[MASK_BYTES];
  if (const DWORD code = read_pattern_mask(framework_->dio(), masks); code != 0) return code;
  masks[port] = mask;
  return write_pattern_mask(framework_->dio(), masks);
}

zeldaq_status Device::restart_all() {
  DioModuleInterface& dio = framework_->dio();
  zeldaq_status result = ZELDAQ_OK;
  for (Watch* w : watches_)
    for (Watch::Member& m : w->members()) {
      BYTE* captured = nullptr;
      const DWORD code = dio.StartEvent(m.id, 0, input_ports(), &captured);
      // The first error is kept, but the remaining events are still started. An adjusted range is
      // no failure.
      if (code != 0 && code != ZELDAQ_W_RANGE_ADJUSTED && result == ZELDAQ_OK) result = code;
      // A start hands out the buffer for the captured ports, so the pointer from before the stop
      // must be replaced.
      m.captured = captured;
    }
  return result;
}

// Under mutex_: the watch's events started; on failure the device is as before.
zeldaq_status Device::start(Watch& watch) {
  DioModuleInterface& dio = framework_->dio();
  for (Watch::Member& m : watch.members()) {
    BYTE* captured = nullptr;
    DWORD code = dio.EventHandle(m.id, &m.event);
    if (code == 0) code = dio.StartEvent(m.id, 0, input_ports(), &captured);
    if (code != 0 && code != ZELDAQ_W_RANGE_ADJUSTED) {
      // Stopping one event stops them all: the others' start again.
      dio.StopEvent(m.id);
      // The new watch is not in watches_ yet, so only the earlier ones start again.
      restart_all();
      return code;
    }
    m.captured = captured;
  }
  BYTE levels[4] = {};
  dio.ReadInputPorts(0, input_ports(), levels);
  // The starting level, against which report() compares the first event of a two-edge watch. Port
  // events have none.
  for (Watch::Member& m : watch.members())
    if (m.line < ZELDAQ_PORT_EVENT) m.level = level_of(levels, m.line);
  // Must come before arm(), which adds the subscription's socket to the epoll set.
  zeldaq_status armed = follow_changes();
  if (armed == ZELDAQ_OK) armed = watch.arm();
  if (armed != ZELDAQ_OK) {
    dio.StopEvent(watch.members().front().id);
    restart_all();
  }
  return armed;
}

zeldaq_status Device::watch_lines(const std::vector<unsigned>& lines, int edge, Watch*& watch) {
  std::lock_guard guard(mutex_);
  const unsigned interrupt_lines = 8u * std::min<unsigned>(framework_->block().interrupt_ports, 4);
  std::vector<unsigned> fresh;
  std::vector<Watch::Member> members;
  for (unsigned line : lines) {
    if (line >= interrupt_lines) return ZELDAQ_E_BAD_ARGUMENT;
    // The trigger is the device's: one edge per line for every watch.
    if (lines_[line].users > 0 && lines_[line].edge != edge) return ZELDAQ_E_BAD_ARGUMENT;
    // Only lines without users are programmed. Saving the trigger of a line in use would record
    // the other watch's edge as the original.
    if (lines_[line].users == 0) fresh.push_back(line);
    members.push_back({line, EVENT_ID_FIRST_LINE + line});
  }
  if (!fresh.empty())
    if (const zeldaq_status code = set_triggers(fresh, false, edge); code != 0) return code;
  auto made = std::make_unique<Watch>(*this, std::move(members), edge);
  if (const zeldaq_status code = start(*made); code != ZELDAQ_OK) {
    // The user counts have not been raised yet, so putting back the triggers of the fresh lines is
    // enough.
    if (!fresh.empty()) set_triggers(fresh, true, 0);
    return code;
  }
  for (unsigned line : lines) {
    lines_[line].users++;
    lines_[line].edge = edge;
  }
  // watches_ does not own the watch. The caller does, and unwatch must take the pointer out before
  // the watch is deleted.
  watches_.push_back(made.get());
  watch = made.release();
  return ZELDAQ_OK;
}

zeldaq_status Device::watch_pattern(unsigned port, std::uint8_t mask, Watch*& watch) {
  std::lock_guard guard(mutex_);
  if (port >= std::min<unsigned>(framework_->block().pattern_ports, 4)) return ZELDAQ_E_BAD_ARGUMENT;
  PortUse& use = ports_[port];
  // A port has one mask for all its watches: while 0x0F is in use, asking for 0xF0 is refused and
  // asking for 0x0F shares it.
  if (use.users > 0 && use.mask != mask) return ZELDAQ_E_BAD_ARGUMENT;
  if (use.users == 0) {
    std::uint8_t masks[MASK_BYTES];
    if (const DWORD code = read_pattern_mask(framework_->dio(), masks); code != 0) return code;
    // Saved for the first user only, and written back when the last one leaves or when this start
    // fails.
    use.saved_mask = masks[port];
    if (const zeldaq_status code = set_pattern(port, mask); code != 0) return code;
  }
  auto made = std::make_unique<Watch>(
      *this, std::vector<Watch::Member>{{ZELDAQ_PORT_EVENT + port, EVENT_ID_FIRST_PORT + port}}, 0);
  if (const zeldaq_status code = start(*made); code != ZELDAQ_OK) {
    if (use.users == 0) set_pattern(port, use.saved_mask);
    return code;
  }
  use.users++;
  use.mask = mask;
  watches_.push_back(made.get());
  watch = made.release();
  return ZELDAQ_OK;
}

void Device::unwatch(Watch& watch) {
  std::lock_guard guard(mutex_);
  // Taken out first, so that restart_all below does not start this watch again.
  std::erase(watches_, &watch);
  std::vector<unsigned> left;
  for (const Watch::Member& m : watch.members()) {
    if (m.line >= ZELDAQ_PORT_EVENT) {
      const unsigned port = m.line - ZELDAQ_PORT_EVENT;
      if (--ports_[port].users == 0) set_pattern(port, ports_[port].saved_mask);
    } else if (--lines_[m.line].users == 0) {
      left.push_back(m.line);
    }
  }
  // Lines that other watches still use keep their trigger; those left without users are restored
  // in one write.
  if (!left.empty()) set_triggers(left, true, 0);
  framework_->dio().StopEvent(watch.members().front().id);
  restart_all();
}

Watch::Watch(Device& device, std::vector<Member> members, int edge)
    : device_(&device), members_(std::move(members)), edge_(edge) {}

Watch::~Watch() = default;

zeldaq_status Watch::arm() {
  poll_ = wire::Fd(epoll_create1(EPOLL_CLOEXEC));
  if (!poll_) return static_cast<zeldaq_status>(0xE0000004u);
  // The subscription's socket is in the set so that a disconnection wakes a waiter at once, not
  // only at its timeout.
  std::vector<int> fds{device_->changes_fd()};
  for (const Member& m : members_) fds.push_back(win32_event_fd(m.event));
  for (int fd : fds) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    // A descriptor already in the set is no error.
    if (fd < 0 || (epoll_ctl(poll_.get(), EPOLL_CTL_ADD, fd, &e) != 0 && errno != EEXIST))
      return static_cast<zeldaq_status>(0xE0000004u);
  }
  return ZELDAQ_OK;
}

// The record is read before the latch is cleared and again after: an
// occurrence while the latch was still set signals nobody and only rewrites
// the record. With both edges, each occurrence flips the line, so an event
// that finds the line at its last known level has swallowed another.
zeldaq_event Watch::report(Member& m) {
  const unsigned inputs = device_->input_ports();
  BYTE before[4] = {}, after[4] = {};
  std::memcpy(before, m.captured, inputs);
  device_->framework().dio().ClearEventStatus(m.id);
  std::memcpy(after, m.captured, inputs);
  zeldaq_event event{};
  event.line = m.line;
  // If port 0 reads 0x01 before the clear and 0x00 after it, the line changed again while the
  // latch was set, and the event is marked as standing for more than one.
  event.coalesced = std::memcmp(before, after, inputs) != 0;
  std::memcpy(event.ports, before, inputs);
  event.time = now_seconds();
  if (m.line < ZELDAQ_PORT_EVENT) {
    const unsigned level = level_of(before, m.line);
    event.edge = level ? ZELDAQ_EDGE_RISING : ZELDAQ_EDGE_FALLING;
    // With both edges and a last level of 1, an event that finds 1 again means the fall in between
    // was missed.
    event.coalesced = event.coalesced || (edge_ == ZELDAQ_EDGE_BOTH && level == m.level);
    // Taken from the later copy, because that is the level the next occurrence flips.
    m.level = level_of(after, m.line);
  }
  return event;
}

std::size_t Watch::harvest(zeldaq_event* events, std::size_t capacity) {
  std::size_t count = 0;
  for (Member& m : members_) {
    // Tested before the event is consumed, so events that do not fit stay signalled for the next
    // call.
    if (count == capacity) break;
    // The events reset as they are taken: the next one signals again.
    if (WaitForSingleObject(m.event, 0) == WAIT_OBJECT_0) events[count++] = report(m);
  }
  return count;
}

zeldaq_status Watch::wait(int timeout_ms, zeldaq_event* events, std::size_t capacity, std::size_t& count) {
  count = 0;
  if (device_ == nullptr) return ZELDAQ_E_CLOSED;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Tested on each pass and before the events, so a disconnection is reported even if events are
    // pending.
    if (device_->disconnected()) return ZELDAQ_E_DISCONNECTED;
    {
      // Held only while events are taken, not during the poll, so other calls on the device can
      // run while this one sleeps.
      std::lock_guard guard(device_->lock());
      count = harvest(events, capacity);
    }
    if (count > 0) return ZELDAQ_OK;
    const int left = timeout_ms < 0 ? -1 : remaining_ms(deadline);
    // Running out of time is no error: the status is ZELDAQ_OK and count is 0.
    if (left == 0) return ZELDAQ_OK;
    pollfd p{poll_.get(), POLLIN, 0};
    // An interrupted poll, or one woken by another device's notice, goes round again with only the
    // time that is left.
    if (poll(&p, 1, left) < 0 && errno != EINTR) return static_cast<zeldaq_status>(0xE0000004u);
  }
}

zeldaq_status Watch::clear() {
  if (device_ == nullptr) return ZELDAQ_E_CLOSED;
  std::lock_guard guard(device_->lock());
  zeldaq_status result = ZELDAQ_OK;
  for (Member& m : members_) {
    // The signal is taken before the latch is cleared. In the other order, an occurrence between
    // the two steps would lose its signal while its latch stayed set, and later ones would signal
    // nobody.
    WaitForSingleObject(m.event, 0);
    if (const DWORD code = device_->framework().dio().ClearEventStatus(m.id); code != 0 && result == ZELDAQ_OK)
      result = code;
  }
  return result;
}
