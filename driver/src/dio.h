// Digital input and output, port and line tables, and the settings blocks.
#pragma once
#include "device.h"

NTSTATUS read_input(daq_device_t* ctx, WDFREQUEST request, ULONG first, ULONG count, UCHAR* output);
NTSTATUS write_output(daq_device_t* ctx, WDFREQUEST request, ULONG first, ULONG count, const UCHAR* data);
NTSTATUS write_output_bit(daq_device_t* ctx, WDFREQUEST request, ULONG port, ULONG bit, ULONG value);
NTSTATUS read_output(daq_device_t* ctx, WDFREQUEST request, ULONG first, ULONG count, UCHAR* output);
NTSTATUS port_settings(daq_device_t* ctx, WDFREQUEST request, PortSettingsRecord* record);
NTSTATUS set_port_config(daq_device_t* ctx, const ArrayWriteHeader& header, const UCHAR* data);
NTSTATUS set_line_config(daq_device_t* ctx, const ArrayWriteHeader& header, const UCHAR* data);
// The byte count a settings record of this kind needs.
std::size_t port_settings_size(ULONG kind);
