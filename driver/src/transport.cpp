/*
 * Sends USB transfers to the module and builds the command exchange and the endpoint messages on
 * top of them. A message is laid out in a TransferBuffer and handed to send_urb, which bounds the
 * transfer at 30 ms and tries to recover the pipe when the URB carries an error. exchange_command
 * pairs an out transfer with an in transfer and takes no lock, so concurrent exchanges can receive
 * each other's replies. The caller's WDFREQUEST is reused for one synchronous send after another.
 */
#include "transport.h"

#include <cstring>
#include <optional>

namespace {
// Relative, in 100 ns units: 30 ms.
constexpr LONGLONG kTransferTimeout = -300000;

void fill_transfer(URB* urb, WDFUSBPIPE pipe, USHORT length, WDFMEMORY memory, Direction direction) {
  RtlZeroMemory(urb, sizeof(URB));
  auto& transfer = urb->UrbBulkOrInterruptTransfer;
  transfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  transfer.Hdr.Length = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
  transfer.PipeHandle = WdfUsbTargetPipeWdmGetPipeHandle(pipe);
  transfer.TransferFlags =
      direction == Direction::In ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_TRANSFER_DIRECTION_OUT;
  transfer.TransferBufferLength = length;
  transfer.TransferBuffer = WdfMemoryGetBuffer(memory, nullptr);
}
}  // namespace

NTSTATUS send_urb(WDFUSBDEVICE usb_device, WDFUSBPIPE pipe, USHORT length, WDFREQUEST request, WDFMEMORY memory,
                  Direction direction) {
  auto* urb = static_cast<URB*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(URB), ZEL_URB_TAG));
  if (!urb) return ZEL_E_NO_RESOURCES;
  fill_transfer(urb, pipe, length, memory, direction);

  WDF_REQUEST_SEND_OPTIONS options;
  WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_TIMEOUT | WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE);
  WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, kTransferTimeout);
  NTSTATUS status = WdfUsbTargetDeviceSendUrbSynchronously(usb_device, request, &options, urb);
  // Copied out here because the URB is freed before the value is tested.
  const USBD_STATUS usbd = urb->UrbHeader.Status;
  ExFreePoolWithTag(urb, ZEL_URB_TAG);
  // fill_transfer zeroed the URB, so its status still reads as success when the send failed before
  // USB filled it in. Returning `status` keeps that failure visible to the caller.
  if (USBD_SUCCESS(usbd)) return status;

  // A module that is gone gets its own code and no recovery. Otherwise outstanding transfers are
  // aborted before the reset clears the halt; a pipe left halted would fail the next request too.
  NTSTATUS connected = WdfUsbTargetDeviceIsConnectedSynchronous(usb_device);
  if (connected == STATUS_DEVICE_NOT_CONNECTED || connected == STATUS_DEVICE_DOES_NOT_EXIST) return ZEL_E_NOT_CONNECTED;
  WdfUsbTargetPipeAbortSynchronously(pipe, request, WDF_NO_SEND_OPTIONS);
  WdfUsbTargetPipeResetSynchronously(pipe, request, WDF_NO_SEND_OPTIONS);
  return ZEL_E_TRANSFER;
}

TransferBuffer::TransferBuffer(daq_device_t* ctx, std::size_t size) {
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.ParentObject = ctx->usb_device;
  PVOID buffer = nullptr;
  status_ = WdfMemoryCreate(&attributes, NonPagedPool, ZEL_TRANSFER_TAG, size, &memory_, &buffer);
  // bytes_ stays null on this path, so callers check status() before they touch the buffer.
  if (!NT_SUCCESS(status_)) return;
  bytes_ = static_cast<UCHAR*>(buffer);
  RtlZeroMemory(bytes_, size);
}

TransferBuffer::~TransferBuffer() {
  if (memory_) WdfObjectDelete(memory_);
}

// The u16 fields are little-endian: class 0x0300 puts 0x03 in byte 5. Bytes from 6 on stay zero
// for the caller to fill in.
CommandPacket make_command(UCHAR code, UCHAR direction, USHORT length, USHORT command_class) {
  CommandPacket packet{};
  put_u16(packet.bytes, length);
  packet.bytes[2] = direction;
  packet.bytes[3] = code;
  put_u16(packet.bytes + 4, command_class);
  return packet;
}

bool reply_is_valid(const CommandPacket& reply) {
  return reply.bytes[2] == CMD_DIRECTION_ASK && reply.bytes[6] == CMD_REPLY_MARK && reply.bytes[7] == 0;
}

NTSTATUS exchange_command(daq_device_t* ctx, WDFREQUEST request, const CommandPacket& command, CommandPacket* reply,
                          NTSTATUS* buffers) {
  if (reply) *reply = {};
  NTSTATUS unused;
  NTSTATUS& made = buffers ? *buffers : unused;
  const bool asks = command.bytes[2] == CMD_DIRECTION_ASK;
  // Both buffers are made before anything is sent. If the reply buffer failed after the send, the
  // reply would wait in the pipe and answer the next command.
  TransferBuffer out(ctx, COMMAND_PACKET_SIZE);
  made = out.status();
  if (!NT_SUCCESS(made)) return made;
  std::optional<TransferBuffer> in;
  if (asks) {
    in.emplace(ctx, COMMAND_PACKET_SIZE);
    made = in->status();
    if (!NT_SUCCESS(made)) return made;
  }

  std::memcpy(out.bytes(), command.bytes, COMMAND_PACKET_SIZE);
  NTSTATUS status = send_urb(ctx->usb_device, ctx->interface1_pipes[0], COMMAND_PACKET_SIZE, request, out.memory(),
                             Direction::Out);
  if (asks && NT_SUCCESS(status)) {
    status = send_urb(ctx->usb_device, ctx->interface1_pipes[1], COMMAND_PACKET_SIZE, request, in->memory(),
                      Direction::In);
    if (reply && NT_SUCCESS(status)) std::memcpy(reply->bytes, in->bytes(), COMMAND_PACKET_SIZE);
  }
  return status;
}

// Bytes 0 to 3 hold the sequence number, 4 the endpoint, 5 the operation and 8 to 11 the value.
// The number is taken before the send, so a failed message uses one up.
NTSTATUS management_message(daq_device_t* ctx, WDFREQUEST request, UCHAR endpoint, UCHAR operation, ULONG value) {
  TransferBuffer message(ctx, MANAGEMENT_MESSAGE_SIZE);
  if (!NT_SUCCESS(message.status())) return message.status();
  // Power callbacks and event requests may send messages at the same time.
  put_u32(message.bytes(), __atomic_fetch_add(&ctx->mgmt_sequence, 1u, __ATOMIC_RELAXED));
  message.bytes()[4] = endpoint;
  message.bytes()[5] = operation;
  put_u32(message.bytes() + 8, value);
  return send_urb(ctx->usb_device, ctx->interface0_pipes[0], MANAGEMENT_MESSAGE_SIZE, request, message.memory(),
                  Direction::Out);
}

NTSTATUS endpoint_configure(daq_device_t* ctx, WDFREQUEST request, UCHAR endpoint, ULONG size) {
  NTSTATUS status = management_message(ctx, request, endpoint, MGMT_OP_SELECT, 0);
  if (NT_SUCCESS(status)) status = management_message(ctx, request, endpoint, MGMT_OP_SET_TRANSFER_SIZE, size);
  return status;
}

// Bit 7 of an endpoint address marks the IN direction; an OUT endpoint gets the select message
// alone.
NTSTATUS endpoint_reset(daq_device_t* ctx, WDFREQUEST request, UCHAR endpoint) {
  NTSTATUS status = management_message(ctx, request, endpoint, MGMT_OP_SELECT, 0);
  if (NT_SUCCESS(status) && (endpoint & 0x80)) status = management_message(ctx, request, endpoint, MGMT_OP_RESET_IN, 0);
  return status;
}

NTSTATUS query_device_information(daq_device_t* ctx, WDFREQUEST request) {
  SharedDeviceBlock* block = ctx->shared;
  ULONG* identification = shared_word(block, offsetof(SharedDeviceBlock, identification));
  store_shared(identification, 0u);
  CommandPacket reply;
  NTSTATUS status = exchange_command(ctx, request, make_command(CMD_DEVICE_INFO, CMD_DIRECTION_ASK, 10, CMD_CLASS_DEVICE),
                                     &reply);
  // Stored whatever the status: after a failed exchange the reply is all zeros, which wipes the
  // old values. The firmware version takes reply bytes 12 to 15, the first of which is also stored
  // alone.
  store_shared(identification, ULONG{reply.bytes[8]});
  store_shared(shared_word(block, offsetof(SharedDeviceBlock, info_byte12)), ULONG{reply.bytes[12]});
  store_shared(shared_word(block, offsetof(SharedDeviceBlock, firmware_version)), get_u32(reply.bytes + 12));
  return status;
}
