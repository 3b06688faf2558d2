/*
 * Keeps event objects registered per open handle and turns the module's interrupt packets into
 * signals on them. A filled slot owns a reference to its event, and the device lock guards both
 * the slots and the list of open handles. A start through event_control clears the event's latch,
 * starts the reader and sends the module its masks. Packets then reach zel_interrupt_completion,
 * which captures port data, sets the latch and signals the matching slot in every open handle.
 * While a latch stays set, later packets refresh the record without signalling again.
 */
#include "events.h"

#include <cstring>

#include "common/events.h"
#include "transport.h"

namespace {

void lock_device(daq_device_t* ctx) { WdfObjectAcquireLock(ctx->device); }
void unlock_device(daq_device_t* ctx) { WdfObjectReleaseLock(ctx->device); }

// The caller holds the device lock for the whole walk, and `f` must not unlink the entry it is
// given, because the next link is read from it afterwards.
template <class F>
void for_each_file(daq_device_t* ctx, F&& f) {
  for (LIST_ENTRY* e = ctx->open_files.Flink; e != &ctx->open_files; e = e->Flink)
    f(CONTAINING_RECORD(e, daq_file_ctx_t, link));
}

// Puts `object` (may be null) in the handle's slot and returns what was there.
PKEVENT swap_registration(daq_device_t* ctx, daq_file_ctx_t* file, unsigned index, PKEVENT object) {
  lock_device(ctx);
  PKEVENT old = file->events[index];
  file->events[index] = object;
  unlock_device(ctx);
  return old;
}

// Commands 0x04 to 0x06 carry the mask bytes of ports 0 to `last_port` from byte 8,
// the rest of the payload zero, and no reply. These are the module's wire bytes:
// what it makes of the bytes it is not sent is its firmware's business. Without
// `report_transfer` only a buffer that cannot be created is a failure.
NTSTATUS send_mask_command(daq_device_t* ctx, WDFREQUEST request, UCHAR code, const UCHAR mask[4], unsigned last_port,
                           bool report_transfer) {
  CommandPacket packet = make_command(code, CMD_DIRECTION_SEND, 10, CMD_CLASS_PORT);
  // `last_port` can be at most 3, since `mask` holds four bytes. For port 2, three bytes go to
  // offsets 8 to 10.
  std::memcpy(packet.bytes + 8, mask, last_port + 1);
  NTSTATUS buffers;
  const NTSTATUS status = exchange_command(ctx, request, packet, nullptr, &buffers);
  return report_transfer ? status : buffers;
}

void mask_bytes(ULONG mask, UCHAR out[4]) { put_u32(out, mask); }

NTSTATUS send_both_edges(daq_device_t* ctx, WDFREQUEST request, unsigned port) {
  UCHAR bytes[4];
  mask_bytes(ctx->shared->both_edges_mask, bytes);
  // The module's answer to this one is never reported.
  return send_mask_command(ctx, request, CMD_LINE_BOTH_EDGES, bytes, port, false);
}

// Sets up or tears down interrupt delivery for one enable bit, then sends the resulting mask. A
// nonzero `pattern` selects the pattern masks as payload, and zero selects the enable mask.
NTSTATUS port_interrupt_configuration(daq_device_t* ctx, WDFREQUEST request, unsigned bit, unsigned port, ULONG op,
                                      UCHAR pattern) {
  SharedDeviceBlock* block = ctx->shared;
  // With pattern mode off, the completion routine decodes packets by line status until the mode is
  // chosen again below.
  store_shared<UCHAR>(&block->pattern_mode, 0);
  if (op == EVENT_CONTROL_START) {
    WDF_USB_PIPE_INFORMATION info;
    WDF_USB_PIPE_INFORMATION_INIT(&info);
    WdfUsbTargetPipeGetInformation(ctx->interrupt_pipe, &info);
    // The endpoint is configured before the reader starts, and a failure of either step returns
    // before the enable bit is set or any mask is sent.
    NTSTATUS status = endpoint_configure(ctx, request, EP_INTERRUPT_IN, info.MaximumPacketSize);
    if (!NT_SUCCESS(status)) return status;
    status = WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(ctx->interrupt_pipe));
    if (!NT_SUCCESS(status)) return status;
    lock_device(ctx);
    // The completion routine reads this word without taking the lock, so the update has to be
    // atomic as well as locked.
    __atomic_fetch_or(enable_mask_word(block), 1u << bit, __ATOMIC_RELAXED);
    unlock_device(ctx);
  } else {
    // The reader is stopped before the lock is taken, because its completion routine takes the
    // same lock when it signals.
    stop_interrupt_reader(ctx);
    lock_device(ctx);
    block->polarity_mask = 0;
    block->both_edges_mask = 0;
    __atomic_fetch_and(enable_mask_word(block), ~(1u << bit), __ATOMIC_RELAXED);
    store_shared<UCHAR>(&block->pattern_mask[port], 0);
    store_shared<UCHAR>(&block->pattern_mode, 0);
    unlock_device(ctx);
  }
  UCHAR payload[4];
  if (pattern != 0) {
    // `pattern` was passed by value, so a stop still takes this branch after its port's byte was
    // zeroed above, and the other ports' patterns are sent unchanged.
    std::memcpy(payload, block->pattern_mask, 4);
    store_shared<UCHAR>(&block->pattern_mode, 1);
  } else {
    mask_bytes(block->enable_mask, payload);
  }
  return send_mask_command(ctx, request, CMD_LINE_ENABLE, payload, port, true);
}

NTSTATUS line_configuration(daq_device_t* ctx, WDFREQUEST request, unsigned line, ULONG op, UCHAR trigger) {
  SharedDeviceBlock* block = ctx->shared;
  const unsigned port = line / 8;
  // Trigger 3 keeps this bit and skips the polarity command. Another trigger clears it again, and
  // one other than 1 also sets the line's polarity bit.
  block->both_edges_mask |= 1u << line;
  if (trigger != 3) {
    block->both_edges_mask &= ~(1u << line);
    if (trigger != 1) block->polarity_mask |= 1u << line;
    UCHAR bytes[4];
    mask_bytes(block->polarity_mask, bytes);
    // Its status is not the start's: the enable command's below is.
    send_mask_command(ctx, request, CMD_LINE_POLARITY, bytes, port, true);
  }
  send_both_edges(ctx, request, port);
  NTSTATUS status = port_interrupt_configuration(ctx, request, line, port, op, 0);
  // On a stop the endpoint reset's result replaces the status of the enable command.
  if (op == EVENT_CONTROL_STOP) return endpoint_reset(ctx, request, EP_INTERRUPT_IN);
  return status;
}

NTSTATUS port_event_configuration(daq_device_t* ctx, WDFREQUEST request, unsigned port, ULONG op) {
  // Port events use enable bit 0. The pattern byte is read here, before a stop clears it.
  NTSTATUS status = port_interrupt_configuration(ctx, request, 0, port, op, ctx->shared->pattern_mask[port]);
  if (op == EVENT_CONTROL_STOP) return endpoint_reset(ctx, request, EP_INTERRUPT_IN);
  // A start whose endpoint or reader could not be set up reports that failure.
  if (!NT_SUCCESS(status)) return status;
  return send_both_edges(ctx, request, port);
}

// Runs before the module is told to start, so the first packet of the new run finds the latch
// clear and can signal.
void rearm_event(daq_device_t* ctx, unsigned index, const EventControl& control) {
  exchange_latch(*ctx->shared, index, 0);
  lock_device(ctx);
  for_each_file(ctx, [&](daq_file_ctx_t* file) {
    if (file->events[index]) KeResetEvent(file->events[index]);
  });
  unlock_device(ctx);
  // Index 0 has no record to prepare. For the others, event_control has already held `first_port`
  // below MAX_PORTS and `count` to at most MAX_PORTS.
  if (index >= 1) {
    EventRecord& record = event_record(*ctx->shared, index);
    record.first_port = static_cast<UCHAR>(control.first_port);
    record.count = static_cast<UCHAR>(control.count);
  }
}

// The bytes of an interrupt packet that arrived; a short read leaves the rest unknown.
struct InterruptBytes {
  const UCHAR* bytes;
  std::size_t length;
  bool has(std::size_t offset) const { return offset < length; }
};

// Status bytes start at offset 2 and port data at 16, so a 17-byte packet carries data for port 0
// alone.
constexpr std::size_t kLineStatusOffset = 2;
constexpr std::size_t kPortDataOffset = 16;

// A port byte the packet did not carry is not captured: the record keeps its last one.
void capture_and_latch(daq_device_t* ctx, unsigned index, const InterruptBytes& packet, unsigned ports) {
  SharedDeviceBlock* block = ctx->shared;
  EventRecord& record = event_record(*block, index);
  // Inversion is applied on capture: a raw 0xF0 with inversion 0xFF is stored as 0x0F. The data is
  // stored before the latch is set and the event signalled, so a woken waiter finds it in place.
  for (unsigned j = 0; j < ports && packet.has(kPortDataOffset + j); ++j)
    record.data[j] = packet.bytes[kPortDataOffset + j] ^ block->input_inversion[j];
  if (exchange_latch(*block, index, 1) == 0) signal_event_index(ctx, index);
}

// A line whose status byte did not arrive raised nothing.
ULONG raised_lines(const InterruptBytes& packet) {
  ULONG raised = 0;
  for (unsigned k = 0; k < 4 && packet.has(kLineStatusOffset + k); ++k)
    raised |= ULONG{packet.bytes[kLineStatusOffset + k]} << (8 * k);
  return raised;
}

}  // namespace

// Moves the references to the caller and leaves the slots null, so the same reference cannot be
// released twice.
void take_all_events(daq_file_ctx_t* file, PKEVENT taken[EVENT_INDEX_COUNT]) {
  for (unsigned i = 0; i < EVENT_INDEX_COUNT; ++i) {
    taken[i] = file->events[i];
    file->events[i] = nullptr;
  }
}

void dereference_events(PKEVENT taken[EVENT_INDEX_COUNT]) {
  for (unsigned i = 0; i < EVENT_INDEX_COUNT; ++i)
    if (taken[i]) ObDereferenceObject(taken[i]);
}

// Entries take effect one by one: when one fails, those before it stay registered.
NTSTATUS register_events(daq_device_t* ctx, daq_file_ctx_t* file, WDFREQUEST request, const EventRegistration* entries,
                         std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    auto index = event_id_to_index(entries[k].event_id);
    if (!index) return ZEL_E_UNKNOWN_EVENT;
    PVOID object = nullptr;
    // The requestor mode makes the kernel check a user caller's handle against that caller's
    // rights. The reference gained here passes to the slot.
    NTSTATUS status =
        ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(entries[k].handle)), SYNCHRONIZE,
                                  *ExEventObjectType, WdfRequestGetRequestorMode(request), &object, nullptr);
    // A handle that cannot be referenced still empties its slot, and the previous object is
    // released before the error is returned.
    PKEVENT old = swap_registration(ctx, file, *index, NT_SUCCESS(status) ? static_cast<PKEVENT>(object) : nullptr);
    if (old) ObDereferenceObject(old);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS unregister_events(daq_device_t* ctx, daq_file_ctx_t* file, const EventRegistration* entries,
                           std::size_t count) {
  PKEVENT taken[EVENT_INDEX_COUNT] = {};
  lock_device(ctx);
  if (count == 0) {
    take_all_events(file, taken);
  } else {
    for (std::size_t k = 0; k < count; ++k) {
      auto index = event_id_to_index(entries[k].event_id);
      // Unknown ids are skipped here, whereas register_events fails on them.
      if (!index) continue;
      // An id given twice must not release its object twice.
      if (file->events[*index]) taken[*index] = file->events[*index];
      file->events[*index] = nullptr;
    }
  }
  unlock_device(ctx);
  dereference_events(taken);
  return STATUS_SUCCESS;
}

// Slots are emptied under this same lock before their references are dropped, so an event found
// during the walk is still alive.
void signal_event_index(daq_device_t* ctx, unsigned index) {
  lock_device(ctx);
  for_each_file(ctx, [&](daq_file_ctx_t* file) {
    if (file->events[index]) KeSetEvent(file->events[index], 0, FALSE);
  });
  unlock_device(ctx);
}

NTSTATUS signal_event(daq_device_t* ctx, ULONG event_id) {
  auto index = event_id_to_index(event_id);
  if (!index) return ZEL_E_UNKNOWN_EVENT;
  signal_event_index(ctx, *index);
  return STATUS_SUCCESS;
}

NTSTATUS event_control(daq_device_t* ctx, WDFREQUEST request, const EventControl& control) {
  if (control.first_port >= MAX_PORTS || control.count > MAX_PORTS) return ZEL_E_OUT_OF_RANGE;
  auto index = event_id_to_index(control.event_id);
  if (!index) return ZEL_E_VALUE_NOT_ALLOWED;
  // The port range and the id have been checked by now, so a rejected request leaves the latch and
  // the events as they were.
  if (control.operation == EVENT_CONTROL_START) rearm_event(ctx, *index, control);
  if (is_line_event(control.event_id)) {
    const unsigned line = control.event_id - EVENT_ID_FIRST_LINE;
    return line_configuration(ctx, request, line, control.operation, ctx->shared->trigger[line]);
  }
  if (is_port_event(control.event_id))
    return port_event_configuration(ctx, request, control.event_id - EVENT_ID_FIRST_PORT, control.operation);
  return ZEL_E_VALUE_NOT_ALLOWED;
}

void stop_interrupt_reader(daq_device_t* ctx) {
  // There may be no pipe to stop. Reads already sent are cancelled rather than waited for.
  if (ctx->interrupt_pipe)
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(ctx->interrupt_pipe), WdfIoTargetCancelSentIo);
}

void zel_interrupt_completion(WDFUSBPIPE, WDFMEMORY buffer, std::size_t transferred, void* context) {
  auto* ctx = static_cast<daq_device_t*>(context);
  // An empty read carries no event at all.
  if (transferred == 0) return;
  const InterruptBytes packet{static_cast<const UCHAR*>(WdfMemoryGetBuffer(buffer, nullptr)),
                              transferred < INTERRUPT_PACKET_SIZE ? transferred : INTERRUPT_PACKET_SIZE};
  SharedDeviceBlock* block = ctx->shared;
  if (load_shared(&block->pattern_mode)) {
    // Pattern mode ignores the line status bytes: each port with a nonzero pattern mask is
    // captured and latched for every packet.
    for (unsigned q = 0; q < ctx->port_counts[PORT_PATTERN]; ++q)
      if (load_shared(&block->pattern_mask[q]) != 0) capture_and_latch(ctx, port_event_index(q), packet, ctx->port_counts[PORT_PATTERN]);
    return;
  }
  const ULONG enabled = load_shared(enable_mask_word(block));
  const ULONG raised = raised_lines(packet);
  for (unsigned line = 0; line < 8u * ctx->port_counts[PORT_INTERRUPT]; ++line)
    if ((enabled & raised) & (1u << line))
      capture_and_latch(ctx, line_event_index(line), packet, ctx->port_counts[PORT_INPUT]);
}
