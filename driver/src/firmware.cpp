/*
 * Carries firmware steps, the user data block and the vendor record between a request and the
 * module. Bulk packets share one layout, a 16-byte header of command, address, length and sum
 * followed by data, and replies come back on a second pipe. A firmware update spans several
 * requests, so its running sum lives in the shared block between them. The vendor record travels
 * by control transfers instead.
 */
#include "firmware.h"

#include <algorithm>
#include <cstring>

#include "transport.h"

namespace {
constexpr std::size_t kDataOffset = 16;
constexpr ULONG kFirmwareStepLength = 256;
constexpr ULONG kUserBlockEraseLength = 64;
constexpr ULONG kUserBlockStallMicroseconds = 500000;

void fill_header(UCHAR* packet, ULONG command, ULONG address, ULONG length, ULONG sum) {
  put_u32(packet, command);
  put_u32(packet + 4, address);
  put_u32(packet + 8, length);
  put_u32(packet + 12, sum);
}

NTSTATUS send_bulk(daq_device_t* ctx, WDFREQUEST request, const TransferBuffer& packet) {
  return send_urb(ctx->usb_device, ctx->interface1_pipes[6], BULK_PACKET_SIZE, request, packet.memory(),
                  Direction::Out);
}

NTSTATUS receive_bulk(daq_device_t* ctx, WDFREQUEST request, const TransferBuffer& reply) {
  return send_urb(ctx->usb_device, ctx->interface1_pipes[7], BULK_PACKET_SIZE, request, reply.memory(), Direction::In);
}

// Adds the bytes as unsigned values, so 0xFF and 0x01 give 256; the total wraps at 32 bits.
ULONG byte_sum(const UCHAR* data, std::size_t length) {
  ULONG sum = 0;
  for (std::size_t i = 0; i < length; ++i) sum += data[i];
  return sum;
}
}  // namespace

NTSTATUS firmware_transfer(daq_device_t* ctx, WDFREQUEST request, const FwTransferRecord& record) {
  TransferBuffer packet(ctx, BULK_PACKET_SIZE);
  if (!NT_SUCCESS(packet.status())) return packet.status();
  // Both buffers are created up front, so running out of memory leaves the running sum untouched.
  TransferBuffer reply(ctx, BULK_PACKET_SIZE);
  if (!NT_SUCCESS(reply.status())) return reply.status();

  SharedDeviceBlock* block = ctx->shared;
  // An erase restarts the sum and each program step adds its data before the header is filled:
  // steps summing to 100 and then 50 carry 100 and 150.
  if (record.command == BULK_CMD_ERASE) block->firmware_sum = 0;
  if (record.command == BULK_CMD_PROGRAM) {
    std::memcpy(packet.bytes() + kDataOffset, record.data, sizeof record.data);
    block->firmware_sum += byte_sum(record.data, sizeof record.data);
  }
  fill_header(packet.bytes(), record.command, record.address, kFirmwareStepLength, block->firmware_sum);

  NTSTATUS status = send_bulk(ctx, request, packet);
  // Only the finish command waits for a reply; other steps end once the packet is sent.
  if (record.command != BULK_CMD_FINISH) return status;
  if (NT_SUCCESS(status)) status = receive_bulk(ctx, request, reply);
  // A reply that never came holds zeros, so it is not a confirmation either.
  return (reply.bytes()[0] & 0x80) ? status : STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS write_user_block(daq_device_t* ctx, WDFREQUEST request, const UCHAR* input, std::size_t length) {
  TransferBuffer packet(ctx, BULK_PACKET_SIZE);
  if (!NT_SUCCESS(packet.status())) return packet.status();
  SharedDeviceBlock* block = ctx->shared;
  fill_header(packet.bytes(), BULK_CMD_ERASE, USER_BLOCK_ADDRESS, kUserBlockEraseLength, 0);
  block->user_block_sum = 0;
  NTSTATUS status = send_bulk(ctx, request, packet);
  if (!NT_SUCCESS(status)) return status;

  // The module needs this long to erase the block before it takes the data.
  KeStallExecutionProcessor(kUserBlockStallMicroseconds);

  // Only the command and length words change; the address and the zero sum stay from the erase
  // header.
  put_u32(packet.bytes(), BULK_CMD_PROGRAM);
  put_u32(packet.bytes() + 8, USER_BLOCK_SIZE);
  // `length` is not checked here, so the caller must keep it within the room behind the header.
  std::memcpy(packet.bytes() + kDataOffset, input, length);
  block->user_block_sum = byte_sum(input, length);
  return send_bulk(ctx, request, packet);
}

NTSTATUS read_user_block(daq_device_t* ctx, WDFREQUEST request, ULONG tag, UCHAR* output, std::size_t output_length,
                         std::size_t* copied) {
  *copied = 0;
  TransferBuffer packet(ctx, BULK_PACKET_SIZE);
  if (!NT_SUCCESS(packet.status())) return packet.status();
  TransferBuffer reply(ctx, BULK_PACKET_SIZE);
  if (!NT_SUCCESS(reply.status())) return reply.status();
  fill_header(packet.bytes(), BULK_CMD_FINISH, USER_BLOCK_ADDRESS, USER_BLOCK_SIZE, 0);
  NTSTATUS status = send_bulk(ctx, request, packet);
  if (NT_SUCCESS(status)) status = receive_bulk(ctx, request, reply);
  if (!NT_SUCCESS(status)) return status;
  // The reply's data starts with a 4-byte tag. On a mismatch nothing is copied and the count stays
  // zero.
  if (get_u32(reply.bytes() + kDataOffset) != tag) return ZEL_E_TAG_MISMATCH;
  *copied = std::min<std::size_t>(output_length, USER_BLOCK_DATA_BYTES);
  // The data proper begins at offset 20, behind the 16-byte header and the tag, and a shorter
  // output receives only what it can hold.
  std::memcpy(output, reply.bytes() + kDataOffset + 4, *copied);
  return STATUS_SUCCESS;
}

// Reads the whole record, replaces its first four bytes and writes it all back, so the remaining
// bytes keep the module's values. The synchronous transfers need PASSIVE_LEVEL.
NTSTATUS patch_vendor_record(daq_device_t* ctx, USHORT first_word, USHORT second_word) {
  UCHAR record[VENDOR_RECORD_SIZE] = {};
  WDF_USB_CONTROL_SETUP_PACKET setup;
  WDF_MEMORY_DESCRIPTOR memory;
  WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, record, sizeof record);
  WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(&setup, BmRequestDeviceToHost, BmRequestToDevice, VENDOR_REQUEST_RECORD,
                                          VENDOR_RECORD_READ, 0);
  ULONG received = 0;
  NTSTATUS status =
      WdfUsbTargetDeviceSendControlTransferSynchronously(ctx->usb_device, nullptr, nullptr, &setup, &memory, &received);
  if (!NT_SUCCESS(status)) return status;
  // Writing back bytes the module never sent would overwrite its record with zeros.
  if (received < sizeof record) return ZEL_E_TRANSFER;
  put_u16(record, first_word);
  put_u16(record + 2, second_word);
  WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(&setup, BmRequestHostToDevice, BmRequestToDevice, VENDOR_REQUEST_RECORD,
                                          VENDOR_RECORD_WRITE, 0);
  return WdfUsbTargetDeviceSendControlTransferSynchronously(ctx->usb_device, nullptr, nullptr, &setup, &memory, nullptr);
}
