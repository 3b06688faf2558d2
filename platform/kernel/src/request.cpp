// Requests: parameters, buffers, completion.
#include <cstdio>
#include <cstdlib>

#include "internal.h"

void WDF_REQUEST_PARAMETERS_INIT(WDF_REQUEST_PARAMETERS* params) {
  *params = {};
  params->Size = sizeof(*params);
}

// Fills in the part that belongs to the request's type; for other types only Type is set. The
// caller initializes the struct first, as the remaining fields are not touched here.
void WdfRequestGetParameters(WDFREQUEST request, WDF_REQUEST_PARAMETERS* params) {
  auto* r = as<WDFREQUEST__>(request);
  params->Type = r->type;
  if (r->type == WdfRequestTypeCreate) {
    // Points into the request itself, so it must not be used after the request is gone.
    params->Parameters.Create.SecurityContext = &r->security;
    params->Parameters.Create.Options = 0;
  } else if (r->type == WdfRequestTypeDeviceControl) {
    params->Parameters.DeviceIoControl.OutputBufferLength = r->output_length;
    params->Parameters.DeviceIoControl.InputBufferLength = r->input_length;
    params->Parameters.DeviceIoControl.IoControlCode = r->code;
  }
}

namespace {
NTSTATUS retrieve(WDFREQUEST__* r, std::size_t length, std::size_t minimum, PVOID* buffer, std::size_t* out_length) {
  *buffer = nullptr;
  if (out_length) *out_length = 0;
  // A length of 0 fails even when the minimum is 0. A length of 16 fails for a minimum of 20 but
  // succeeds for 8, and then reports the full 16.
  if (length == 0 || length < minimum) return STATUS_BUFFER_TOO_SMALL;
  *buffer = r->system_buffer.data();
  if (out_length) *out_length = length;
  return STATUS_SUCCESS;
}
}  // namespace

// Buffered requests share one system buffer between input and output.
NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, std::size_t minimum, PVOID* buffer, std::size_t* length) {
  // The pointer is the same one the output call returns, so a driver must read its input before it
  // writes output.
  auto* r = as<WDFREQUEST__>(request);
  return retrieve(r, r->input_length, minimum, buffer, length);
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, std::size_t minimum, PVOID* buffer, std::size_t* length) {
  auto* r = as<WDFREQUEST__>(request);
  return retrieve(r, r->output_length, minimum, buffer, length);
}

// Storing the queue in the request is what lets the completion find the list to withdraw from.
void queue_present(WDFQUEUE__* queue, WDFREQUEST__* request) {
  std::lock_guard<std::mutex> guard(queue->presented_mutex);
  request->queue = queue;
  queue->presented.push_back(request);
}

void queue_withdraw(WDFQUEUE__* queue, WDFREQUEST__* request) {
  std::lock_guard<std::mutex> guard(queue->presented_mutex);
  std::erase(queue->presented, request);
}

// Works in two passes: it collects the listed requests under the lock, then calls the driver
// without it. The callback may complete a request, and that takes presented_mutex again in
// queue_withdraw.
void queue_stop(WDFQUEUE__* queue, ULONG action) {
  std::vector<WDFREQUEST__*> held;
  {
    // A request still listed is not completed, so the completion's hold is still there.
    std::lock_guard<std::mutex> guard(queue->presented_mutex);
    for (WDFREQUEST__* r : queue->presented) {
      // Keeps the request alive through the second pass. If the count goes from 1 to 2 here and
      // the driver completes the request in its callback, the completion leaves 1 and the release
      // below deletes it.
      r->holds.fetch_add(1);
      held.push_back(r);
    }
  }
  for (WDFREQUEST__* r : held) {
    bool completed;
    {
      std::lock_guard<std::mutex> guard(r->mutex);
      // The request may have been completed since it was collected; the driver is then not asked
      // about it again.
      completed = r->completed;
    }
    if (!completed && queue->config.EvtIoStop)
      queue->config.EvtIoStop(reinterpret_cast<WDFQUEUE>(static_cast<WdfObjectBase*>(queue)),
                              reinterpret_cast<WDFREQUEST>(static_cast<WdfObjectBase*>(r)), action);
    request_release_hold(r);
  }
}

void request_release_hold(WDFREQUEST__* request) {
  // fetch_sub returns the count before the subtraction, so 1 means that this was the last hold.
  // The caller must not touch the request afterwards.
  if (request->holds.fetch_sub(1) == 1) WdfObjectDelete(request);
}

void WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information) {
  auto* r = as<WDFREQUEST__>(request);
  std::lock_guard<std::mutex> guard(r->mutex);
  r->information = information;
}

void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information) {
  auto* r = as<WDFREQUEST__>(request);
  {
    std::lock_guard<std::mutex> guard(r->mutex);
    if (r->completed || r->driver_created) {
      // The system would stop here; so do we, loudly.
      std::fprintf(stderr, "kernel: request %p completed twice or completed though driver-created\n",
                   static_cast<void*>(r));
      std::abort();
    }
    // Status and information are set under the same lock as the flag, so whoever sees completed
    // under the mutex also sees the final result.
    r->completed = true;
    r->status = status;
    r->information = information;
  }
  // The request's mutex is already free here, so it is never held together with the queue's.
  if (r->queue) queue_withdraw(r->queue, r);
  // Must come before the hold is dropped, since that may delete the request and the condition
  // variable in it.
  r->completed_cv.notify_all();
  request_release_hold(r);
}

void WdfRequestComplete(WDFREQUEST request, NTSTATUS status) {
  auto* r = as<WDFREQUEST__>(request);
  ULONG_PTR information;
  {
    // The lock ends with this block because the call below takes the same mutex again.
    std::lock_guard<std::mutex> guard(r->mutex);
    information = r->information;
  }
  WdfRequestCompleteWithInformation(request, status, information);
}

WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST request) {
  auto* file = as<WDFREQUEST__>(request)->file;
  return file ? reinterpret_cast<WDFFILEOBJECT>(static_cast<WdfObjectBase*>(file)) : nullptr;
}

KPROCESSOR_MODE WdfRequestGetRequestorMode(WDFREQUEST request) { return as<WDFREQUEST__>(request)->requestor_mode; }

NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES attributes, WDFIOTARGET target, WDFREQUEST* request) {
  *request = nullptr;
  // Draws on the same counter as WdfMemoryCreate, so faults armed for memory are used up by either
  // call.
  if (auto fault = take_memory_fault()) return *fault;
  auto* r = new WDFREQUEST__;
  // Marks the request as one that must not be completed: the completion routine aborts on it. It
  // ends through WdfObjectDelete, or with its parent, which is the target unless the attributes
  // name another.
  r->driver_created = true;
  wdf_init_object(r, attributes, target ? wdf_object(target) : nullptr);
  *request = reinterpret_cast<WDFREQUEST>(static_cast<WdfObjectBase*>(r));
  return STATUS_SUCCESS;
}

void WDF_REQUEST_SEND_OPTIONS_INIT(WDF_REQUEST_SEND_OPTIONS* options, ULONG flags) {
  *options = {};
  options->Size = sizeof(*options);
  options->Flags = flags;
}

// Call this after the init function, which would wipe both fields.
void WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(WDF_REQUEST_SEND_OPTIONS* options, LONGLONG timeout) {
  options->Flags |= WDF_REQUEST_SEND_OPTION_TIMEOUT;
  options->Timeout = timeout;
}
