#include "dio.h"

#include <cstring>

#include "transport.h"

namespace {
CommandPacket port_command(UCHAR code, UCHAR direction, USHORT length, ULONG first, ULONG count) {
  CommandPacket packet = make_command(code, direction, length, CMD_CLASS_PORT);
  packet.bytes[8] = static_cast<UCHAR>(first);
  packet.bytes[9] = static_cast<UCHAR>(count);
  return packet;
}

CommandPacket settings_command(UCHAR code, UCHAR direction, USHORT length) {
  return make_command(code, direction, length, CMD_CLASS_DEVICE);
}

// Settings writes report success whatever became of the transfer; only a buffer
// that cannot be created is an error, told by the buffers' own status (a transfer
// can fail with the same code as a buffer).
NTSTATUS send_settings(daq_device_t* ctx, WDFREQUEST request, const CommandPacket& command) {
  NTSTATUS buffers;
  exchange_command(ctx, request, command, nullptr, &buffers);
  return NT_SUCCESS(buffers) ? STATUS_SUCCESS : ZEL_E_NO_RESOURCES;
}

NTSTATUS read_settings(daq_device_t* ctx, WDFREQUEST request, UCHAR code, PortSettingsRecord* record,
                       std::uint32_t* parameter) {
  CommandPacket reply;
  NTSTATUS buffers;
  NTSTATUS status = exchange_command(ctx, request, settings_command(code, CMD_DIRECTION_ASK, 31), &reply, &buffers);
  if (!NT_SUCCESS(buffers)) return ZEL_E_NO_RESOURCES;
  if (!NT_SUCCESS(status) || !reply_is_valid(reply)) return ZEL_E_TRANSFER;
  std::memcpy(record->block, reply.bytes + 12, sizeof record->block);
  *parameter = reply.bytes[30];
  return STATUS_SUCCESS;
}

struct LineTable {
  ULONG kind;
  ULONG limit;
  std::size_t offset;
};
constexpr LineTable kLineTables[] = {
    {LINE_CONFIG_TRIGGER, 8 * MAX_PORTS, offsetof(SharedDeviceBlock, trigger)},
    {LINE_CONFIG_PATTERN_MASK, MAX_PORTS, offsetof(SharedDeviceBlock, pattern_mask)},
    {LINE_CONFIG_PORT_BYTES_6, MAX_PORTS, offsetof(SharedDeviceBlock, line_config6)},
    {LINE_CONFIG_PORT_BYTES_7, MAX_PORTS, offsetof(SharedDeviceBlock, line_config7)},
};
}  // namespace

// After a failed exchange the reply holds zeros and the output gets the inversion
// mask; the caller sees the exchange's status, so the bytes are never taken as input.
NTSTATUS read_input(daq_device_t* ctx, WDFREQUEST request, ULONG first, ULONG count, UCHAR* output) {
  CommandPacket reply;
  NTSTATUS status = exchange_command(ctx, request, port_command(CMD_READ_INPUT, CMD_DIRECTION_ASK, 10, first, count),
                                     &reply);
  for (ULONG k = 0; k < count; ++k) output[k] = reply.bytes[8 + first + k] ^ ctx->shared->input_inversion[first + k];
  return status;
}

NTSTATUS write_output(daq_device_t* ctx, WDFREQUEST request, ULONG first, ULONG count, const UCHAR* data) {
  CommandPacket command =
      port_command(CMD_WRITE_OUTPUT, CMD_DIRECTION_SEND, static_cast<USHORT>(10 + count), first, count);
  // The output state is stored before the transfer, whatever its outcome: the bit
  // write builds on it, and callers read back what they asked for.
  for (ULONG k = 0; k < count; ++k) {
    command.bytes[10 + first + k] = data[k];
    ctx->shared->output_state[first + k] = data[k];
  }
  return exchange_command(ctx, request, command, nullptr);
}

NTSTATUS write_output_bit(daq_device_t* ctx, WDFREQUEST request, ULONG port, ULONG bit, ULONG value) {
  const UCHAR current = ctx->shared->output_state[port];
  const UCHAR next = static_cast<UCHAR>((current & ~(1u << bit)) | ((value & 1u) << bit));
  return write_output(ctx, request, port, 1, &next);
}

NTSTATUS read_output(daq_device_t* ctx, WDFREQUEST request, ULONG first, ULONG count, UCHAR* output) {
  CommandPacket reply;
  NTSTATUS status = exchange_command(ctx, request, port_command(CMD_READ_OUTPUT, CMD_DIRECTION_ASK, 10, first, count),
                                     &reply);
  if (!NT_SUCCESS(status) || !reply_is_valid(reply)) return ZEL_E_TRANSFER;
  for (ULONG k = 0; k < count; ++k) output[k] = reply.bytes[8 + first + k];
  return status;
}

// Only the kinds that carry a block need the whole record; the action and an
// unknown kind need no more than the kind itself, so an unknown one is told so.
std::size_t port_settings_size(ULONG kind) {
  switch (kind) {
    case SETTINGS_WRITE_BLOCK1:
    case SETTINGS_WRITE_BLOCK2:
    case SETTINGS_READ_BLOCK2:
    case SETTINGS_READ_BLOCK1:
      return sizeof(PortSettingsRecord);
    default:
      return sizeof(ULONG);
  }
}

NTSTATUS port_settings(daq_device_t* ctx, WDFREQUEST request, PortSettingsRecord* record) {
  switch (record->kind) {
    case SETTINGS_WRITE_BLOCK1: {
      CommandPacket command = settings_command(CMD_WRITE_SETTINGS1, CMD_DIRECTION_SEND, 31);
      std::memcpy(command.bytes + 12, record->block, sizeof record->block);
      command.bytes[30] = static_cast<UCHAR>(record->parameter_a);
      return send_settings(ctx, request, command);
    }
    case SETTINGS_WRITE_BLOCK2: {
      CommandPacket command = settings_command(CMD_WRITE_SETTINGS2, CMD_DIRECTION_SEND, 30);
      std::memcpy(command.bytes + 12, record->block, sizeof record->block);
      return send_settings(ctx, request, command);
    }
    case SETTINGS_READ_BLOCK2:
      return read_settings(ctx, request, CMD_READ_SETTINGS2, record, &record->parameter_b);
    case SETTINGS_ACTION:
      return send_settings(ctx, request, settings_command(CMD_SETTINGS_ACTION, CMD_DIRECTION_SEND, 8));
    case SETTINGS_READ_BLOCK1:
      return read_settings(ctx, request, CMD_READ_SETTINGS1, record, &record->parameter_a);
    default:
      return ZEL_E_UNKNOWN_KIND;
  }
}

NTSTATUS set_port_config(daq_device_t* ctx, const ArrayWriteHeader& header, const UCHAR* data) {
  switch (header.kind) {
    case PORT_CONFIG_BYTES:
      if (!range_within(header.first, header.count, MAX_PORTS)) return ZEL_E_OUT_OF_RANGE;
      std::memcpy(ctx->shared->port_config + header.first, data, header.count);
      return STATUS_SUCCESS;
    case PORT_CONFIG_ACCEPTED_2:
    case PORT_CONFIG_ACCEPTED_3:
      return STATUS_SUCCESS;
    default:
      return ZEL_E_UNKNOWN_KIND;
  }
}

NTSTATUS set_line_config(daq_device_t* ctx, const ArrayWriteHeader& header, const UCHAR* data) {
  for (const LineTable& table : kLineTables) {
    if (table.kind != header.kind) continue;
    if (!range_within(header.first, header.count, table.limit)) return ZEL_E_OUT_OF_RANGE;
    // Byte by byte and atomically: the interrupt completion may be reading the pattern masks.
    UCHAR* field = reinterpret_cast<UCHAR*>(ctx->shared) + table.offset + header.first;
    for (ULONG k = 0; k < header.count; ++k) store_shared(field + k, data[k]);
    return STATUS_SUCCESS;
  }
  return ZEL_E_UNKNOWN_KIND;
}
