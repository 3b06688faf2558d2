// What tests and the host may ask of the kernel layer beyond the framework
// itself: counts of live resources, and faults to inject into allocations.
#pragma once
#include "kernel/ntddk.h"

struct KernelCounters {
  long pool_allocations;  // live pool blocks
  long memory_objects;    // live framework memory objects
  long framework_objects; // every live framework object
  long running_readers;   // continuous readers started and not yet stopped
};
KernelCounters kernel_counters();

// The next `count` pool allocations with this tag fail (tag 0: any tag); a
// nonzero tag also fails framework memory created with it.
void fail_pool_allocations(ULONG tag, int count);
// The next `count` framework object creations (memory, requests, work items) fail
// with `status`.
void fail_memory_creates(int count, NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES);
// The next `count` synchronous URB sends fail with `status` before reaching the device,
// leaving the block's USB status at success.
void fail_urb_sends(NTSTATUS status, int count);
// The bound on a synchronous USB send made without a timeout option (default 5 s).
void set_default_send_bound_ms(int milliseconds);
// Synchronous USB sends wait at most this long, whatever bound they were given
// (0, the default: as given). For fuzzing, where a simulated module answers at
// once or not at all, so that the wait for a silent one costs only time.
void cap_send_bounds_ms(int milliseconds);
// Stalls last at most this long (0, the default: as long as asked). For fuzzing,
// where a mandated stall costs only time.
void cap_stalls(ULONG microseconds);
// Every stall asked for so far, in microseconds, before any cap.
ULONGLONG stalled_microseconds();
// Clears every injected fault.
void clear_kernel_faults();
