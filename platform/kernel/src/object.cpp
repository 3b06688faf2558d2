#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "kernel/diagnostics.h"

namespace {
std::atomic<long> g_framework_objects{0};
std::atomic<long> g_memory_objects{0};
}  // namespace

// A function-local static is built on first use, so the lock works even for objects made while
// other statics are still being set up.
std::mutex& tree_mutex() {
  static std::mutex m;
  return m;
}

WdfObjectBase::WdfObjectBase() { ++g_framework_objects; }

// The context is freed only here, after WdfObjectDelete has run the callbacks, so cleanup and
// destroy can still read it.
WdfObjectBase::~WdfObjectBase() {
  if (context) std::free(context);
  --g_framework_objects;
}

void count_memory_object(int delta) { g_memory_objects += delta; }

WdfObjectBase* wdf_object(WDFOBJECT handle) { return static_cast<WdfObjectBase*>(handle); }

void WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES attributes) {
  *attributes = {};
  attributes->Size = sizeof(*attributes);
  attributes->ExecutionLevel = WdfExecutionLevelInheritFromParent;
  attributes->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

// A parent named in the attributes wins over default_parent. With neither, the object stays
// outside the tree, and nothing deletes it unless someone calls WdfObjectDelete on it.
void wdf_init_object(WdfObjectBase* object, const WDF_OBJECT_ATTRIBUTES* attributes, WdfObjectBase* default_parent) {
  WdfObjectBase* parent = default_parent;
  if (attributes) {
    object->cleanup = attributes->EvtCleanupCallback;
    object->destroy = attributes->EvtDestroyCallback;
    if (attributes->ParentObject) parent = wdf_object(attributes->ParentObject);
    if (attributes->ContextTypeInfo) {
      object->context_type = attributes->ContextTypeInfo;
      // The larger size wins: an override of 0 with a type size of 24 gives 24 zeroed bytes, and
      // an override of 40 gives 40. A result of 0 becomes 1, since calloc(1, 0) may return null.
      std::size_t size = std::max(attributes->ContextSizeOverride, attributes->ContextTypeInfo->ContextSize);
      object->context = std::calloc(1, std::max<std::size_t>(size, 1));
    }
  }
  object->parent = parent;
  if (parent) {
    // Linking comes last, so a thread that finds the object through its parent sees its callbacks
    // and context already set.
    std::lock_guard<std::mutex> guard(tree_mutex());
    parent->children.push_back(object);
  }
}

void* WdfObjectGetTypedContextWorker(WDFOBJECT handle, const WDF_OBJECT_CONTEXT_TYPE_INFO* type) {
  WdfObjectBase* object = wdf_object(handle);
  // The type is matched by address, not by content, so a caller must pass the very type info
  // object used at creation.
  if (!object || object->context_type != type) return nullptr;
  return object->context;
}

void WdfObjectDelete(WDFOBJECT handle) {
  WdfObjectBase* object = wdf_object(handle);
  if (!object) return;
  // Children go first, newest first, as the framework tears a tree down.
  for (;;) {
    WdfObjectBase* child = nullptr;
    {
      // The lock covers only the peek at the last child. The recursive call takes the same
      // non-recursive mutex to unlink that child, so holding it here would deadlock.
      std::lock_guard<std::mutex> guard(tree_mutex());
      if (object->children.empty()) break;
      child = object->children.back();
    }
    // The child erases itself from this list before it returns. That is what makes the loop
    // advance and end.
    WdfObjectDelete(child);
  }
  if (object->cleanup) object->cleanup(object);
  if (object->destroy) object->destroy(object);
  if (object->parent) {
    std::lock_guard<std::mutex> guard(tree_mutex());
    auto& siblings = object->parent->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), object), siblings.end());
  }
  delete object;
}

void WdfObjectAcquireLock(WDFOBJECT handle) {
  WdfObjectBase* object = wdf_object(handle);
  KIRQL old;
  // The old IRQL goes into the object only once the lock is held; a waiter storing it earlier
  // would overwrite the value the current holder needs for its release.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  object->lock.lock();
  object->lock_old_irql = old;
}

void WdfObjectReleaseLock(WDFOBJECT handle) {
  WdfObjectBase* object = wdf_object(handle);
  // Read before unlocking, because the next owner may overwrite the field as soon as the lock is
  // free.
  KIRQL old = object->lock_old_irql;
  object->lock.unlock();
  KeLowerIrql(old);
}


// ---- memory objects

WDFMEMORY__::WDFMEMORY__() { count_memory_object(+1); }
// The buffer is released with std::free, so whoever fills it in must use malloc or calloc, as
// WdfMemoryCreate and the continuous reader do.
WDFMEMORY__::~WDFMEMORY__() {
  std::free(buffer);
  count_memory_object(-1);
}

NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES attributes, POOL_TYPE, ULONG tag, std::size_t size, WDFMEMORY* memory,
                         PVOID* buffer) {
  *memory = nullptr;
  if (size == 0) return STATUS_INVALID_PARAMETER;
  if (auto fault = take_memory_fault()) return *fault;
  // Framework memory is pool memory of the caller's tag: a fault named for
  // that tag fails it as it fails the pool allocation.
  if (tag != 0 && take_tagged_pool_fault(tag)) return STATUS_INSUFFICIENT_RESOURCES;
  auto* object = new WDFMEMORY__;
  // Pool memory is not zeroed; fill it with a pattern so that a driver relying on
  // zeros it never wrote shows up in tests.
  object->buffer = std::malloc(size);
  std::memset(object->buffer, 0xCD, size);
  object->size = size;
  object->tag = tag;
  wdf_init_object(object, attributes, nullptr);
  *memory = reinterpret_cast<WDFMEMORY>(static_cast<WdfObjectBase*>(object));
  if (buffer) *buffer = object->buffer;
  return STATUS_SUCCESS;
}

PVOID WdfMemoryGetBuffer(WDFMEMORY memory, std::size_t* size) {
  auto* object = as<WDFMEMORY__>(memory);
  if (size) *size = object->size;
  return object->buffer;
}

// ---- diagnostics and injected faults

namespace {
std::mutex g_fault_mutex;
// Zero here means that a pool fault hits any tag.
ULONG g_pool_fault_tag = 0;
int g_pool_faults = 0;
int g_memory_faults = 0;
NTSTATUS g_memory_fault_status = STATUS_INSUFFICIENT_RESOURCES;
NTSTATUS g_urb_fault_status = STATUS_SUCCESS;
int g_urb_faults = 0;
}  // namespace

long live_pool_allocations();
long running_readers();  // reader.cpp

KernelCounters kernel_counters() {
  return {live_pool_allocations(), g_memory_objects.load(), g_framework_objects.load(), running_readers()};
}

// Arming replaces the earlier tag and count; it does not add to them.
void fail_pool_allocations(ULONG tag, int count) {
  std::lock_guard<std::mutex> guard(g_fault_mutex);
  g_pool_fault_tag = tag;
  g_pool_faults = count;
}

void fail_memory_creates(int count, NTSTATUS status) {
  std::lock_guard<std::mutex> guard(g_fault_mutex);
  g_memory_faults = count;
  g_memory_fault_status = status;
}

void fail_urb_sends(NTSTATUS status, int count) {
  std::lock_guard<std::mutex> guard(g_fault_mutex);
  g_urb_fault_status = status;
  g_urb_faults = count;
}

void clear_kernel_faults() {
  std::lock_guard<std::mutex> guard(g_fault_mutex);
  // Clearing the counts is enough: the tag and the statuses are looked at only while their count
  // is not zero.
  g_pool_faults = g_memory_faults = g_urb_faults = 0;
}

bool take_tagged_pool_fault(ULONG tag) {
  std::lock_guard<std::mutex> guard(g_fault_mutex);
  if (g_pool_faults == 0 || g_pool_fault_tag != tag) return false;
  --g_pool_faults;
  return true;
}

bool take_pool_fault(ULONG tag) {
  std::lock_guard<std::mutex> guard(g_fault_mutex);
  // With tag 5 and count 2 armed, a request for tag 7 passes and leaves the count at 2, while one
  // for tag 5 fails and leaves 1.
  if (g_pool_faults == 0 || (g_pool_fault_tag != 0 && g_pool_fault_tag != tag)) return false;
  --g_pool_faults;
  return true;
}

std::optional<NTSTATUS> take_memory_fault() {
  std::lock_guard<std::mutex> guard(g_fault_mutex);
  if (g_memory_faults == 0) return std::nullopt;
  --g_memory_faults;
  return g_memory_fault_status;
}

std::optional<NTSTATUS> take_urb_send_fault() {
  std::lock_guard<std::mutex> guard(g_fault_mutex);
  if (g_urb_faults == 0) return std::nullopt;
  --g_urb_faults;
  return g_urb_fault_status;
}
