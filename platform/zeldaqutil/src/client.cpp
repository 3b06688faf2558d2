// Handles of devices served by zeldaqd: one connection per handle, the shared
// block mapped from the page the host hands over, one request at a time.
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/ntstatus.h"

#include "common/ioctl.h"
#include "common/records.h"
#include "common/shared_block.h"
#include "common/status.h"
#include "host/control.h"
#include "host/wire.h"
#include "posix/deadline.h"
#include "win32/errors.h"
#include "win32/machine.h"
#include "win32/registry.h"
#include "win32/sync.h"
#include "zeldaqutil/zeldaqutil.h"

namespace {

struct Handle {
  wire::Fd socket;
  std::mutex request;  // one request at a time on a handle
  bool lost = false;   // guarded by `request`: the host went away or stopped answering
  wire::Message reply;  // likewise; kept, so that a request allocates no answer
  void* page = nullptr;
  std::size_t page_size = 0;
  void* block = nullptr;
};

std::mutex g_mutex;
std::map<std::uintptr_t, std::shared_ptr<Handle>> g_handles;

// Values come from kernel32's table, so that a device handle never equals an
// event or key handle of the same process.
HANDLE enter(std::shared_ptr<Handle> handle) {
  const HANDLE value = win32_reserve_handle();
  std::lock_guard<std::mutex> guard(g_mutex);
  g_handles[reinterpret_cast<std::uintptr_t>(value)] = std::move(handle);
  return value;
}

std::shared_ptr<Handle> find(HANDLE value, bool take) {
  std::lock_guard<std::mutex> guard(g_mutex);
  auto it = g_handles.find(reinterpret_cast<std::uintptr_t>(value));
  if (it == g_handles.end()) return nullptr;
  auto handle = it->second;
  if (take) {
    g_handles.erase(it);
    win32_release_handle(value);
  }
  return handle;
}

// Handles are not inherited: a forked child lets go of its copies of the
// connections, so that the host sees the parent's alone and the parent's close
// (or death) still closes the handle.
void before_fork() { g_mutex.lock(); }
void after_fork_parent() { g_mutex.unlock(); }
void after_fork_child() {
  for (auto& [value, handle] : g_handles) handle->socket.reset();
  g_handles.clear();
  g_mutex.unlock();
}
__attribute__((constructor)) void register_fork_handlers() {
  pthread_atfork(before_fork, after_fork_parent, after_fork_child);
}

DWORD lost_code(wire::Received received) {
  return received == wire::Received::Timeout ? ZELDAQUTIL_HOST_TIMEOUT : ZELDAQUTIL_HOST_GONE;
}

void unmap(Handle& handle) {
  if (handle.page) munmap(handle.page, handle.page_size);
  handle.page = handle.block = nullptr;
}

// Maps the device's page as the host asks and tells it where the block is.
bool answer_map(Handle& handle, const wire::Message& message) {
  wire::MapNotice notice{};
  if (handle.page || message.fds.size() != 1 || message.payload.size() != sizeof notice) return false;
  wire::read_at(message.payload, 0, notice);
  std::uint64_t address = 0;
  constexpr std::uint64_t MAX_PAGE = 1 << 20;
  if (notice.size <= MAX_PAGE && notice.offset + sizeof(SharedDeviceBlock) <= notice.size) {
    void* page = mmap(nullptr, notice.size, PROT_READ | PROT_WRITE, MAP_SHARED, message.fds[0].get(), 0);
    if (page != MAP_FAILED) {
      handle.page = page;
      handle.page_size = notice.size;
      handle.block = static_cast<std::uint8_t*>(page) + notice.offset;
      address = reinterpret_cast<std::uintptr_t>(handle.block);
    }
  }
  return wire::send(handle.socket.get(), wire::Type::Mapped, wire::bytes_of(wire::MappedReply{address}));
}

DWORD open_handle(Handle& handle, const std::string& path, DWORD access) {
  handle.socket = wire::connect(wire::socket_path(win32_root_path()));
  // A request's answer is waited for in the receive itself, within this bound.
  if (handle.socket && !wire::set_receive_bound(handle.socket.get(), ZELDAQUTIL_ANSWER_BOUND_MS))
    return ZELDAQUTIL_HOST_GONE;
  std::vector<std::uint8_t> payload;
  wire::append(payload, wire::OpenRequest{access, static_cast<std::uint32_t>(path.size())});
  payload.insert(payload.end(), path.begin(), path.end());
  if (!handle.socket || path.size() > wire::MAX_PATH_BYTES) return ZELDAQUTIL_HOST_GONE;
  // A refused connection has its refusal waiting, and the send then fails: the answer is read all the same.
  wire::send(handle.socket.get(), wire::Type::Open, payload);
  const zposix::Deadline deadline(ZELDAQUTIL_ANSWER_BOUND_MS);
  for (;;) {
    wire::Message message;
    const wire::Received received = wire::receive(handle.socket.get(), message, deadline.remaining_ms());
    if (received != wire::Received::Message) return lost_code(received);
    if (message.type == wire::Type::Map) {
      if (!answer_map(handle, message)) return ZELDAQUTIL_HOST_GONE;
      continue;
    }
    // A connection turned away says so, with the status its reason stands for.
    if (wire::refusal_of(message)) {
      wire::RefusedNotice notice{};
      wire::read_at(message.payload, 0, notice);
      return static_cast<DWORD>(notice.status);
    }
    wire::OpenedReply opened{};
    if (message.type != wire::Type::Opened || message.payload.size() != sizeof opened || !message.fds.empty())
      return ZELDAQUTIL_HOST_GONE;
    wire::read_at(message.payload, 0, opened);
    // A module that is not (or no longer) attached is the device gone.
    if (opened.status == STATUS_NO_SUCH_DEVICE) return static_cast<DWORD>(ZEL_E_NOT_CONNECTED);
    if (opened.status == STATUS_SUCCESS && !handle.block) return static_cast<DWORD>(ZEL_E_NO_RESOURCES);
    return static_cast<DWORD>(opened.status);
  }
}

// Waits, bounded, until the host has run the file close, so that a handle
// closed here is closed for every other process when this returns.
void close_handle(Handle& handle) {
  if (handle.socket) {
    shutdown(handle.socket.get(), SHUT_WR);
    wire::Message message;
    const zposix::Deadline deadline(ZELDAQUTIL_ANSWER_BOUND_MS);
    while (wire::receive(handle.socket.get(), message, deadline.remaining_ms()) == wire::Received::Message) {
    }
    handle.socket.reset();
  }
  unmap(handle);
}

// The events named by registration records travel with the request, each
// handle value once, with the two descriptors behind it; a handle that is no event
// of this process goes without one and the driver finds nothing under it.
bool collect_events(const void* input, DWORD length, std::vector<std::uint64_t>& values, std::vector<int>& fds) {
  const DWORD saved_error = GetLastError();
  const auto* records = static_cast<const std::uint8_t*>(input);
  for (DWORD offset = 0; offset + sizeof(EventRegistration) <= length; offset += sizeof(EventRegistration)) {
    EventRegistration record;
    std::memcpy(&record, records + offset, sizeof record);
    if (std::find(values.begin(), values.end(), record.handle) != values.end()) continue;
    const HANDLE event = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(record.handle));
    const int wait_fd = win32_event_fd(event);
    if (wait_fd < 0) continue;
    values.push_back(record.handle);
    fds.push_back(wait_fd);
    fds.push_back(win32_event_signal_fd(event));
  }
  SetLastError(saved_error);
  return fds.size() <= wire::MAX_FDS;
}

DWORD exchange(Handle& handle, const std::vector<std::uint8_t>& payload, const std::vector<int>& fds, void* output,
               DWORD output_length) {
  std::lock_guard<std::mutex> guard(handle.request);
  if (handle.lost) return ZELDAQUTIL_HOST_GONE;
  wire::Message& reply = handle.reply;
  wire::Received received = wire::Received::Closed;
  if (wire::send(handle.socket.get(), wire::Type::Ioctl, payload, fds))
    received = wire::receive(handle.socket.get(), reply, -1);
  wire::IoctlReply head{};
  const bool valid = received == wire::Received::Message && reply.type == wire::Type::IoctlReply &&
                     reply.fds.empty() && wire::read_at(reply.payload, 0, head) &&
                     reply.payload.size() - sizeof head <= output_length;
  if (!valid) {
    // A late answer must never be taken for the next request's: the handle is done.
    handle.lost = true;
    shutdown(handle.socket.get(), SHUT_RDWR);
    return lost_code(received);
  }
  if (reply.payload.size() > sizeof head)
    std::memcpy(output, reply.payload.data() + sizeof head, reply.payload.size() - sizeof head);
  return static_cast<DWORD>(head.status);
}

DWORD request(Handle& handle, DWORD code, const void* input, DWORD input_length, void* output, DWORD output_length) {
  if ((input_length && !input) || (output_length && !output) || input_length > wire::MAX_BUFFER ||
      output_length > wire::MAX_BUFFER)
    return static_cast<DWORD>(STATUS_INVALID_PARAMETER);
  std::vector<std::uint64_t> values;
  std::vector<int> fds;
  if (code == IOCTL_DAQ_REGISTER_EVENTS && !collect_events(input, input_length, values, fds))
    return static_cast<DWORD>(STATUS_INVALID_PARAMETER);
  std::vector<std::uint8_t> payload;
  payload.reserve(sizeof(wire::IoctlRequest) + 8 * values.size() + input_length);
  wire::append(payload, wire::IoctlRequest{code, input_length, output_length, static_cast<std::uint32_t>(values.size())});
  for (std::uint64_t value : values) wire::append(payload, value);
  const auto* bytes = static_cast<const std::uint8_t*>(input);
  payload.insert(payload.end(), bytes, bytes + input_length);
  return exchange(handle, payload, fds, output, output_length);
}

// The number's device interface, as zeldaqd has it configured: the library
// reads neither the hive nor the configuration database itself.
DWORD configured_path(DWORD number, std::string& path) {
  const wire::ResolveRequest request{static_cast<std::uint32_t>(wire::ResolveBy::Number), number, {}};
  wire::ResolveReply reply{};
  std::string why;
  switch (control::resolve(win32_root(), request, reply, why)) {
    case control::Outcome::Answered: break;
    case control::Outcome::Refused: return static_cast<DWORD>(STATUS_ACCESS_DENIED);
    case control::Outcome::NotRunning:
    case control::Outcome::Failed: return ZELDAQUTIL_HOST_GONE;
  }
  if (reply.status == ZEL_E_REGISTRY) return static_cast<DWORD>(ZEL_E_REGISTRY);
  path = wire::get_text(reply.device.interface_path);
  if (reply.status != 0 || path.empty()) return static_cast<DWORD>(ZEL_E_NOT_CONNECTED);
  return 0;
}

}  // namespace

DWORD DeviceOpenKernDevice(DWORD deviceNumber, DWORD accessMode, DWORD blockSize, HANDLE* handle, PVOID* block) {
  if (!handle || !block) return static_cast<DWORD>(ZEL_E_NULL_POINTER);
  *handle = INVALID_HANDLE_VALUE;
  *block = nullptr;
  if (accessMode > 1) return static_cast<DWORD>(ZEL_E_UNKNOWN_KIND);
  if (blockSize != sizeof(SharedDeviceBlock)) return static_cast<DWORD>(ZEL_E_VALUE_NOT_ALLOWED);
  std::string path;
  if (DWORD status = configured_path(deviceNumber, path)) return status;
  auto opened = std::make_shared<Handle>();
  const DWORD access = accessMode == 1 ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
  if (DWORD status = open_handle(*opened, path, access)) {
    close_handle(*opened);
    return status;
  }
  // The identification and firmware fields of the block are refreshed only by
  // the description request; the device's users read them from the block.
  DeviceDescription description;
  request(*opened, IOCTL_DAQ_GET_DESCRIPTION, nullptr, 0, &description, sizeof description);
  *block = opened->block;
  *handle = enter(std::move(opened));
  return 0;
}

DWORD DeviceCloseKernDevice(DWORD, HANDLE handle, PVOID) {
  auto closing = find(handle, true);
  if (!closing) return static_cast<DWORD>(STATUS_INVALID_HANDLE);
  // A request of another thread still in flight completes first, as it would
  // hold the file object open.
  std::lock_guard<std::mutex> guard(closing->request);
  close_handle(*closing);
  return 0;
}

DWORD DeviceIoctlWrapper(HANDLE handle, DWORD ioControlCode, const void* input, DWORD inputLength, void* output,
                         DWORD outputLength, void*) {
  auto target = find(handle, false);
  if (!target) return static_cast<DWORD>(STATUS_INVALID_HANDLE);
  return request(*target, ioControlCode, input, inputLength, output, outputLength);
}
