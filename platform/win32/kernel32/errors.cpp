/*
 * Keeps one last-error code per thread, so a failure on one thread does not disturb what another
 * reads, maps errno values to system errors and copies strings out under the Windows size
 * convention.
 */
#include <cerrno>

#include "internal.h"
#include "win32/errors.h"

namespace {
thread_local DWORD last_error = ERROR_SUCCESS;
}

DWORD GetLastError() { return last_error; }
void SetLastError(DWORD code) { last_error = code; }

namespace win32_internal {

DWORD error_from_errno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: case EISDIR: case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSPC: case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE: case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EBUSY: return ERROR_BUSY;
    default: return ERROR_INVALID_FUNCTION;
  }
}

UINT copy_out(std::string_view s, LPSTR buffer, UINT size) {
  // A size equal to the length is refused too, as the NUL needs a place: "C:\Windows" has 10
  // characters, so size 10 writes nothing and returns 11, while size 11 copies and returns 10.
  if (buffer == nullptr || size <= s.size()) return static_cast<UINT>(s.size() + 1);
  s.copy(buffer, s.size());
  buffer[s.size()] = '\0';
  return static_cast<UINT>(s.size());
}

}  // namespace win32_internal
