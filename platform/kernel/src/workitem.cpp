// Work items and the system worker thread that runs them at PASSIVE_LEVEL.
#include <algorithm>
#include <chrono>
#include <deque>

#include "internal.h"

namespace {
// One thread, started by the first enqueue, takes items off a FIFO queue and calls them one at a
// time. mutex_ guards the queue and both flags but is released during a callback, so a callback
// can itself enqueue, cancel or delete items. A cancel removes a waiting item only; it does not
// wait for one that is already running.
class SystemWorker {
 public:
  ~SystemWorker() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    // run() returns only once the queue is empty, so items still waiting at shutdown run before
    // the join ends.
    if (thread_.joinable()) thread_.join();
  }

  void enqueue(WDFWORKITEM__* item) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (std::find(queue_.begin(), queue_.end(), item) != queue_.end()) return;  // already queued
    queue_.push_back(item);
    // The new thread blocks on mutex_ until this call returns, so it finds the item already
    // queued.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_all();
  }

  void cancel(WDFWORKITEM__* item) {
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.erase(std::remove(queue_.begin(), queue_.end(), item), queue_.end());
  }

  // Waits until everything queued before the call has run, or the bound passes:
  // a work item that never returns must not take the device deletion with it.
  void flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A callback that flushes would wait for its own running_ to clear, so on the worker thread
    // this returns at once.
    if (std::this_thread::get_id() == thread_.get_id()) return;
    idle_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return queue_.empty() && !running_; });
  }

 private:
  void run() {
    ProcessContext context(system_process());
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      WDFWORKITEM__* item = queue_.front();
      queue_.pop_front();
      running_ = true;
      lock.unlock();
      // The callback may delete its item, so nothing touches the item after this call.
      item->config.EvtWorkItemFunc(reinterpret_cast<WDFWORKITEM>(static_cast<WdfObjectBase*>(item)));
      lock.lock();
      running_ = false;
      idle_cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<WDFWORKITEM__*> queue_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

SystemWorker& worker() {
  static SystemWorker w;
  return w;
}
}  // namespace

// A work item deleted before it ran must not run afterwards.
WDFWORKITEM__::~WDFWORKITEM__() { system_worker_cancel(this); }

void system_worker_enqueue(WDFWORKITEM__* item) { worker().enqueue(item); }
void system_worker_cancel(WDFWORKITEM__* item) { worker().cancel(item); }
void system_worker_flush() { worker().flush(); }

void WDF_WORKITEM_CONFIG_INIT(WDF_WORKITEM_CONFIG* config, PFN_WDF_WORKITEM func) {
  *config = {};
  config->Size = sizeof(*config);
  config->EvtWorkItemFunc = func;
  config->AutomaticSerialization = TRUE;
}

NTSTATUS WdfWorkItemCreate(WDF_WORKITEM_CONFIG* config, PWDF_OBJECT_ATTRIBUTES attributes, WDFWORKITEM* item) {
  *item = nullptr;
  // A work item needs a parent; without one the caller gets an error and a null handle.
  if (!attributes || !attributes->ParentObject) return STATUS_INVALID_PARAMETER;
  if (auto fault = take_memory_fault()) return *fault;
  auto* object = new WDFWORKITEM__;
  // Copied, so the caller's config may live on its stack.
  object->config = *config;
  wdf_init_object(object, attributes, nullptr);
  *item = reinterpret_cast<WDFWORKITEM>(static_cast<WdfObjectBase*>(object));
  return STATUS_SUCCESS;
}

void WdfWorkItemEnqueue(WDFWORKITEM item) { system_worker_enqueue(as<WDFWORKITEM__>(item)); }

WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM item) { return as<WDFWORKITEM__>(item)->parent; }

// The handle is ignored: the wait covers the whole queue, not one item.
void WdfWorkItemFlush(WDFWORKITEM) { system_worker_flush(); }
