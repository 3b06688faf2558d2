// The I/O-control dispatcher: finds the code, makes the checks in their order,
// runs the handler and completes the request. Also the informational requests.
#include <cstring>

#include "common/ioctl.h"
#include "dio.h"
#include "events.h"
#include "firmware.h"
#include "transport.h"
#include "version.h"

namespace {

// What a handler gets to work with. Handlers return a status and set `information`, but never
// complete the request, which the dispatcher does once afterwards.
struct Call {
  daq_device_t* ctx;
  daq_file_ctx_t* file;
  WDFREQUEST request;
  std::size_t input_length;
  std::size_t output_length;
  // Starts at zero, so a handler that returns early reports no bytes.
  ULONG_PTR information = 0;
};

using Handler = NTSTATUS (*)(Call&);

// The pointer is usable only when `status` reports success. Even with a minimum of 0 the framework
// refuses an empty buffer.
UCHAR* input_of(Call& call, std::size_t minimum, NTSTATUS* status) {
  PVOID buffer = nullptr;
  *status = WdfRequestRetrieveInputBuffer(call.request, minimum, &buffer, nullptr);
  return static_cast<UCHAR*>(buffer);
}

UCHAR* output_of(Call& call, std::size_t minimum, NTSTATUS* status) {
  PVOID buffer = nullptr;
  *status = WdfRequestRetrieveOutputBuffer(call.request, minimum, &buffer, nullptr);
  return static_cast<UCHAR*>(buffer);
}

// Copying avoids any demand on the alignment of the request's buffer and gives the handler a
// stable record of its own.
template <class T>
T read_record(const UCHAR* bytes) {
  T record;
  std::memcpy(&record, bytes, sizeof record);
  return record;
}

// Retrieves an input of at least one record (the framework answers
// STATUS_BUFFER_TOO_SMALL otherwise) and reads the record at its start; `in`
// gets the input for what follows the record.
template <class T>
NTSTATUS input_record(Call& call, T* record, UCHAR** in = nullptr) {
  NTSTATUS status;
  UCHAR* bytes = input_of(call, sizeof(T), &status);
  if (!NT_SUCCESS(status)) return status;
  *record = read_record<T>(bytes);
  if (in) *in = bytes;
  return STATUS_SUCCESS;
}

// ---- events

NTSTATUS do_register_events(Call& call) {
  // Checked ahead of the retrieval so that a short input gets the driver's own code rather than
  // the framework's.
  if (call.input_length < sizeof(EventRegistration)) return ZEL_E_BUFFER_TOO_SMALL;
  NTSTATUS status;
  UCHAR* in = input_of(call, sizeof(EventRegistration), &status);
  if (!NT_SUCCESS(status)) return status;
  // The division drops a trailing partial entry: bytes for two and a half entries register two.
  return register_events(call.ctx, call.file, call.request, reinterpret_cast<const EventRegistration*>(in),
                         call.input_length / sizeof(EventRegistration));
}

NTSTATUS do_unregister_events(Call& call) {
  // Empty input means every event of this handle. It must be answered before input_of, which would
  // fail on a zero-length buffer.
  if (call.input_length == 0) return unregister_events(call.ctx, call.file, nullptr, 0);
  if (call.input_length < sizeof(EventRegistration)) return ZEL_E_BUFFER_TOO_SMALL;
  NTSTATUS status;
  UCHAR* in = input_of(call, sizeof(EventRegistration), &status);
  if (!NT_SUCCESS(status)) return status;
  return unregister_events(call.ctx, call.file, reinterpret_cast<const EventRegistration*>(in),
                           call.input_length / sizeof(EventRegistration));
}

NTSTATUS do_signal_event(Call& call) {
  NTSTATUS status;
  UCHAR* in = input_of(call, sizeof(ULONG), &status);
  if (!NT_SUCCESS(status)) return status;
  return signal_event(call.ctx, get_u32(in));
}

NTSTATUS do_event_control(Call& call) {
  EventControl control;
  NTSTATUS status = input_record(call, &control);
  if (!NT_SUCCESS(status)) return status;
  return event_control(call.ctx, call.request, control);
}

// ---- firmware and maintenance

NTSTATUS do_firmware_transfer(Call& call) {
  FwTransferRecord record;
  NTSTATUS status = input_record(call, &record);
  if (!NT_SUCCESS(status)) return status;
  // Set before the transfer, so the 2 is reported whatever the step's result; do_write_user_block
  // sets it on success only.
  call.information = 2;
  return firmware_transfer(call.ctx, call.request, record);
}

NTSTATUS do_read_user_block(Call& call) {
  NTSTATUS status;
  UCHAR* in = input_of(call, 0, &status);
  if (!NT_SUCCESS(status)) return status;
  if (call.input_length < sizeof(ULONG)) return ZEL_E_BUFFER_TOO_SMALL;
  // The tag is taken by value before the output is written, because both directions may use the
  // same buffer.
  const ULONG tag = get_u32(in);
  UCHAR* out = output_of(call, 0, &status);
  if (!NT_SUCCESS(status)) return status;
  std::size_t copied = 0;
  status = read_user_block(call.ctx, call.request, tag, out, call.output_length, &copied);
  // Needs no success check, since read_user_block leaves the count at zero when it fails.
  call.information = copied;
  return status;
}

NTSTATUS do_write_user_block(Call& call) {
  NTSTATUS status;
  UCHAR* in = input_of(call, 0, &status);
  if (!NT_SUCCESS(status)) return status;
  // This bound protects the copy in write_user_block, which does not check the length itself.
  if (call.input_length > USER_BLOCK_WRITE_MAX_INPUT) return ZEL_E_BUFFER_TOO_SMALL;
  status = write_user_block(call.ctx, call.request, in, call.input_length);
  if (NT_SUCCESS(status)) call.information = 2;
  return status;
}

NTSTATUS do_patch_vendor_record(Call& call) {
  // The handler's control transfers are synchronous and can wait only at PASSIVE_LEVEL.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_PARAMETER;
  NTSTATUS status;
  UCHAR* in = input_of(call, 0, &status);
  if (!NT_SUCCESS(status)) return status;
  if (call.input_length < sizeof(VendorRecordPatch)) return ZEL_E_BUFFER_TOO_SMALL;
  auto patch = read_record<VendorRecordPatch>(in);
  return patch_vendor_record(call.ctx, patch.first_word, patch.second_word);
}

// ---- informational requests

NTSTATUS do_get_shared_block(Call& call) {
  // This is the block's address in the process that opened the handle, mapped when the handle was
  // created.
  const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(call.file->user_block));
  // Four bytes suffice only for an address that fits them: 0x00AB0000 is accepted with a 4-byte
  // output, while 0x7FF600010000 needs 8.
  if (call.output_length < 4 || (call.output_length < 8 && address > 0xFFFFFFFFu)) return ZEL_E_BUFFER_TOO_SMALL;
  NTSTATUS status;
  UCHAR* out = output_of(call, 4, &status);
  if (!NT_SUCCESS(status)) return status;
  const std::size_t n = call.output_length < 8 ? call.output_length : 8;
  // Writes the least significant byte first. An output longer than 8 bytes still gets 8, and one
  // of 4 to 7 gets its own length, its missing bytes being zero by the check above.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<UCHAR>(address >> (8 * i));
  call.information = n;
  return STATUS_SUCCESS;
}

NTSTATUS do_get_driver_version(Call& call) {
  constexpr std::size_t length = sizeof ZEL_DRIVER_VERSION_TEXT;
  if (call.output_length < length) return ZEL_E_BUFFER_TOO_SMALL;
  NTSTATUS status;
  UCHAR* out = output_of(call, length, &status);
  if (!NT_SUCCESS(status)) return status;
  std::memcpy(out, driver_version_text(), length);
  call.information = length;
  return STATUS_SUCCESS;
}

// `to` needs room for `max_characters` plus the terminator, hence 31 for arrays of 32. A source
// without a terminator stops at the limit.
void copy_text(char16_t* to, const char16_t* from, std::size_t max_characters) {
  std::size_t i = 0;
  for (; i < max_characters && from[i]; ++i) to[i] = from[i];
  to[i] = 0;
}

NTSTATUS do_get_description(Call& call) {
  if (call.output_length < sizeof(DeviceDescription)) return ZEL_E_BUFFER_TOO_SMALL;
  NTSTATUS status;
  UCHAR* out = output_of(call, sizeof(DeviceDescription), &status);
  if (!NT_SUCCESS(status)) return status;
  // Its result is ignored: the description is answered from the block, which the
  // query has refreshed (or zeroed) whatever the module said.
  query_device_information(call.ctx, call.request);

  const SharedDeviceBlock* block = call.ctx->shared;
  // Starting from zeros keeps the tails of the two names clear, as copy_text writes nothing behind
  // the terminator.
  DeviceDescription description{};
  description.marker = block->marker;
  description.product_id = block->product_id;
  description.identification = load_shared(shared_word(call.ctx->shared, offsetof(SharedDeviceBlock, identification)));
  description.four = 4;
  copy_text(description.driver_name, u"zel7200dio", 31);
  char16_t model[32];
  // The name is copied out of the shared block once, and the text is then scanned in this private
  // copy.
  std::memcpy(model, block->model_name_w, sizeof model);
  copy_text(description.model_name, model, 31);
  std::memcpy(out, &description, sizeof description);
  call.information = sizeof description;
  return STATUS_SUCCESS;
}

// ---- digital I/O and settings

NTSTATUS do_port_read(Call& call, NTSTATUS (*read)(daq_device_t*, WDFREQUEST, ULONG, ULONG, UCHAR*)) {
  NTSTATUS status;
  UCHAR* in = input_of(call, 0, &status);
  if (!NT_SUCCESS(status)) return status;
  if (call.input_length < sizeof(PortRange)) return ZEL_E_BUFFER_TOO_SMALL;
  auto range = read_record<PortRange>(in);
  // The range is held in a local copy before the output is retrieved, so port bytes written to a
  // shared buffer cannot alter it.
  const auto first = static_cast<ULONG>(range.first_port);
  // Besides the port limit, the count must fit the output, since `read` is given no buffer length.
  if (!range_within(first, range.count, MAX_PORTS) || range.count > call.output_length) return ZEL_E_OUT_OF_RANGE;
  UCHAR* out = output_of(call, 0, &status);
  if (!NT_SUCCESS(status)) return status;
  call.information = range.count;
  return read(call.ctx, call.request, first, range.count, out);
}

NTSTATUS do_read_input(Call& call) { return do_port_read(call, read_input); }
NTSTATUS do_read_output(Call& call) { return do_port_read(call, read_output); }

NTSTATUS do_write_output(Call& call) {
  PortWriteHeader header;
  UCHAR* in = nullptr;
  NTSTATUS status = input_record(call, &header, &in);
  if (!NT_SUCCESS(status)) return status;
  // The sum is made in 64 bits: a count of 0xFFFFFFFF would wrap in 32 bits and pass as a small
  // size.
  if (call.input_length < std::uint64_t(header.count) + sizeof header) return ZEL_E_BUFFER_TOO_SMALL;
  if (!range_within(header.first_port, header.count, MAX_PORTS)) return ZEL_E_OUT_OF_RANGE;
  call.information = header.count;
  return write_output(call.ctx, call.request, header.first_port, header.count, in + sizeof header);
}

NTSTATUS do_write_output_bit(Call& call) {
  if (call.input_length < sizeof(PortBitWrite)) return ZEL_E_BUFFER_TOO_SMALL;
  PortBitWrite bit;
  NTSTATUS status = input_record(call, &bit);
  if (!NT_SUCCESS(status)) return status;
  if (bit.port > 3 || bit.bit > 7) return ZEL_E_OUT_OF_RANGE;
  return write_output_bit(call.ctx, call.request, bit.port, bit.bit, bit.value);
}

NTSTATUS do_set_port_config(Call& call) {
  if (call.input_length < sizeof(ArrayWriteHeader)) return ZEL_E_BUFFER_TOO_SMALL;
  ArrayWriteHeader header;
  UCHAR* in = nullptr;
  NTSTATUS status = input_record(call, &header, &in);
  if (!NT_SUCCESS(status)) return status;
  // This kind needs a fixed 16 bytes whatever its count says; other kinds need the header plus
  // `count` bytes.
  const std::uint64_t needed = header.kind == PORT_CONFIG_ACCEPTED_2 ? 16 : std::uint64_t(header.count) + sizeof header;
  if (call.input_length < needed) return ZEL_E_BUFFER_TOO_SMALL;
  return set_port_config(call.ctx, header, in + sizeof header);
}

NTSTATUS do_set_line_config(Call& call) {
  NTSTATUS status;
  UCHAR* in = input_of(call, 0, &status);
  if (!NT_SUCCESS(status)) return status;
  // Short input is answered with the range error here, unlike in do_set_port_config.
  if (call.input_length < sizeof(ArrayWriteHeader)) return ZEL_E_OUT_OF_RANGE;
  auto header = read_record<ArrayWriteHeader>(in);
  if (call.input_length < std::uint64_t(header.count) + sizeof header) return ZEL_E_OUT_OF_RANGE;
  return set_line_config(call.ctx, header, in + sizeof header);
}

NTSTATUS do_port_settings(Call& call) {
  // With 8 bytes in and 40 out, the length is 40 and the buffer is retrieved as output, so the
  // whole of it may be used.
  const std::size_t length = call.input_length > call.output_length ? call.input_length : call.output_length;
  if (length < 4) return ZEL_E_BUFFER_TOO_SMALL;
  NTSTATUS status;
  // Input and output share one buffer; take whichever side is the longer.
  UCHAR* buffer = call.input_length >= call.output_length ? input_of(call, 4, &status) : output_of(call, 4, &status);
  if (!NT_SUCCESS(status)) return status;
  // The first four bytes name the kind, which decides how long the record must be.
  if (length < port_settings_size(get_u32(buffer))) return ZEL_E_BUFFER_TOO_SMALL;
  // Fields beyond a shorter buffer read as zero, and the two copies never go past the buffer or
  // the record.
  PortSettingsRecord record{};
  std::memcpy(&record, buffer, length < sizeof record ? length : sizeof record);
  status = port_settings(call.ctx, call.request, &record);
  // The record is written back even when port_settings fails, and the reported size is the full
  // output length.
  std::memcpy(buffer, &record, length < sizeof record ? length : sizeof record);
  call.information = call.output_length;
  return status;
}

// `control` marks a code that is refused unless the handle was opened as the control handle.
struct Entry {
  ULONG code;
  bool control;
  Handler handler;
};

constexpr Entry kHandlers[] = {
    {IOCTL_DAQ_REGISTER_EVENTS, false, do_register_events},
    {IOCTL_DAQ_UNREGISTER_EVENTS, false, do_unregister_events},
    {IOCTL_DAQ_SIGNAL_EVENT, false, do_signal_event},
    {IOCTL_DAQ_FIRMWARE_TRANSFER, false, do_firmware_transfer},
    {IOCTL_DAQ_READ_USER_BLOCK, false, do_read_user_block},
    {IOCTL_DAQ_WRITE_USER_BLOCK, false, do_write_user_block},
    {IOCTL_DAQ_GET_SHARED_BLOCK, false, do_get_shared_block},
    {IOCTL_DAQ_GET_DRIVER_VERSION, false, do_get_driver_version},
    {IOCTL_DAQ_PORT_SETTINGS, false, do_port_settings},
    {IOCTL_DAQ_GET_DESCRIPTION, false, do_get_description},
    {IOCTL_DIO_SET_PORT_CONFIG, true, do_set_port_config},
    {IOCTL_DIO_READ_INPUT, true, do_read_input},
    {IOCTL_DIO_WRITE_OUTPUT, true, do_write_output},
    {IOCTL_DIO_READ_OUTPUT, true, do_read_output},
    {IOCTL_DIO_WRITE_OUTPUT_BIT, true, do_write_output_bit},
    {IOCTL_DIO_SET_LINE_CONFIG, true, do_set_line_config},
    {IOCTL_DIO_EVENT_CONTROL, true, do_event_control},
    {IOCTL_DAQ_PATCH_VENDOR_RECORD, false, do_patch_vendor_record},
};

// ---- the location request, which may have to wait for PASSIVE_LEVEL

void complete(WDFREQUEST request, NTSTATUS status, ULONG_PTR information) {
  WdfRequestCompleteWithInformation(request, status, information);
}

// Every path completes the request, because by the time this runs from a work item the dispatcher
// has long returned.
void location_routine(WDFDEVICE device, PVOID, WDFREQUEST request) {
  WDF_REQUEST_PARAMETERS params;
  WDF_REQUEST_PARAMETERS_INIT(&params);
  WdfRequestGetParameters(request, &params);
  const std::size_t length = params.Parameters.DeviceIoControl.OutputBufferLength;
  if (length == 0) return complete(request, ZEL_E_NULL_POINTER, 0);
  PVOID buffer = nullptr;
  NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, 0, &buffer, nullptr);
  if (!NT_SUCCESS(status)) return complete(request, status, 0);
  ULONG written = 0;
  status = WdfDeviceQueryProperty(device, DevicePropertyLocationInformation, static_cast<ULONG>(length), buffer,
                                  &written);
  if (!NT_SUCCESS(status)) return complete(request, status, 0);
  complete(request, STATUS_SUCCESS, written);
}

void passive_work_item(WDFWORKITEM item) {
  KLIB_WORKITEM_CTX* work = get_workitem_context(item);
  // The device was made the item's parent at creation, which is how its handle is recovered here.
  // The context lives inside the item, so deletion comes last.
  work->routine(static_cast<WDFDEVICE>(WdfWorkItemGetParentObject(item)), work->argument, work->request);
  WdfObjectDelete(item);
}

// Success means `routine` has taken over the request and completes it; on failure the request
// still belongs to the caller.
NTSTATUS run_at_passive(WDFDEVICE device, PassiveRoutine routine, PVOID argument, WDFREQUEST request) {
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
    routine(device, argument, request);
    return STATUS_SUCCESS;
  }
  WDF_WORKITEM_CONFIG config;
  WDF_WORKITEM_CONFIG_INIT(&config, passive_work_item);
  // Together with the scope set below, this keeps the callback out of the framework's locking.
  // Serializing it with a device that may run at DISPATCH_LEVEL would make the creation fail.
  config.AutomaticSerialization = FALSE;
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, KLIB_WORKITEM_CTX);
  attributes.ParentObject = device;
  attributes.SynchronizationScope = WdfSynchronizationScopeNone;
  WDFWORKITEM item;
  NTSTATUS status = WdfWorkItemCreate(&config, &attributes, &item);
  if (!NT_SUCCESS(status)) return status;
  KLIB_WORKITEM_CTX* work = get_workitem_context(item);
  // The context must be filled before the item is queued, as it can start on another thread at
  // once.
  work->routine = routine;
  work->argument = argument;
  work->request = request;
  WdfWorkItemEnqueue(item);
  return STATUS_SUCCESS;
}

void dispatch_location(daq_device_t* ctx, WDFREQUEST request) {
  WDF_REQUEST_PARAMETERS params;
  WDF_REQUEST_PARAMETERS_INIT(&params);
  WdfRequestGetParameters(request, &params);
  if (params.Type != WdfRequestTypeDeviceControl ||
      params.Parameters.DeviceIoControl.IoControlCode != IOCTL_DAQ_GET_LOCATION)
    return complete(request, STATUS_INVALID_DEVICE_REQUEST, 0);
  const auto argument = reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(ctx->shared->marker));
  NTSTATUS status = run_at_passive(ctx->device, location_routine, argument, request);
  // Completes only when no work item could be created; after a success, a second completion would
  // hit a finished request.
  if (!NT_SUCCESS(status)) WdfRequestComplete(request, status);
}

}  // namespace

void zel_io_device_control(WDFQUEUE queue, WDFREQUEST request, std::size_t output_length, std::size_t input_length,
                           ULONG code) {
  daq_device_t* ctx = get_device_context(WdfIoQueueGetDevice(queue));
  // Handled apart from the table because it may finish after this function returns, while table
  // entries are completed below.
  if (code == IOCTL_DAQ_GET_LOCATION) return dispatch_location(ctx, request);
  Call call{ctx, get_file_context(WdfRequestGetFileObject(request)), request, input_length, output_length};
  // A code that matches no entry leaves the loop with this status.
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  for (const Entry& entry : kHandlers) {
    if (entry.code != code) continue;
    // The handle check precedes the handler, so a request without control rights is refused before
    // its buffers are looked at.
    status = entry.control && !call.file->control ? ZEL_E_NEEDS_CONTROL_HANDLE : entry.handler(call);
    break;
  }
  // The I/O manager copies back as many bytes as a request reports: the
  // 2-byte acknowledgements must not run past a caller's shorter buffer.
  if (call.output_length != 0 && call.information > call.output_length) call.information = call.output_length;
  complete(request, status, call.information);
}

// Every request runs to its end in its caller's thread within its transfers'
// 30 ms bounds, so a stopping queue leaves it to complete: the framework waits
// for it. Registered all the same, so that the queue's stop reaches the driver.
void zel_io_stop(WDFQUEUE, WDFREQUEST, ULONG) {}
