// zel7200dios: the device and file contexts and the routines the driver's files share.
#pragma once
#include <cstdint>

#include "common/ioctl.h"
#include "common/records.h"
#include "common/shared_block.h"
#include "common/status.h"
#include "kernel/wdf.h"
#include "kernel/wdfusb.h"

inline constexpr ULONG ZEL_TRANSFER_TAG = make_pool_tag("USBS");
inline constexpr ULONG ZEL_URB_TAG = make_pool_tag("BarU");
inline constexpr ULONG ZEL_BLOCK_TAG = make_pool_tag("ZelB");

// Indexes of `port_counts`; the output count (index 1) is copied but never needed.
enum PortKind { PORT_INPUT = 0, PORT_INTERRUPT = 2, PORT_PATTERN = 3 };

// First element, count and their sum, all unsigned, at most `limit`: a huge count
// cannot wrap the sum back into range.
inline bool range_within(ULONG first, ULONG count, ULONG limit) {
  return first <= limit && count <= limit && ULONGLONG(first) + count <= limit;
}

struct daq_device_t {
  WDFDEVICE device;
  LIST_ENTRY open_files;
  ULONG prepared;
  WDFUSBDEVICE usb_device;
  WDFUSBINTERFACE interface0;
  WDFUSBPIPE interface0_pipes[2];
  WDFUSBINTERFACE interface1;
  WDFUSBPIPE interface1_pipes[8];
  WDFUSBPIPE interrupt_pipe;
  PMDL shared_mdl;
  SharedDeviceBlock* shared;
  ULONG mgmt_sequence;
  UCHAR port_counts[4];  // the driver's own copies; user processes can write the block's
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(daq_device_t, get_device_context)

struct daq_file_ctx_t {
  LIST_ENTRY link;
  PVOID user_block;
  PKEVENT events[EVENT_INDEX_COUNT];
  BOOLEAN control;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(daq_file_ctx_t, get_file_context)

// The interrupt completion reads the enable mask, the pattern masks and the
// pattern-mode flag without the device lock while requests change them, so every
// access that can meet it is atomic. Relaxed: nothing else is published through them.
// The same holds for the fields concurrent requests write (last writer wins).
inline ULONG* shared_word(SharedDeviceBlock* block, std::size_t offset) {
  return reinterpret_cast<ULONG*>(reinterpret_cast<UCHAR*>(block) + offset);
}
inline ULONG* enable_mask_word(SharedDeviceBlock* block) {
  return shared_word(block, offsetof(SharedDeviceBlock, enable_mask));
}
template <class T>
T load_shared(const T* field) {
  return __atomic_load_n(field, __ATOMIC_RELAXED);
}
template <class T>
void store_shared(T* field, T value) {
  __atomic_store_n(field, value, __ATOMIC_RELAXED);
}

using PassiveRoutine = void (*)(WDFDEVICE device, PVOID argument, WDFREQUEST request);
struct KLIB_WORKITEM_CTX {
  PassiveRoutine routine;
  PVOID argument;
  WDFREQUEST request;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(KLIB_WORKITEM_CTX, get_workitem_context)

// The framework's callbacks, each with the level it runs at.
// lifecycle.cpp; PASSIVE_LEVEL.
NTSTATUS zel_device_add(WDFDRIVER driver, PWDFDEVICE_INIT init);
// file.cpp; all three at PASSIVE_LEVEL, create and cleanup in the opening process.
void zel_file_create(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT file);
void zel_file_cleanup(WDFFILEOBJECT file);
void zel_file_close(WDFFILEOBJECT file);
// ioctl.cpp; at most DISPATCH_LEVEL: PASSIVE_LEVEL from a user thread, higher when
// the framework presents the request otherwise.
void zel_io_device_control(WDFQUEUE queue, WDFREQUEST request, std::size_t output_length, std::size_t input_length,
                           ULONG code);
// ioctl.cpp; at most DISPATCH_LEVEL.
void zel_io_stop(WDFQUEUE queue, WDFREQUEST request, ULONG action_flags);
// events.cpp; DISPATCH_LEVEL, beside requests.
void zel_interrupt_completion(WDFUSBPIPE pipe, WDFMEMORY buffer, std::size_t bytes_transferred, void* context);

// events.cpp; PASSIVE_LEVEL (it waits for a running completion to end).
void stop_interrupt_reader(daq_device_t* ctx);
