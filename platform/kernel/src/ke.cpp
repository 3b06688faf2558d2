// IRQL, stalls, pool, memory descriptor lists, kernel events and object references.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "internal.h"
#include "posix/event.h"

namespace {
// Each thread has its own level, starting at PASSIVE_LEVEL. It is only a recorded number: raising
// it does not stop other threads from running.
thread_local KIRQL t_irql = PASSIVE_LEVEL;
}

KIRQL KeGetCurrentIrql() { return t_irql; }

// The level never drops here. Raising to 1 while at 2 stays at 2 and hands back 2, so lowering to
// the returned value restores the right state in nested use.
void KeRaiseIrql(KIRQL new_irql, KIRQL* old_irql) {
  *old_irql = t_irql;
  if (new_irql > t_irql) t_irql = new_irql;
}

void KeLowerIrql(KIRQL new_irql) { t_irql = new_irql; }

namespace {
// Zero means no cap.
std::atomic<ULONG> g_stall_cap_us{0};
std::atomic<ULONGLONG> g_stalled_us{0};
}  // namespace

void cap_stalls(ULONG microseconds) { g_stall_cap_us = microseconds; }

ULONGLONG stalled_microseconds() { return g_stalled_us.load(); }

void KeStallExecutionProcessor(ULONG microseconds) {
  // The full request is counted even when the sleep is cut: with a cap of 50, a stall of 1000
  // sleeps at least 50 microseconds but adds 1000 to the total.
  g_stalled_us += microseconds;
  const ULONG cap = g_stall_cap_us.load();
  std::this_thread::sleep_for(std::chrono::microseconds(cap != 0 ? std::min(microseconds, cap) : microseconds));
}

ACCESS_MASK map_generic_file_access(ACCESS_MASK desired) {
  // The generic bits are replaced by the file rights they stand for, because later checks such as
  // the one in ioctl test specific bits like FILE_READ_DATA.
  ACCESS_MASK mapped = desired & ~(GENERIC_READ | GENERIC_WRITE);
  if (desired & GENERIC_READ) mapped |= FILE_GENERIC_READ;
  if (desired & GENERIC_WRITE) mapped |= FILE_GENERIC_WRITE;
  return mapped;
}

// ---- pool

namespace {
struct PoolBlock {
  ULONG tag;
  // For page-backed blocks this is the rounded size, which munmap needs to release the whole
  // mapping.
  std::size_t size;
  int fd;  // -1 for small blocks
};
std::mutex g_pool_mutex;
// The order by address matters: pool_pages_of finds the block around an inner address by searching
// for its neighbour.
std::map<std::uintptr_t, PoolBlock> g_pool;  // keyed by start address

// Other processes map these pages through the descriptor. Sealed at its size,
// it cannot be shrunk under this process's mapping (whose next touch would
// then raise SIGBUS) nor grown, whoever holds it.
constexpr int POOL_PAGE_SEALS = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

void* allocate_pages(std::size_t size, int* fd) {
  *fd = memfd_create("zel-pool", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (*fd < 0) return nullptr;
  // The size must be set before the seals, since the grow seal would make ftruncate fail.
  if (ftruncate(*fd, static_cast<off_t>(size)) != 0 || fcntl(*fd, F_ADD_SEALS, POOL_PAGE_SEALS) != 0) {
    close(*fd);
    return nullptr;
  }
  // The mapping is shared so that writes here are seen by other mappings of the same descriptor.
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
  if (p == MAP_FAILED) {
    close(*fd);
    return nullptr;
  }
  return p;
}
}  // namespace

long live_pool_allocations() {
  std::lock_guard<std::mutex> guard(g_pool_mutex);
  return static_cast<long>(g_pool.size());
}

PVOID ExAllocatePoolWithTag(POOL_TYPE, SIZE_T bytes, ULONG tag) {
  if (bytes == 0 || take_pool_fault(tag)) return nullptr;
  int fd = -1;
  void* p = nullptr;
  if (bytes >= PAGE_SIZE) {
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 2 pages, or 8192 bytes.
    bytes = (bytes + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
    p = allocate_pages(bytes, &fd);
  } else {
    p = std::malloc(bytes);
    // Small blocks start filled with 0xCD while fresh memfd pages read as zero, so callers must
    // initialise what they allocate.
    if (p) std::memset(p, 0xCD, bytes);
  }
  if (!p) return nullptr;
  std::lock_guard<std::mutex> guard(g_pool_mutex);
  g_pool[reinterpret_cast<std::uintptr_t>(p)] = {tag, bytes, fd};
  return p;
}

void ExFreePoolWithTag(PVOID p, ULONG tag) {
  if (!p) return;
  PoolBlock block;
  {
    std::lock_guard<std::mutex> guard(g_pool_mutex);
    auto it = g_pool.find(reinterpret_cast<std::uintptr_t>(p));
    // An unknown address, a second free or a wrong tag ends the process.
    if (it == g_pool.end() || it->second.tag != tag) {
      std::fprintf(stderr, "kernel: ExFreePoolWithTag of a block not allocated with this tag\n");
      std::abort();
    }
    block = it->second;
    // The entry goes before the memory is released. Otherwise another thread could be given the
    // same address and have its new entry erased.
    g_pool.erase(it);
  }
  if (block.fd >= 0) {
    munmap(p, block.size);
    close(block.fd);
  } else {
    std::free(p);
  }
}

// Accepts any address inside a page-backed block. The search finds the first block starting after
// the address and steps back one: for a block at 0x10000 of size 0x2000, address 0x10800 gives
// offset 0x800. Small blocks and addresses past the end give nothing. The descriptor still belongs
// to the pool.
std::optional<PoolPages> pool_pages_of(const void* address) {
  auto a = reinterpret_cast<std::uintptr_t>(address);
  std::lock_guard<std::mutex> guard(g_pool_mutex);
  auto it = g_pool.upper_bound(a);
  if (it == g_pool.begin()) return std::nullopt;
  --it;
  if (it->second.fd < 0 || a >= it->first + it->second.size) return std::nullopt;
  return PoolPages{it->second.fd, a - it->first, it->second.size};
}

// ---- memory descriptor lists

PMDL IoAllocateMdl(PVOID va, ULONG length, BOOLEAN, BOOLEAN, void*) {
  if (take_pool_fault(0)) return nullptr;
  auto* mdl = new MDL;
  mdl->va = va;
  mdl->length = length;
  return mdl;
}

// The descriptor is borrowed from the pool block, so the block must outlive the use of these
// pages. Memory outside page-backed blocks leaves pages empty.
void MmBuildMdlForNonPagedPool(PMDL mdl) { mdl->pages = pool_pages_of(mdl->va); }

void IoFreeMdl(PMDL mdl) { delete mdl; }

std::optional<PoolPages> mdl_pages(PMDL mdl) { return mdl->pages; }

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE, PVOID, ULONG, ULONG) {
  if (mode != UserMode) return mdl->va;
  // A user mapping goes into whichever process is current, so the caller must be in the right
  // process context, also when unmapping.
  return current_process().map_user(mdl);
}

void MmUnmapLockedPages(PVOID base, PMDL mdl) { current_process().unmap_user(base, mdl); }

// ---- events and object references

namespace {
OBJECT_TYPE g_event_type{"Event"};
OBJECT_TYPE g_other_type{"Semaphore"};
POBJECT_TYPE g_event_type_pointer = &g_event_type;
}  // namespace

POBJECT_TYPE* ExEventObjectType = &g_event_type_pointer;
POBJECT_TYPE event_object_type() { return &g_event_type; }
POBJECT_TYPE other_object_type() { return &g_other_type; }

KEVENT::KEVENT(EVENT_TYPE t) : KObject(&g_event_type), event_type(t) {}

KEVENT::~KEVENT() {
  if (shared.wait >= 0) close(shared.wait);
  if (shared.signal >= 0) close(shared.signal);
}

KObject* create_shared_event(EVENT_TYPE type, int wait_fd, int signal_fd, std::shared_ptr<void> holder) {
  auto* event = new KEVENT(type);
  event->shared = {wait_fd, signal_fd};
  event->holder = std::move(holder);
  return event;
}

// Set and reset run under spin locks: the shared events' calls never wait.
LONG KeSetEvent(PKEVENT event, KPRIORITY, BOOLEAN) {
  std::lock_guard<std::mutex> guard(event->mutex);
  LONG previous = event->signaled;
  event->signaled = true;
  if (event->shared.wait >= 0) zposix::event_signal(event->shared);
  if (event->event_type == NotificationEvent)
    event->cv.notify_all();
  else
    event->cv.notify_one();
  return previous;
}

LONG KeResetEvent(PKEVENT event) {
  std::lock_guard<std::mutex> guard(event->mutex);
  const bool shared = event->shared.wait >= 0;
  LONG previous = shared ? zposix::event_is_set(event->shared.wait) : event->signaled;
  event->signaled = false;
  if (shared) zposix::event_take(event->shared.wait);
  return previous;
}

// The waiter of a shared event is elsewhere and may have taken the signal.
LONG KeReadStateEvent(PKEVENT event) {
  std::lock_guard<std::mutex> guard(event->mutex);
  return event->shared.wait >= 0 ? zposix::event_is_set(event->shared.wait) : event->signaled;
}

NTSTATUS KeWaitForSingleObject(PVOID object, int, KPROCESSOR_MODE, BOOLEAN, const LONGLONG* timeout) {
  // Object pointers travel as the address of the KObject part, so the cast goes through KObject
  // before reaching the event.
  auto* event = static_cast<KEVENT*>(static_cast<KObject*>(object));
  std::unique_lock<std::mutex> lock(event->mutex);
  auto ready = [&] { return event->signaled; };
  if (timeout) {
    // Timeouts count units of 100 nanoseconds, negative for relative ones: -10,000,000 divided
    // down gives 1,000,000 microseconds, one second.
    auto wait = std::chrono::microseconds((*timeout < 0 ? -*timeout : *timeout) / 10);
    if (!event->cv.wait_for(lock, wait, ready)) return STATUS_TIMEOUT;
  } else {
    event->cv.wait(lock, ready);
  }
  // The successful waiter uses up the signal while still holding the lock, so no second waiter can
  // pass on it.
  if (event->event_type == SynchronizationEvent) event->signaled = false;
  return STATUS_SUCCESS;
}

void kobject_reference(KObject* object) { object->references.fetch_add(1); }

void kobject_release(KObject* object) {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  if (object->references.fetch_sub(1) == 1) delete object;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desired, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                                   PVOID* object, void*) {
  return current_process().reference(handle, desired, type, mode, object);
}

// Balances a reference gained from ObReferenceObjectByHandle; the object may be gone when this
// returns.
void ObDereferenceObject(PVOID object) { kobject_release(static_cast<KObject*>(object)); }
