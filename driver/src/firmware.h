// The bulk channel: firmware steps, the user data block, and the vendor record.
#pragma once
#include "device.h"

NTSTATUS firmware_transfer(daq_device_t* ctx, WDFREQUEST request, const FwTransferRecord& record);
NTSTATUS write_user_block(daq_device_t* ctx, WDFREQUEST request, const UCHAR* input, std::size_t length);
// On success *copied is the number of data bytes placed in `output`.
NTSTATUS read_user_block(daq_device_t* ctx, WDFREQUEST request, ULONG tag, UCHAR* output, std::size_t output_length,
                         std::size_t* copied);
NTSTATUS patch_vendor_record(daq_device_t* ctx, USHORT first_word, USHORT second_word);
