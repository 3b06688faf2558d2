// The I/O manager and plug-and-play side: loading the driver, driving a
// device through its life, and carrying opens, requests and closes to it.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <type_traits>

#include "internal.h"
#include "kernel/devioctl.h"

namespace kio {

// One open handle on a device node. The node owns it through files_, and its address is what
// callers pass back to ioctl and close. The pair in_flight and closing lets close turn new
// requests away and wait for those already running.
class File {
 public:
  WDFFILEOBJECT__* object = nullptr;
  KProcess* process = nullptr;
  ACCESS_MASK granted = 0;
  int in_flight = 0;      // guarded by the node's mutex
  bool closing = false;   // likewise
  std::condition_variable idle;
};

namespace {
// The parameter type converts a derived pointer to its WdfObjectBase part first, so the cast
// yields the address that as<T>() expects.
template <class H>
H handle_of(WdfObjectBase* object) {
  return reinterpret_cast<H>(object);
}

// The request gets no parent, so its life follows the holds count and not the object tree.
WDFREQUEST__* new_request(WDF_REQUEST_TYPE type, WDFFILEOBJECT__* file) {
  auto* request = new WDFREQUEST__;
  request->type = type;
  request->file = file;
  request->requestor_mode = UserMode;
  wdf_init_object(request, nullptr, nullptr);
  return request;
}

// Waits, bounded, for the driver to complete, copies the buffered output back
// (nothing for an error status, as on the system) and gives up the I/O manager's
// hold on the request.
IoResult await_completion(WDFREQUEST__* request, void* output = nullptr, std::size_t output_length = 0) {
  // The timeout is the answer unless the driver completes in time. A late completion still finds a
  // live request, because it has its own hold.
  IoResult result{STATUS_IO_TIMEOUT, 0};
  {
    std::unique_lock<std::mutex> lock(request->mutex);
    if (request->completed_cv.wait_for(lock, std::chrono::milliseconds(REQUEST_COMPLETION_BOUND_MS),
                                       [&] { return request->completed; })) {
      result = {request->status, request->information};
      // Only error severity suppresses the copy; a warning status still returns data. If the
      // driver reports 64 bytes and the caller gave room for 16, 16 are copied, while information
      // stays 64.
      if (!NT_ERROR(result.status) && output_length)
        std::memcpy(output, request->system_buffer.data(), std::min<std::size_t>(result.information, output_length));
    }
  }
  // Releasing may free the request together with its mutex, so it happens after the lock's scope
  // has ended.
  request_release_hold(request);
  return result;
}
}  // namespace

// A failing entry routine does not throw; its status is kept, and DeviceNode::add refuses to work
// with such a driver.
LoadedDriver::LoadedDriver(DriverEntryFn entry) : object_(new DRIVER_OBJECT) { status_ = entry(object_, nullptr); }

LoadedDriver::~LoadedDriver() {
  // The handle is null when the entry routine failed before creating the framework driver.
  if (object_->wdf_driver) WdfObjectDelete(object_->wdf_driver);
  delete object_;
}

WDFDRIVER LoadedDriver::driver() const { return object_->wdf_driver; }

DeviceNode::DeviceNode(LoadedDriver& driver, std::shared_ptr<UsbBackend> usb, std::u16string location)
    : driver_(driver), usb_(std::move(usb)), location_(std::move(location)) {}

DeviceNode::~DeviceNode() {
  std::vector<File*> open;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The pointers are collected first because close takes the same mutex and erases from files_,
    // which would deadlock and upset this loop.
    for (auto& f : files_) open.push_back(f.get());
  }
  for (File* f : open) close(f);
  if (!removed()) remove();
  std::unique_lock<std::mutex> lock(mutex_);
  // After a surprise removal the node is already marked removed and remove() is skipped, so this
  // call finishes the deletion.
  delete_device_if_unused(lock);
}

WDFDEVICE DeviceNode::device() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return device_;
}

bool DeviceNode::removed() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return removed_;
}

int DeviceNode::open_handles() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return static_cast<int>(files_.size());
}

std::vector<GUID> DeviceNode::interfaces() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return device_ ? as<WDFDEVICE__>(device_)->interfaces : std::vector<GUID>{};
}

NTSTATUS DeviceNode::add() {
  if (device() || !NT_SUCCESS(driver_.status())) return STATUS_INVALID_DEVICE_STATE;
  auto* init = new WDFDEVICE_INIT;
  init->driver = driver_.driver();
  init->node = this;
  auto* drv = as<WDFDRIVER__>(driver_.driver());
  NTSTATUS status = drv->config.EvtDriverDeviceAdd(driver_.driver(), init);
  // On success WdfDeviceCreate took the init; find the device it made.
  WDFDEVICE__* created = nullptr;
  {
    std::lock_guard<std::mutex> guard(tree_mutex());
    // One driver can serve several nodes, so the node pointer picks out the device made by this
    // call.
    for (auto* child : drv->children)
      if (auto* d = dynamic_cast<WDFDEVICE__*>(child); d && d->node == this) created = d;
  }
  // Freeing is right whether or not the driver created a device, since the device keeps a copy.
  delete init;
  if (!NT_SUCCESS(status)) {
    // The driver may fail after it has created its device; the device must not outlive the failed
    // add.
    if (created) WdfObjectDelete(created);
    return status;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  device_ = handle_of<WDFDEVICE>(created);
  return created ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
}

namespace {
// Power and PnP callbacks run at PASSIVE_LEVEL in a system thread's context; a
// callback the driver did not register succeeds.
template <class Callback, class... Args>
NTSTATUS pnp_call(WDFDEVICE device, Callback WDF_PNPPOWER_EVENT_CALLBACKS::*field, Args... args) {
  const Callback callback = as<WDFDEVICE__>(device)->init.pnp.*field;
  if (!callback) return STATUS_SUCCESS;
  ProcessContext context(system_process());
  // Callbacks without a return value cannot report failure and count as success.
  if constexpr (std::is_void_v<decltype(callback(device, args...))>) {
    callback(device, args...);
    return STATUS_SUCCESS;
  } else {
    return callback(device, args...);
  }
}
}  // namespace

NTSTATUS DeviceNode::prepare_hardware() {
  return pnp_call(device(), &WDF_PNPPOWER_EVENT_CALLBACKS::EvtDevicePrepareHardware, WDFCMRESLIST{}, WDFCMRESLIST{});
}

NTSTATUS DeviceNode::release_hardware() {
  return pnp_call(device(), &WDF_PNPPOWER_EVENT_CALLBACKS::EvtDeviceReleaseHardware, WDFCMRESLIST{});
}

NTSTATUS DeviceNode::d0_entry() {
  return pnp_call(device(), &WDF_PNPPOWER_EVENT_CALLBACKS::EvtDeviceD0Entry, WdfPowerDeviceD3);
}

// The queue stops before the device leaves D0 (its requests suspended) and when the
// device goes (purged); a removed device's queue is not stopped again.
void DeviceNode::stop_queue(ULONG action) {
  WDFDEVICE d = device();
  if (d && as<WDFDEVICE__>(d)->default_queue) {
    ProcessContext context(system_process());
    queue_stop(as<WDFDEVICE__>(d)->default_queue, action);
  }
}

NTSTATUS DeviceNode::d0_exit() {
  if (!removed()) stop_queue(WdfRequestStopActionSuspend);
  return pnp_call(device(), &WDF_PNPPOWER_EVENT_CALLBACKS::EvtDeviceD0Exit, WdfPowerDeviceD3);
}

// The flag is set before the purge, so open and ioctl already turn callers away while the queue
// deals with the requests it has presented.
void DeviceNode::surprise_removal() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    removed_ = true;
  }
  stop_queue(WdfRequestStopActionPurge);
  pnp_call(device(), &WDF_PNPPOWER_EVENT_CALLBACKS::EvtDeviceSurpriseRemoval);
}

// The device is added only once, so start can bring back a device that was stopped. The first
// failing step ends the sequence and its status is returned.
NTSTATUS DeviceNode::start() {
  NTSTATUS status = device() ? STATUS_SUCCESS : add();
  if (NT_SUCCESS(status)) status = prepare_hardware();
  if (NT_SUCCESS(status)) status = d0_entry();
  return status;
}

void DeviceNode::remove() {
  bool added;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Claiming removing_ under the lock lets one caller run the callbacks. A second caller
    // arriving meanwhile gets added == false and only marks the node removed.
    added = device_ != nullptr && !removing_;
    removing_ = added;
  }
  if (added) {
    surprise_removal();
    // removed_ is already set here, so d0_exit does not suspend a queue that has just been purged.
    d0_exit();
    release_hardware();
  }
  std::unique_lock<std::mutex> lock(mutex_);
  removed_ = true;
  // The flag must be cleared first, because delete_device_if_unused does nothing while a removal
  // is running.
  if (added) removing_ = false;
  delete_device_if_unused(lock);
}

// Call with the lock held; it is dropped during the deletion and held again on return, so callers
// must not rely on earlier reads of the node's state. While a file is open the device stays, and
// the close of the last file brings control back here.
void DeviceNode::delete_device_if_unused(std::unique_lock<std::mutex>& lock) {
  if (!removed_ || removing_ || !files_.empty() || !device_) return;
  WDFDEVICE d = device_;
  // Clearing the member before unlocking keeps a second caller from deleting the same device.
  device_ = nullptr;
  lock.unlock();
  // Queued work items may still use the device, so they are run out before it goes.
  system_worker_flush();
  WdfObjectDelete(d);
  lock.lock();
}

NTSTATUS DeviceNode::open(KProcess& process, ACCESS_MASK desired, File** out) {
  *out = nullptr;
  WDFDEVICE d = device();
  if (!d || removed()) return STATUS_NO_SUCH_DEVICE;
  auto* dev = as<WDFDEVICE__>(d);
  auto file = std::make_unique<File>();
  file->process = &process;
  file->granted = map_generic_file_access(desired);
  file->object = new WDFFILEOBJECT__;
  file->object->device = dev;
  file->object->process = &process;
  wdf_init_object(file->object, dev->init.file_attributes ? &*dev->init.file_attributes : nullptr, dev);

  NTSTATUS status = STATUS_SUCCESS;
  if (auto create = dev->init.file_config.EvtDeviceFileCreate) {
    WDFREQUEST__* request = new_request(WdfRequestTypeCreate, file->object);
    request->security.DesiredAccess = file->granted;
    {
      ProcessContext context(process);
      create(d, handle_of<WDFREQUEST>(request), handle_of<WDFFILEOBJECT>(file->object));
    }
    status = await_completion(request).status;
  }
  if (!NT_SUCCESS(status)) {
    // A refused create leaves no open file, so neither cleanup nor close is called; only the
    // object is deleted.
    WdfObjectDelete(file->object);
    return status;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  *out = file.get();
  // Moving the unique_ptr does not move the File, so the pointer already handed out stays valid.
  files_.push_back(std::move(file));
  return STATUS_SUCCESS;
}

IoResult DeviceNode::ioctl(File* file, ULONG code, const void* input, std::size_t input_length, void* output,
                           std::size_t output_length, IoOptions options) {
  const ULONG access = ioctl_access(code);
  // A code that demands neither read nor write passes on every handle; one that demands both needs
  // both rights.
  if (((access & FILE_READ_ACCESS) && !(file->granted & FILE_READ_DATA)) ||
      ((access & FILE_WRITE_ACCESS) && !(file->granted & FILE_WRITE_DATA)))
    return {STATUS_ACCESS_DENIED, 0};
  if ((input_length && !input) || (output_length && !output)) return {STATUS_INVALID_PARAMETER, 0};
  WDFDEVICE d;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (file->closing) return {STATUS_INVALID_HANDLE, 0};
    if (removed_ || !device_) return {STATUS_NO_SUCH_DEVICE, 0};
    d = device_;
    // Counting under the same lock as the closing test leaves no gap: close either sees this
    // request or makes it fail.
    ++file->in_flight;
  }
  WDFREQUEST__* request = new_request(WdfRequestTypeDeviceControl, file->object);
  request->code = code;
  request->input_length = input_length;
  request->output_length = output_length;
  // Input and output share one buffer. With 8 bytes in and 32 out it holds 32, the first 8 from
  // the caller and the rest zero, so unwritten output carries no stale memory.
  request->system_buffer.assign(std::max(input_length, output_length), 0);
  if (input_length) std::memcpy(request->system_buffer.data(), input, input_length);
  auto* queue = as<WDFDEVICE__>(d)->default_queue;
  // The queue must know the request before the callback runs, since the driver may complete it
  // inside that call.
  queue_present(queue, request);
  {
    ProcessContext context(*file->process);
    IrqlScope level(options.irql);
    queue->config.EvtIoDeviceControl(handle_of<WDFQUEUE>(queue), handle_of<WDFREQUEST>(request), output_length,
                                     input_length, code);
  }
  const IoResult result = await_completion(request, output, output_length);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (--file->in_flight == 0) file->idle.notify_all();
  }
  return result;
}

void DeviceNode::close(File* file) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = std::find_if(files_.begin(), files_.end(), [&](const auto& f) { return f.get() == file; });
  if (it == files_.end() || file->closing) return;
  file->closing = true;
  auto* dev = file->object->device;
  // The lock is released because running requests need it to lower in_flight, and the cleanup
  // callback may be what makes the driver complete them.
  lock.unlock();
  // Cleanup runs in the owning process when the handle goes; close runs once the
  // last request on the file object is done.
  if (auto cleanup = dev->init.file_config.EvtFileCleanup) {
    ProcessContext context(*file->process);
    cleanup(handle_of<WDFFILEOBJECT>(file->object));
  }
  lock.lock();
  // The wait is one second longer than a request's own bound, giving a request that times out the
  // chance to leave first.
  file->idle.wait_for(lock, std::chrono::milliseconds(REQUEST_COMPLETION_BOUND_MS + 1000),
                      [&] { return file->in_flight == 0; });
  lock.unlock();
  if (auto close_cb = dev->init.file_config.EvtFileClose) {
    ProcessContext context(*file->process);
    close_cb(handle_of<WDFFILEOBJECT>(file->object));
  }
  WdfObjectDelete(file->object);
  lock.lock();
  // Other opens and closes may have changed the vector while the lock was free, so the old
  // iterator cannot be reused.
  it = std::find_if(files_.begin(), files_.end(), [&](const auto& f) { return f.get() == file; });
  files_.erase(it);
  delete_device_if_unused(lock);
}

}  // namespace kio
