// Driver entry, device add and cleanup, hardware preparation, power callbacks.
#include <cstring>

#include "common/models.h"
#include "common/usb_protocol.h"
#include "device.h"
#include "driver/driver.h"
#include "transport.h"

namespace {

// PASSIVE_LEVEL. The driver keeps nothing of its own beyond its devices.
void driver_cleanup(WDFOBJECT) {}

// PASSIVE_LEVEL, when the framework deletes the device.
void device_cleanup(WDFOBJECT device) {
  daq_device_t* ctx = get_device_context(device);
  if (ctx->shared_mdl) IoFreeMdl(ctx->shared_mdl);
  if (ctx->shared) ExFreePoolWithTag(ctx->shared, ZEL_BLOCK_TAG);
  ctx->shared_mdl = nullptr;
  ctx->shared = nullptr;
}

// The block is mapped into user processes page by page, so it gets a page of its own.
SharedDeviceBlock* allocate_block() {
  auto* block = static_cast<SharedDeviceBlock*>(ExAllocatePoolWithTag(NonPagedPoolNx, PAGE_SIZE, ZEL_BLOCK_TAG));
  if (!block) return nullptr;
  RtlZeroMemory(block, PAGE_SIZE);
  block->size = SHARED_BLOCK_SIZE;
  block->marker = SHARED_BLOCK_MARKER;
  return block;
}

// Collects the configured pipes of one interface into `table`, every entry cleared
// first so that none is left from an earlier preparation. Pipes beyond the table
// are left alone: the driver uses none of them.
NTSTATUS collect_pipes(WDFUSBINTERFACE iface, WDFUSBPIPE* table, UCHAR table_size) {
  for (UCHAR i = 0; i < table_size; ++i) table[i] = nullptr;
  const UCHAR reported = WdfUsbInterfaceGetNumConfiguredPipes(iface);
  const UCHAR wanted = reported < table_size ? reported : table_size;
  UCHAR obtained = 0;
  for (UCHAR i = 0; i < wanted; ++i) {
    table[i] = WdfUsbInterfaceGetConfiguredPipe(iface, i, nullptr);
    if (!table[i]) break;
    WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(table[i]);
    ++obtained;
  }
  return obtained < wanted ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

// A module with fewer pipes than it reports is refused above; one that reports
// fewer than the driver uses is refused here, before a request meets a null pipe.
bool has_used_pipes(const daq_device_t* ctx) {
  for (unsigned i : {0u, 1u, 3u, 6u, 7u})
    if (!ctx->interface1_pipes[i]) return false;
  return ctx->interface0_pipes[0] != nullptr;
}

NTSTATUS configure_usb(daq_device_t* ctx) {
  // A new preparation after a release starts from a new target; the old one and its
  // pipes would otherwise stay until the device goes.
  if (ctx->usb_device) WdfObjectDelete(ctx->usb_device);
  ctx->usb_device = nullptr;
  ctx->interrupt_pipe = nullptr;
  NTSTATUS status = WdfUsbTargetDeviceCreate(ctx->device, WDF_NO_OBJECT_ATTRIBUTES, &ctx->usb_device);
  if (!NT_SUCCESS(status)) return status;
  if (WdfUsbTargetDeviceGetNumInterfaces(ctx->usb_device) != 2) return STATUS_INSUFFICIENT_RESOURCES;
  WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
  WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_MULTIPLE_INTERFACES(&params, 0, nullptr);
  status = WdfUsbTargetDeviceSelectConfig(ctx->usb_device, WDF_NO_OBJECT_ATTRIBUTES, &params);
  if (!NT_SUCCESS(status)) return status;
  ctx->interface0 = WdfUsbTargetDeviceGetInterface(ctx->usb_device, 0);
  status = collect_pipes(ctx->interface0, ctx->interface0_pipes, 2);
  if (!NT_SUCCESS(status)) return status;
  ctx->interface1 = WdfUsbTargetDeviceGetInterface(ctx->usb_device, 1);
  status = collect_pipes(ctx->interface1, ctx->interface1_pipes, 8);
  if (!NT_SUCCESS(status)) return status;
  ctx->interrupt_pipe = ctx->interface1_pipes[3];
  return has_used_pipes(ctx) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS configure_reader(daq_device_t* ctx) {
  WDF_USB_CONTINUOUS_READER_CONFIG config;
  WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, zel_interrupt_completion, ctx, INTERRUPT_PACKET_SIZE);
  config.NumPendingReads = 1;
  return WdfUsbTargetPipeConfigContinuousReader(ctx->interrupt_pipe, &config);
}

// The driver never reads 0x088, 0x08C and 0x098, but user processes do: after a
// restart they must not see what the previous module's users left there.
void reset_line_state(SharedDeviceBlock* block) {
  std::memset(block->trigger, 1, sizeof block->trigger);
  std::memset(block->reserved_088, 0, 4);
  std::memset(block->port_config, 0, 4);
  std::memset(block->input_inversion, 0, 4);
  std::memset(block->output_state, 0, 4);
  std::memset(block->reserved_098, 0, 4);
  std::memset(block->pattern_mask, 0, 4);
}

void store_model(daq_device_t* ctx, const ModelInfo& model) {
  SharedDeviceBlock* block = ctx->shared;
  block->product_id = model.product_id;
  std::memset(block->model_name_w, 0, sizeof block->model_name_w);
  std::memset(block->model_name_a, 0, sizeof block->model_name_a);
  for (std::size_t i = 0; model.name[i] && i < 31; ++i) block->model_name_w[i] = static_cast<char16_t>(model.name[i]);
  for (std::size_t i = 0; model.name[i] && i < 8; ++i) block->model_name_a[i] = model.name[i];
  const UCHAR counts[4] = {model.input_ports, model.output_ports, model.interrupt_ports, model.pattern_ports};
  std::memcpy(&block->input_ports, counts, 4);
  std::memcpy(ctx->port_counts, counts, 4);
}

// PASSIVE_LEVEL (the device is power-pageable), as are release and the D0 callbacks.
NTSTATUS prepare_hardware(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
  daq_device_t* ctx = get_device_context(device);
  if (ctx->prepared) return STATUS_SUCCESS;
  NTSTATUS status = configure_usb(ctx);
  if (!NT_SUCCESS(status)) return status;
  status = configure_reader(ctx);
  if (!NT_SUCCESS(status)) return status;
  ctx->mgmt_sequence = 1;
  USB_DEVICE_DESCRIPTOR descriptor;
  WdfUsbTargetDeviceGetDeviceDescriptor(ctx->usb_device, &descriptor);
  reset_line_state(ctx->shared);
  store_model(ctx, model_for_id_product(descriptor.idProduct));
  ctx->prepared = 1;
  return STATUS_SUCCESS;
}

// The USB target stays until the next preparation replaces it: handles can still be
// open, and their requests must find a target (which fails them) rather than none.
NTSTATUS release_hardware(WDFDEVICE device, WDFCMRESLIST) {
  get_device_context(device)->prepared = 0;
  return STATUS_SUCCESS;
}

NTSTATUS create_power_request(WDFDEVICE device, WDFREQUEST* request) {
  WDFIOTARGET target = WdfDeviceGetIoTarget(device);
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.ParentObject = target;
  return WdfRequestCreate(&attributes, target, request);
}

// Without its request the module cannot be told its endpoint sizes, so the
// transition fails rather than leave a module that answers nothing.
NTSTATUS d0_entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
  daq_device_t* ctx = get_device_context(device);
  WDFREQUEST request;
  NTSTATUS status = create_power_request(device, &request);
  if (!NT_SUCCESS(status)) return status;
  // Results ignored: a module that missed a message still answers requests, and
  // their own transfers report one that does not; the transition must not fail.
  endpoint_configure(ctx, request, EP_COMMAND_OUT, COMMAND_PACKET_SIZE);
  endpoint_configure(ctx, request, EP_COMMAND_IN, COMMAND_PACKET_SIZE);
  endpoint_configure(ctx, request, EP_BULK_OUT, BULK_PACKET_SIZE);
  endpoint_configure(ctx, request, EP_BULK_IN, BULK_PACKET_SIZE);
  WdfObjectDelete(request);
  return STATUS_SUCCESS;
}

NTSTATUS d0_exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
  daq_device_t* ctx = get_device_context(device);
  WDFREQUEST request;
  NTSTATUS status = create_power_request(device, &request);
  if (!NT_SUCCESS(status)) return status;
  for (UCHAR endpoint : {EP_COMMAND_OUT, EP_COMMAND_IN, EP_BULK_OUT, EP_BULK_IN, EP_INTERRUPT_IN})
    endpoint_reset(ctx, request, endpoint);
  WdfObjectDelete(request);
  stop_interrupt_reader(ctx);
  return STATUS_SUCCESS;
}

// PASSIVE_LEVEL.
void surprise_removal(WDFDEVICE device) { stop_interrupt_reader(get_device_context(device)); }

NTSTATUS create_default_queue(WDFDEVICE device) {
  WDF_IO_QUEUE_CONFIG config;
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
  config.AllowZeroLengthRequests = FALSE;
  config.EvtIoDeviceControl = zel_io_device_control;
  config.EvtIoStop = zel_io_stop;
  WDFQUEUE queue;
  return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &queue);
}

void set_init_callbacks(PWDFDEVICE_INIT init) {
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
  pnp.EvtDevicePrepareHardware = prepare_hardware;
  pnp.EvtDeviceReleaseHardware = release_hardware;
  pnp.EvtDeviceD0Entry = d0_entry;
  pnp.EvtDeviceD0Exit = d0_exit;
  pnp.EvtDeviceSurpriseRemoval = surprise_removal;
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
  WdfDeviceInitSetPowerPageable(init);
  WdfDeviceInitSetIoType(init, WdfDeviceIoDirect);
  WdfDeviceInitSetDeviceType(init, FILE_DEVICE_ZEL_DAQ);

  // The user mapping must go in the process that owns it; the cleanup callback
  // runs there, the close callback may not.
  WDF_FILEOBJECT_CONFIG file_config;
  WDF_FILEOBJECT_CONFIG_INIT(&file_config, zel_file_create, zel_file_close, zel_file_cleanup);
  file_config.FileObjectClass = WdfFileObjectWdfCanUseFsContext;
  WDF_OBJECT_ATTRIBUTES file_attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&file_attributes, daq_file_ctx_t);
  file_attributes.SynchronizationScope = WdfSynchronizationScopeNone;
  WdfDeviceInitSetFileObjectConfig(init, &file_config, &file_attributes);
}

}  // namespace

NTSTATUS zel_device_add(WDFDRIVER, PWDFDEVICE_INIT init) {
  set_init_callbacks(init);
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, daq_device_t);
  attributes.EvtCleanupCallback = device_cleanup;
  attributes.SynchronizationScope = WdfSynchronizationScopeNone;
  WDFDEVICE device;
  NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
  if (!NT_SUCCESS(status)) return status;

  WDF_DEVICE_PNP_CAPABILITIES caps;
  WDF_DEVICE_PNP_CAPABILITIES_INIT(&caps);
  caps.SurpriseRemovalOK = WdfTrue;
  WdfDeviceSetPnpCapabilities(device, &caps);

  daq_device_t* ctx = get_device_context(device);
  ctx->device = device;
  ctx->prepared = 0;
  InitializeListHead(&ctx->open_files);
  ctx->shared = allocate_block();
  if (!ctx->shared) return STATUS_INSUFFICIENT_RESOURCES;

  status = create_default_queue(device);
  if (!NT_SUCCESS(status)) return status;
  ctx->shared_mdl = IoAllocateMdl(ctx->shared, SHARED_BLOCK_SIZE, FALSE, FALSE, nullptr);
  if (!ctx->shared_mdl) return STATUS_INSUFFICIENT_RESOURCES;
  MmBuildMdlForNonPagedPool(ctx->shared_mdl);
  return WdfDeviceCreateDeviceInterface(device, &ZEL_DEVICE_INTERFACE_CLASS, nullptr);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PCUNICODE_STRING registry_path) {
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, zel_device_add);
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.EvtCleanupCallback = driver_cleanup;
  return WdfDriverCreate(driver_object, registry_path, &attributes, &config, WDF_NO_HANDLE);
}
