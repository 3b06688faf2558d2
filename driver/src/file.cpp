// Opening and closing handles: the control-handle rule and the block mapping.
#include "device.h"
#include "events.h"

namespace {
// The caller holds the device lock and has not yet linked its own handle, so a match is another
// handle.
bool control_handle_open(daq_device_t* ctx) {
  for (LIST_ENTRY* e = ctx->open_files.Flink; e != &ctx->open_files; e = e->Flink)
    if (CONTAINING_RECORD(e, daq_file_ctx_t, link)->control) return true;
  return false;
}

// Cleanup and close both call this, and the nulled pointer turns the second call into a no-op.
void unmap_block(daq_device_t* ctx, daq_file_ctx_t* file) {
  if (!file->user_block) return;
  MmUnmapLockedPages(file->user_block, ctx->shared_mdl);
  file->user_block = nullptr;
}
}  // namespace

void zel_file_create(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT file_object) {
  daq_device_t* ctx = get_device_context(device);
  daq_file_ctx_t* file = get_file_context(file_object);
  // A self-linked entry can be unlinked harmlessly even if it never joined the list.
  InitializeListHead(&file->link);
  WDF_REQUEST_PARAMETERS params;
  WDF_REQUEST_PARAMETERS_INIT(&params);
  WdfRequestGetParameters(request, &params);
  file->control = (params.Parameters.Create.SecurityContext->DesiredAccess & FILE_WRITE_ATTRIBUTES) != 0;

  // A failed user-mode mapping raises an exception instead of returning null. It is made before
  // the lock, which may raise the IRQL too high for it.
  try {
    file->user_block = MmMapLockedPagesSpecifyCache(ctx->shared_mdl, UserMode, MmCached, nullptr, FALSE,
                                                    NormalPagePriority);
  } catch (const KernelException&) {
    WdfRequestComplete(request, ZEL_E_NO_RESOURCES);
    return;
  }

  WdfObjectAcquireLock(device);
  // The check and the insertion share one hold of the lock, so two simultaneous opens cannot both
  // become the control handle.
  if (file->control && control_handle_open(ctx)) {
    WdfObjectReleaseLock(device);
    unmap_block(ctx, file);
    WdfRequestComplete(request, ZEL_E_CONTROL_HANDLE_OPEN);
    return;
  }
  InsertTailList(&ctx->open_files, &file->link);
  WdfObjectReleaseLock(device);
  WdfRequestComplete(request, STATUS_SUCCESS);
}

// Runs in the process that owns the handle, so its mapping can go here.
void zel_file_cleanup(WDFFILEOBJECT file_object) {
  daq_device_t* ctx = get_device_context(WdfFileObjectGetDevice(file_object));
  unmap_block(ctx, get_file_context(file_object));
}

void zel_file_close(WDFFILEOBJECT file_object) {
  WDFDEVICE device = WdfFileObjectGetDevice(file_object);
  daq_device_t* ctx = get_device_context(device);
  daq_file_ctx_t* file = get_file_context(file_object);
  // Only the control handle's close stops the reader and clears the masks; other handles leave a
  // running configuration alone.
  if (file->control) {
    stop_interrupt_reader(ctx);
    ctx->shared->enable_mask = 0;
    ctx->shared->polarity_mask = 0;
    ctx->shared->both_edges_mask = 0;
  }
  PKEVENT released[EVENT_INDEX_COUNT] = {};
  WdfObjectAcquireLock(device);
  // Unlinking and emptying under one lock means a signal walk sees this handle with live
  // references or not at all.
  RemoveEntryList(&file->link);
  take_all_events(file, released);
  WdfObjectReleaseLock(device);
  dereference_events(released);
  unmap_block(ctx, file);
}
