// Processes as the kernel sees them: a handle table of kernel objects and a way
// to map locked pages into the process. The thread's current process is the one
// whose context a callback runs in.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kernel/ntddk.h"

// Base of every referenced kernel object (events, and whatever tests put in a handle table).
struct KObject {
  explicit KObject(POBJECT_TYPE t) : type(t) {}
  virtual ~KObject() = default;
  POBJECT_TYPE type;
  std::atomic<LONG> references{1};
};
void kobject_reference(KObject* object);
void kobject_release(KObject* object);

// A kernel event that is also a shared event of another process (a socket
// pair, `posix/event.h`), so that the process can wait on its wait end:
// setting sends on the signal end and resetting takes from the wait end,
// neither ever waiting whatever that process does to its copies of the
// descriptors. The event owns both descriptors from then on, and keeps
// `holder` until it is destroyed (a host counts what a client holds so).
KObject* create_shared_event(EVENT_TYPE type, int wait_fd, int signal_fd, std::shared_ptr<void> holder = {});

// Pool blocks of a page or more are shared memory (a memfd), so their pages can
// be mapped into processes. The memory behind a memory descriptor list built
// over such a block: the descriptor, the offset of the described address within
// the block and the block's size. Empty for any other memory.
struct PoolPages {
  int fd;
  std::size_t offset;
  std::size_t block_size;
};
std::optional<PoolPages> mdl_pages(PMDL mdl);

class KProcess {
 public:
  explicit KProcess(std::string name);
  virtual ~KProcess();
  KProcess(const KProcess&) = delete;
  KProcess& operator=(const KProcess&) = delete;

  const std::string& name() const { return name_; }

  // Handle table. insert() takes over one reference of the object.
  HANDLE insert(KObject* object, ACCESS_MASK granted);
  // Enters the object under a value the caller chooses, for a host that mirrors
  // the handles of a process living elsewhere; whatever was there is closed.
  void insert_as(HANDLE value, KObject* object, ACCESS_MASK granted);
  HANDLE create_event(EVENT_TYPE type, bool initial_state = false, ACCESS_MASK granted = EVENT_ALL_ACCESS);
  // An object that is not an event, to present a handle of the wrong type.
  HANDLE create_other_object(ACCESS_MASK granted = 0x001F0001);
  bool close_handle(HANDLE handle);
  NTSTATUS reference(HANDLE handle, ACCESS_MASK desired, POBJECT_TYPE type, KPROCESSOR_MODE mode, PVOID* object);
  // The event behind a handle, not referenced; for the process's own waits.
  PKEVENT event(HANDLE handle);

  // User mappings of locked pages.
  virtual PVOID map_user(PMDL mdl);
  virtual void unmap_user(PVOID base, PMDL mdl);
  int live_mappings() const { return live_mappings_.load(); }

  enum class MapFault { None, ReturnNull, Raise };
  void set_map_fault(MapFault fault) { map_fault_ = fault; }

 private:
  struct Entry {
    KObject* object;
    ACCESS_MASK granted;
  };
  std::string name_;
  std::mutex mutex_;
  std::map<std::uintptr_t, Entry> handles_;
  std::uintptr_t next_handle_ = 4;
  std::atomic<int> live_mappings_{0};
  std::atomic<MapFault> map_fault_{MapFault::None};
};

// The process of system threads (work items, the continuous reader).
KProcess& system_process();
KProcess& current_process();

// Attaches the calling thread to a process for the scope.
class ProcessContext {
 public:
  explicit ProcessContext(KProcess& process);
  ~ProcessContext();
  ProcessContext(const ProcessContext&) = delete;
  ProcessContext& operator=(const ProcessContext&) = delete;

 private:
  KProcess* previous_;
};

// Runs the calling thread at `irql` for the scope.
class IrqlScope {
 public:
  explicit IrqlScope(KIRQL irql) { KeRaiseIrql(irql, &old_); }
  ~IrqlScope() { KeLowerIrql(old_); }
  IrqlScope(const IrqlScope&) = delete;
  IrqlScope& operator=(const IrqlScope&) = delete;

 private:
  KIRQL old_;
};
