// Event registration, signalling, event start/stop and interrupt decoding.
#pragma once
#include "device.h"

// Both run under the device's object lock; the caller dereferences afterwards.
void take_all_events(daq_file_ctx_t* file, PKEVENT taken[EVENT_INDEX_COUNT]);
void dereference_events(PKEVENT taken[EVENT_INDEX_COUNT]);

NTSTATUS register_events(daq_device_t* ctx, daq_file_ctx_t* file, WDFREQUEST request, const EventRegistration* entries,
                         std::size_t count);
NTSTATUS unregister_events(daq_device_t* ctx, daq_file_ctx_t* file, const EventRegistration* entries,
                           std::size_t count);
NTSTATUS signal_event(daq_device_t* ctx, ULONG event_id);
void signal_event_index(daq_device_t* ctx, unsigned index);
NTSTATUS event_control(daq_device_t* ctx, WDFREQUEST request, const EventControl& control);
