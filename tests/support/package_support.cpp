// The driver package on the test's machine root, through the setup library and
// newdev as an installer uses them; apart from e2e_support.cpp, whose kernel
// definitions the Win32 headers do not mix with.
#include <cstdio>

#include "e2e_support.h"
#include "win32/newdev.h"
#include "win32/setupapi.h"

namespace e2e {

bool install_package() {
  char published[MAX_PATH];
  if (!SetupCopyOEMInfA(ZEL_PACKAGE_INF, nullptr, SPOST_PATH, SP_COPY_NOOVERWRITE, published, sizeof published, nullptr,
                        nullptr) &&
      GetLastError() != ERROR_FILE_EXISTS)
    return false;
  for (unsigned id_product : {0x7210u, 0x7220u, 0x7230u, 0x7240u, 0x7250u, 0x7260u}) {
    char hardware_id[40];
    std::snprintf(hardware_id, sizeof hardware_id, "USB\\VID_2E7B&PID_%04X&MI_00", id_product);
    if (!UpdateDriverForPlugAndPlayDevicesA(nullptr, hardware_id, ZEL_PACKAGE_INF, INSTALLFLAG_FORCE, nullptr) &&
        GetLastError() != ERROR_NO_SUCH_DEVINST)
      return false;
  }
  return true;
}

}  // namespace e2e
