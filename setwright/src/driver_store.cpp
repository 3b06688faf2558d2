/*
 * Finds and removes driver packages published in the Windows INF folder, and deletes their
 * ZELDAQPRE records. A lookup by kernel key goes through a catalogue row to that row's hardware
 * id, then searches the bytes of the oem*.inf files for it; the file name found is what the
 * uninstall call takes. Nothing is kept between calls, so each lookup sees the folder as it is
 * then, and the removal loop depends on that to finish.
 */
#include "driver_store.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/status.h"
#include "devices.h"
#include "setwright/catalogue.h"
#include "setwright/store.h"
#include "text.h"
#include "win32/files.h"
#include "win32/registry.h"
#include "win32/setupapi.h"

namespace {

constexpr char SERVICES_KEY[] = "SYSTEM\\CurrentControlSet\\Services";
constexpr char PREINSTALLED_SUBKEY[] = "ZELDAQPRE";
// A record is named by the INF file name less its last five characters
// ("Zel7200dios.inf" gives "Zel7200dio").
constexpr std::size_t RECORD_NAME_DROPS = 5;

// The whole file as read in text mode; empty when it cannot be opened.
std::string ReadWhole(const std::string& path) {
  std::string bytes;
  FILE* file = nullptr;
  if (fopen_s(&file, path.c_str(), "rt") != 0) return bytes;
  char chunk[4096];
  // A count of 0 ends the loop at the end of the file and on a read error alike, so after an error
  // the text read so far is returned. Appending by count keeps zero bytes inside the data.
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.append(chunk, n);
  std::fclose(file);
  return bytes;
}

}  // namespace

bool FindOemInfByHardwareId(std::string& publishedName, const char* hardwareId) {
  std::string windows = WindowsFolder();
  if (windows.empty()) windows = WindowsFolder();
  if (windows.empty() || hardwareId == nullptr) return false;
  const std::string folder = windows + "\\inf\\";
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + "oem*.inf").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool hit = false;
  // FindFirstFileA has already filled `found`, so the body runs before the first FindNextFileA.
  do {
    // Byte comparison: a package stored as UTF-16 text never matches.
    if (ReadWhole(folder + found.cFileName).find(hardwareId) != std::string::npos) {
      // Written only on a match, as a bare file name without the folder, the form
      // SetupUninstallOEMInfA expects.
      publishedName = found.cFileName;
      hit = true;
    }
  } while (!hit && FindNextFileA(search, &found));
  FindClose(search);
  return hit;
}

bool FindOemInfByKernelKey(const char* kernelKey, std::string& publishedName) {
  const CatalogueRow* row = CatalogueFindKernelKeyContaining(kernelKey);
  return row != nullptr && FindOemInfByHardwareId(publishedName, row->hardwareId);
}

std::string KernelKeyFromInfPath(const char* infPath) {
  const CatalogueRow* row = CatalogueFindInfFile(infPath);
  return row == nullptr ? std::string() : std::string(row->kernelKey);
}

DWORD RemovePublishedInf(const char* publishedName) {
  if (SetupUninstallOEMInfA(publishedName, SUOI_FORCEDELETE, nullptr)) return 0;
  // Read before the printf below, which may change the last error.
  const DWORD error = GetLastError();
  if (error == ERROR_BAD_PATHNAME)
    std::printf("%s stays in the driver store: its record names a folder outside the store\n", publishedName);
  return error;
}

DWORD RemovePublishedPackagesOf(const char* kernelKey) {
  std::string published;
  // Each round searches from the start: a key with three published packages takes four searches,
  // and the last finds none.
  while (FindOemInfByKernelKey(kernelKey, published))
    if (const DWORD error = RemovePublishedInf(published.c_str()); error != 0) return error;
  return 0;
}

LONG RemovePreinstalledInf(const char* upperKernelKey) {
  HKEY services = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SERVICES_KEY, 0, KEY_ALL_ACCESS, &services) != ERROR_SUCCESS)
    return static_cast<LONG>(ZEL_E_REGISTRY);
  HKEY records = nullptr;
  LONG status = RegOpenKeyExA(services, PREINSTALLED_SUBKEY, 0, KEY_ALL_ACCESS, &records);
  // An open subkey does not depend on its parent's handle, so the parent can be closed before the
  // status is looked at.
  RegCloseKey(services);
  if (status != ERROR_SUCCESS) return status;
  const CatalogueRow* row = CatalogueFindKernelKeyContainingAsPassed(upperKernelKey);
  if (row == nullptr) {
    status = ERROR_FILE_NOT_FOUND;
  } else {
    const std::string_view path = row->infPath;
    // Without a backslash rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken as
    // the file name.
    const std::string_view file = path.substr(path.rfind('\\') + 1);
    // The size test keeps the unsigned subtraction from wrapping: 15 characters keep 10, while
    // five or fewer give an empty name. The copy supplies the closing NUL that a string_view
    // lacks.
    const std::string name(file.substr(0, file.size() > RECORD_NAME_DROPS ? file.size() - RECORD_NAME_DROPS : 0));
    status = RegDeleteValueA(records, name.c_str());
  }
  RegCloseKey(records);
  return status;
}
