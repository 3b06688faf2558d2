/*
 * Calls from the device library are written into one process-wide recorder and answered from the
 * values a test has put there. An open hands out the recorder's own block and a fixed handle,
 * which later requests must present. Tests then inspect the recorded calls.
 */
#include "recorder.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "zeldaqutil/zeldaqutil.h"

namespace recorder {

namespace {
std::unique_ptr<Recorder> the_recorder = std::make_unique<Recorder>();
}

Recorder& current() { return *the_recorder; }
// References from current() and block pointers from an earlier open dangle after this, so reset
// before creating a device.
void reset() { the_recorder = std::make_unique<Recorder>(); }

std::vector<Request> sent(DWORD code) {
  std::vector<Request> found;
  std::copy_if(current().requests.begin(), current().requests.end(), std::back_inserter(found),
               [code](const Request& r) { return r.code == code; });
  return found;
}

}  // namespace recorder

using recorder::current;

// The attempt is recorded before the size check, so refused opens are visible too.
DWORD DeviceOpenKernDevice(DWORD deviceNumber, DWORD accessMode, DWORD blockSize, HANDLE* handle, PVOID* block) {
  current().opens.emplace_back(deviceNumber, accessMode);
  if (blockSize != sizeof(SharedDeviceBlock)) return 0xE000000E;
  // A failed open leaves junk behind: the library must not take it for a handle.
  *handle = recorder::DRIVER_HANDLE;
  *block = &current().block;
  return current().open_status;
}

DWORD DeviceCloseKernDevice(DWORD blockSize, HANDLE handle, PVOID block) {
  current().closes.push_back({blockSize, handle, block});
  return 0;
}

// A wrong handle or a non-null `reserved` is refused unrecorded. Other requests are recorded
// before the scripted answer runs, and its output is cut to the caller's length: a 124-byte reply
// to a ten-byte request copies ten.
DWORD DeviceIoctlWrapper(HANDLE handle, DWORD ioControlCode, const void* input, DWORD inputLength, void* output,
                         DWORD outputLength, void* reserved) {
  if (handle != recorder::DRIVER_HANDLE || reserved) return 0xC0000008;
  const auto* in = static_cast<const std::uint8_t*>(input);
  recorder::Request request{ioControlCode, {in, in + (input ? inputLength : 0)}, output != nullptr, outputLength};
  current().requests.push_back(request);
  if (!current().answer) return 0;
  const recorder::Answer answer = current().answer(request);
  if (answer.status == 0 && output)
    std::memcpy(output, answer.output.data(), std::min<std::size_t>(answer.output.size(), outputLength));
  return answer.status;
}

DWORD DeviceGetDescription(DWORD deviceNumber, DWORD* count, void*) {
  current().lookups.push_back({deviceNumber, 0, 2});
  if (count) *count = 0;
  return current().lookup_status;
}

// The byte count is kept in the `kind` field, where a read leaves 0.
DWORD DeviceSetDescription(DWORD deviceNumber, DWORD count, const void*) {
  current().lookups.push_back({deviceNumber, count, 2});
  return current().lookup_status;
}

DWORD PropReadValueDB(DWORD productId, DWORD moduleKind, DWORD propertyId, DWORD*, void*) {
  current().lookups.push_back({productId, moduleKind, propertyId});
  return current().lookup_status;
}
