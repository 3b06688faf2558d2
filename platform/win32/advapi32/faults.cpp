// The machine's fault table (win32/faults.h), read through the plain calls.
#include "win32/faults.h"

#include "win32/registry.h"

// Zero means no fault: a missing key, a missing value, or one that is not a REG_DWORD of four
// bytes all let the named call go ahead.
DWORD win32_machine_fault(const char* call) {
  HKEY faults = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, WIN32_FAULTS_KEY, 0, KEY_QUERY_VALUE, &faults) != ERROR_SUCCESS) return 0;
  DWORD error = 0, type = 0, size = sizeof error;
  const LSTATUS rc = RegQueryValueExA(faults, call, nullptr, &type, reinterpret_cast<BYTE*>(&error), &size);
  RegCloseKey(faults);
  return rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof error ? error : 0;
}
