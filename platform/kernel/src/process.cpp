/*
 * Gives each process a handle table and its own views of MDL pages, and tracks which process a
 * thread is acting for. The table takes over the caller's reference on insertion and gives it back
 * on close, replacement or destruction, while a lookup through reference() adds one for the
 * caller. Scoped contexts switch the thread's current process and restore the previous one.
 */
#include <sys/mman.h>

#include "internal.h"

namespace {
// Null means the thread acts for the system process.
thread_local KProcess* t_process = nullptr;
}

KProcess::KProcess(std::string name) : name_(std::move(name)) {}

KProcess::~KProcess() {
  // Runs without the mutex, so no other thread may still be using the process.
  for (auto& [handle, entry] : handles_) kobject_release(entry.object);
}

HANDLE KProcess::insert(KObject* object, ACCESS_MASK granted) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::uintptr_t value = next_handle_;
  // Values go up by 4 and are not handed out again after a close: if the next value is 8, this
  // call returns 8 and the following one 12.
  next_handle_ += 4;
  handles_[value] = {object, granted};
  return reinterpret_cast<HANDLE>(value);
}

void KProcess::insert_as(HANDLE value, KObject* object, ACCESS_MASK granted) {
  KObject* replaced = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto& entry = handles_[reinterpret_cast<std::uintptr_t>(value)];
    replaced = entry.object;
    entry = {object, granted};
  }
  // Released after the lock is dropped, so that any teardown this sets off does not run under the
  // table mutex.
  if (replaced) kobject_release(replaced);
}

HANDLE KProcess::create_event(EVENT_TYPE type, bool initial_state, ACCESS_MASK granted) {
  auto* event = new KEVENT(type);
  event->signaled = initial_state;
  return insert(event, granted);
}

HANDLE KProcess::create_other_object(ACCESS_MASK granted) { return insert(new KObject(other_object_type()), granted); }

bool KProcess::close_handle(HANDLE handle) {
  KObject* object = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
    // A second close of the same handle ends here and releases nothing.
    if (it == handles_.end()) return false;
    object = it->second.object;
    handles_.erase(it);
  }
  kobject_release(object);
  return true;
}

NTSTATUS KProcess::reference(HANDLE handle, ACCESS_MASK desired, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                             PVOID* object) {
  *object = nullptr;
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == handles_.end()) return STATUS_INVALID_HANDLE;
  if (type && it->second.object->type != type) return STATUS_OBJECT_TYPE_MISMATCH;
  // Every desired bit must be granted: desired 0x3 against granted 0x1 is denied. Kernel-mode
  // callers skip this test but not the type test above.
  if (mode == UserMode && (it->second.granted & desired) != desired) return STATUS_ACCESS_DENIED;
  // Taken while the table is locked, so a concurrent close cannot drop the table's reference
  // between lookup and use.
  kobject_reference(it->second.object);
  *object = it->second.object;
  return STATUS_SUCCESS;
}

// The pointer is borrowed: no reference is added, so it is good only while the handle stays open
// or the caller holds a reference of its own.
PKEVENT KProcess::event(HANDLE handle) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == handles_.end() || it->second.object->type != event_object_type()) return nullptr;
  return static_cast<KEVENT*>(it->second.object);
}

PVOID KProcess::map_user(PMDL mdl) {
  switch (map_fault_.load()) {
    case MapFault::ReturnNull:
      return nullptr;
    case MapFault::Raise:
      throw KernelException(STATUS_ACCESS_DENIED);
    case MapFault::None:
      break;
  }
  if (!mdl->pages) return nullptr;
  // Every process gets its own view of the same pages.
  void* view = mmap(nullptr, mdl->pages->block_size, PROT_READ | PROT_WRITE, MAP_SHARED, mdl->pages->fd, 0);
  if (view == MAP_FAILED) return nullptr;
  ++live_mappings_;
  // The whole block is mapped from its start and the result moved to the MDL's data. With an
  // offset of 0x40, a view at V returns V + 0x40, and unmap_user subtracts 0x40 again, so it needs
  // the same base and MDL.
  return static_cast<std::uint8_t*>(view) + mdl->pages->offset;
}

void KProcess::unmap_user(PVOID base, PMDL mdl) {
  if (!base || !mdl->pages) return;
  munmap(static_cast<std::uint8_t*>(base) - mdl->pages->offset, mdl->pages->block_size);
  --live_mappings_;
}

KProcess& system_process() {
  static KProcess process("System");
  return process;
}

KProcess& current_process() { return t_process ? *t_process : system_process(); }

// Contexts nest on one thread and must end in reverse order, since each puts back the process it
// found.
ProcessContext::ProcessContext(KProcess& process) : previous_(t_process) { t_process = &process; }
ProcessContext::~ProcessContext() { t_process = previous_; }
