/*
 * Turns two layers of result, the outcome of reaching the host and the status inside its reply,
 * into a single DWORD, with the transport outcome judged first because reply is read only after
 * Answered.
 */
#include "resolve.h"

#include "common/status.h"
#include "host/control.h"
#include "kernel/ntstatus.h"
#include "win32/machine.h"
#include "zeldaqutil/zeldaqutil.h"

DWORD resolve_number(DWORD number, wire::DeviceRecord& device) {
  wire::ResolveRequest request{static_cast<std::uint32_t>(wire::ResolveBy::Number), number, {}};
  wire::ResolveReply reply{};
  std::string why;
  switch (control::resolve(win32_root(), request, reply, why)) {
    case control::Outcome::Answered: break;
    case control::Outcome::NotRunning: return ZELDAQUTIL_HOST_GONE;
    case control::Outcome::Refused: return static_cast<DWORD>(STATUS_ACCESS_DENIED);
    case control::Outcome::Failed: return static_cast<DWORD>(ZEL_E_REGISTRY);
  }
  if (reply.status == wire::RESOLVE_NOT_CONFIGURED) return static_cast<DWORD>(ZEL_E_NOT_CONNECTED);
  if (reply.status != 0) return static_cast<DWORD>(ZEL_E_REGISTRY);
  // Only full success writes the caller's record.
  device = reply.device;
  return 0;
}

