// Moving packets over the module's pipes: the transfer routine, the 32-byte
// command exchange and the endpoint-management messages.
#pragma once
#include <cstdint>

#include "bytes.h"
#include "common/usb_protocol.h"
#include "device.h"

enum class Direction { Out, In };

NTSTATUS send_urb(WDFUSBDEVICE usb_device, WDFUSBPIPE pipe, USHORT length, WDFREQUEST request, WDFMEMORY memory,
                  Direction direction);

// A transfer buffer of the driver's: zero-filled, parented to the USB target,
// deleted when the holder goes out of scope.
class TransferBuffer {
 public:
  TransferBuffer(daq_device_t* ctx, std::size_t size);
  ~TransferBuffer();
  TransferBuffer(const TransferBuffer&) = delete;
  TransferBuffer& operator=(const TransferBuffer&) = delete;

  NTSTATUS status() const { return status_; }
  WDFMEMORY memory() const { return memory_; }
  UCHAR* bytes() const { return bytes_; }

 private:
  WDFMEMORY memory_ = nullptr;
  UCHAR* bytes_ = nullptr;
  NTSTATUS status_;
};

struct CommandPacket {
  UCHAR bytes[COMMAND_PACKET_SIZE];
};
CommandPacket make_command(UCHAR code, UCHAR direction, USHORT length, USHORT command_class);
bool reply_is_valid(const CommandPacket& reply);

// Sends `command` and, for a direction-1 command, reads the reply into `reply`.
// The reply holds zeros after a failed exchange. A buffer that cannot be created
// gives the framework's status; `buffers` (when given) gets the buffers' own
// status, for callers whose result depends on the buffers and not the transfer.
NTSTATUS exchange_command(daq_device_t* ctx, WDFREQUEST request, const CommandPacket& command, CommandPacket* reply,
                          NTSTATUS* buffers = nullptr);

NTSTATUS management_message(daq_device_t* ctx, WDFREQUEST request, UCHAR endpoint, UCHAR operation, ULONG value);
NTSTATUS endpoint_configure(daq_device_t* ctx, WDFREQUEST request, UCHAR endpoint, ULONG size);
NTSTATUS endpoint_reset(daq_device_t* ctx, WDFREQUEST request, UCHAR endpoint);

// Command 0x17: refreshes the identification value and firmware version in the block.
NTSTATUS query_device_information(daq_device_t* ctx, WDFREQUEST request);
