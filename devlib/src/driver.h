// What every operation of the device object shares: requests to the driver on
// the object's handle, the event handles and latches, and the port counts.
#pragma once
#include <cstdint>

#include "common/events.h"
#include "common/status.h"
#include "zel7200dio/device_object.h"

// What operation 0 of both interfaces answers.
inline constexpr DWORD INTERFACE_VERSION = 2;

// Result codes as the operations return them.
constexpr DWORD code(std::int32_t status) { return static_cast<DWORD>(status); }

// One I/O-control request on the device's handle; the driver's code.
DWORD send(const KernDevice& kern, DWORD ioctl, const void* input, DWORD input_length, void* output = nullptr,
           DWORD output_length = 0);
// Signals the device's change event (2) to every handle that registered it.
// Nobody is told when that fails: the change itself was made.
void announce_change(const KernDevice& kern);

// Hands out the event handle kept in `slot`, creating it (auto-reset, not
// signalled) and registering it with the driver on first request.
DWORD provide_event(const KernDevice& kern, DWORD event_id, HANDLE& slot, HANDLE* handle);
// The latch of an event index, read or atomically cleared.
DWORD read_latch(const KernDevice& kern, unsigned index, ZDaqEventStatus* status);
DWORD clear_latch(const KernDevice& kern, unsigned index);

// A port count of the block. The block is writable by every process that has
// the device open, so a count is never trusted beyond what a module can have.
unsigned port_count(std::uint8_t block_count);
