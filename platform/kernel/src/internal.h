// The objects behind the framework handles. Every handle points at an object
// that derives (singly) from WdfObjectBase, so a WDFOBJECT can be taken back.
#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/iomgr.h"
#include "kernel/process.h"
#include "kernel/wdf.h"
#include "kernel/wdfusb.h"

struct WdfObjectBase {
  WdfObjectBase();
  virtual ~WdfObjectBase();
  WdfObjectBase* parent = nullptr;
  std::vector<WdfObjectBase*> children;  // guarded by tree_mutex()
  const WDF_OBJECT_CONTEXT_TYPE_INFO* context_type = nullptr;
  void* context = nullptr;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
  PFN_WDF_OBJECT_CONTEXT_DESTROY destroy = nullptr;
  std::mutex lock;  // WdfObjectAcquireLock
  KIRQL lock_old_irql = PASSIVE_LEVEL;
};

WdfObjectBase* wdf_object(WDFOBJECT handle);
// Applies attributes (context, callbacks) and links the object under its parent
// (the attributes' parent, or `default_parent`).
void wdf_init_object(WdfObjectBase* object, const WDF_OBJECT_ATTRIBUTES* attributes, WdfObjectBase* default_parent);
std::mutex& tree_mutex();

template <class T>
T* as(WDFOBJECT handle) {
  return static_cast<T*>(wdf_object(handle));
}

struct WDFDRIVER__ : WdfObjectBase {
  WDF_DRIVER_CONFIG config{};
};

struct DRIVER_OBJECT {
  WDFDRIVER wdf_driver = nullptr;
};

struct WDFDEVICE_INIT {
  WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
  bool power_pageable = false;
  WDF_DEVICE_IO_TYPE io_type = WdfDeviceIoBuffered;
  DEVICE_TYPE device_type = 0;
  WDF_FILEOBJECT_CONFIG file_config{};
  std::optional<WDF_OBJECT_ATTRIBUTES> file_attributes;
  WDFDRIVER driver = nullptr;
  kio::DeviceNode* node = nullptr;
};

struct WDFIOTARGET__ : WdfObjectBase {
  virtual NTSTATUS start() { return STATUS_SUCCESS; }
  virtual void stop(WDF_IO_TARGET_SENT_IO_ACTION) {}
};

struct WDFQUEUE__;

struct WDFDEVICE__ : WdfObjectBase {
  WDFDEVICE_INIT init;
  WDFQUEUE__* default_queue = nullptr;
  WDFIOTARGET__* local_target = nullptr;
  WDF_DEVICE_PNP_CAPABILITIES pnp_caps{};
  std::vector<GUID> interfaces;
  kio::DeviceNode* node = nullptr;
};

struct WDFREQUEST__;
struct WDFQUEUE__ : WdfObjectBase {
  WDF_IO_QUEUE_CONFIG config{};
  WDFDEVICE__* device = nullptr;
  std::mutex presented_mutex;
  std::vector<WDFREQUEST__*> presented;  // given to the driver and not completed yet
};
// The queue's record of the requests the driver holds, and its stop: EvtIoStop
// for each of them with `action` (outside the queue's lock, so that the driver
// may complete the request in the callback).
void queue_present(WDFQUEUE__* queue, WDFREQUEST__* request);
void queue_stop(WDFQUEUE__* queue, ULONG action);
void queue_withdraw(WDFQUEUE__* queue, WDFREQUEST__* request);

struct WDFFILEOBJECT__ : WdfObjectBase {
  WDFDEVICE__* device = nullptr;
  KProcess* process = nullptr;
};

struct WDFREQUEST__ : WdfObjectBase {
  WDF_REQUEST_TYPE type = WdfRequestTypeOther;
  IO_SECURITY_CONTEXT security{};
  ULONG code = 0;
  std::vector<std::uint8_t> system_buffer;
  std::size_t input_length = 0;
  std::size_t output_length = 0;
  WDFFILEOBJECT__* file = nullptr;
  KPROCESSOR_MODE requestor_mode = KernelMode;
  bool driver_created = false;
  WDFQUEUE__* queue = nullptr;  // set while the driver holds a request of the queue

  std::mutex mutex;
  std::condition_variable completed_cv;
  bool completed = false;
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
  // The I/O manager and the completion each hold one; the last to let go frees it.
  std::atomic<int> holds{2};
};
void request_release_hold(WDFREQUEST__* request);

struct WDFMEMORY__ : WdfObjectBase {
  WDFMEMORY__();
  ~WDFMEMORY__() override;
  void* buffer = nullptr;
  std::size_t size = 0;
  ULONG tag = 0;
};

struct WDFWORKITEM__ : WdfObjectBase {
  ~WDFWORKITEM__() override;
  WDF_WORKITEM_CONFIG config{};
};

struct WDFUSBPIPE__;
struct WDFUSBINTERFACE__ : WdfObjectBase {
  std::vector<WDFUSBPIPE__*> pipes;
};

struct WDFUSBDEVICE__ : WdfObjectBase {
  std::shared_ptr<UsbBackend> backend;
  USB_DEVICE_DESCRIPTOR descriptor{};
  std::vector<UsbInterfaceInfo> interface_info;
  std::vector<WDFUSBINTERFACE__*> interfaces;
};

class ContinuousReader;

struct WDFUSBPIPE__ : WDFIOTARGET__ {
  WDFUSBPIPE__();
  ~WDFUSBPIPE__() override;
  NTSTATUS start() override;
  void stop(WDF_IO_TARGET_SENT_IO_ACTION action) override;
  WDFUSBDEVICE__* usb_device = nullptr;
  UsbEndpointInfo endpoint{};
  bool no_max_packet_check = false;
  std::unique_ptr<ContinuousReader> reader;
};

// The memory behind an address of the pool (process.h).
std::optional<PoolPages> pool_pages_of(const void* address);

struct MDL {
  void* va = nullptr;
  ULONG length = 0;
  std::optional<PoolPages> pages;
};

struct OBJECT_TYPE {
  const char* name;
};

struct KEVENT : KObject {
  explicit KEVENT(EVENT_TYPE t);
  ~KEVENT() override;
  KEVENT(const KEVENT&) = delete;
  KEVENT& operator=(const KEVENT&) = delete;
  EVENT_TYPE event_type;
  std::mutex mutex;
  std::condition_variable cv;
  bool signaled = false;
  int signal_fd = -1;  // an eventfd that mirrors the state, owned
  std::shared_ptr<void> holder;  // kept for as long as the event lives
};
POBJECT_TYPE event_object_type();
POBJECT_TYPE other_object_type();

// System worker thread for work items.
void system_worker_enqueue(WDFWORKITEM__* item);
void system_worker_cancel(WDFWORKITEM__* item);
void system_worker_flush();

// Injected faults (diagnostics.h).
bool take_pool_fault(ULONG tag);
// Only a fault named for exactly this tag (framework memory of a tag).
bool take_tagged_pool_fault(ULONG tag);
std::optional<NTSTATUS> take_memory_fault();
std::optional<NTSTATUS> take_urb_send_fault();
void count_memory_object(int delta);
