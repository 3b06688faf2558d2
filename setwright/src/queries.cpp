/*
 * Answers questions about devices by hardware id, from walks of the device tree or of device
 * lists. Ids match by containment after upper-casing the device's text, so part of an id is
 * enough, and a missing id matches nothing. The walks share no state; each callback returns true
 * to stop at the first match. IsDeviceUsing is more than a query: it finds out whether a library
 * is loaded by deleting it and putting it back.
 */
#include "setwright/queries.h"

#include <cstdio>

#include "devices.h"
#include "setwright/catalogue.h"
#include "text.h"
#include "win32/files.h"

namespace {

// The setup class of the maker's devices.
constexpr GUID DeviceClassGuid = {0x63B1F11D, 0xC727, 0x4D95, {0x83, 0x38, 0xA3, 0xD7, 0xE3, 0xF4, 0x04, 0x16}};

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The first hardware id of every node with a problem, in walk order.
bool CollectProblemHardwareIds(std::vector<std::string>& ids) {
  // Emptied first, so the caller's vector holds the results of this walk alone.
  ids.clear();
  return WalkDeviceTree([&](DEVINST node) {
    if (NodeProblemText(node) != "0x00000000") ids.push_back(NodeFirstHardwareId(node));
    return false;
  });
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// "Zel7200dio.dll" gives "Zel7200dios.dll".
std::string ScratchName(const std::string& library) {
  // A name too short for a three-letter extension gets the "s" at its end: "dio" gives "dios".
  if (library.size() < 4) return library + "s";
  return library.substr(0, library.size() - 4) + "s" + library.substr(library.size() - 4);
}

// Whether the library in `folder` is loaded by a program: it is then the
// one file that cannot be deleted. The library is deleted only once a copy
// exists to put back, and the copy goes only once the library is back.
bool LibraryInUse(const std::string& folder, const std::string& library) {
  const std::string path = folder + library;
  const std::string scratch = folder + ScratchName(library);
  // MAX_PATH counts the terminator, so the longest path tried has 259 characters. A path that is
  // missing or too long counts as not in use.
  if (!Exists(path) || path.size() >= MAX_PATH || scratch.size() >= MAX_PATH) return false;
  // FALSE lets the copy replace a scratch file left by an earlier run. Without a copy the library
  // is not touched.
  if (!CopyFileA(path.c_str(), scratch.c_str(), FALSE)) return false;
  if (!DeleteFileA(path.c_str())) {
    DeleteFileA(scratch.c_str());
    return true;
  }
  // The scratch copy is now the only one. If it cannot be copied back it is kept, and its path is
  // printed so that the library can be restored by hand.
  if (CopyFileA(scratch.c_str(), path.c_str(), FALSE))
    DeleteFileA(scratch.c_str());
  else
    std::printf("%s could not be put back (error %lu); its copy is %s\n", path.c_str(),
                static_cast<unsigned long>(GetLastError()), scratch.c_str());
  return false;
}

bool ProductLibraryInUse(const char* hardwareId) {
  const std::string windows = WindowsFolder();
  if (windows.empty()) return false;
  const CatalogueRow* row = CatalogueFindHardwareId(hardwareId);
  if (row == nullptr) return false;
  // A folder without the library counts as not in use, so the second one is still tried.
  for (const char* folder : {"\\system32\\", "\\SysWOW64\\"})
    if (LibraryInUse(windows + folder, row->userLibrary)) return true;
  return false;
}

}  // namespace

BOOL RefreshDevices(void) {
  DEVINST root = 0;
  return LocateRoot(root) && CM_Reenumerate_DevNode(root, CM_REENUMERATE_RETRY_INSTALLATION) == CR_SUCCESS;
}

BOOL IsDeviceExist(LPCSTR hardwareId) {
  if (MissingId(hardwareId)) return FALSE;
  const Walk walk = ForEachDeviceIds(DeviceList::AllClasses(true), [&](SP_DEVINFO_DATA&, const auto& ids) {
    for (const std::string_view id : ids)
      if (Contains(UpperCopy(id), hardwareId)) return true;
    return false;
  });
  return walk == Walk::Stopped ? TRUE : FALSE;
}

BOOL IsDeviceExistInstalled(LPCSTR hardwareId, int* found) {
  int answer = 0;
  if (!MissingId(hardwareId)) {
    const std::string wanted = UpperCopy(hardwareId);
    WalkDeviceTree([&](DEVINST node) {
      ULONG status = 0, problem = 0;
      // Nodes with a problem code, or whose status cannot be read, are passed over, so only a
      // working device counts as installed.
      if (CM_Get_DevNode_Status(&status, &problem, node, 0) != CR_SUCCESS || problem != 0) return false;
      answer = Contains(UpperCopy(NodeFirstHardwareId(node)), wanted) ? 1 : 0;
      return answer != 0;
    });
  }
  // The answer goes out through `found`, which may be null; the return value is TRUE even when no
  // device matched.
  if (found != nullptr) *found = answer;
  return TRUE;
}

BOOL IsDeviceExistNotInstall(LPCSTR hardwareId, int* found) {
  std::vector<std::string> problems;
  CollectProblemHardwareIds(problems);
  int answer = 0;
  if (!MissingId(hardwareId)) {
    const std::string wanted = UpperCopy(hardwareId);
    for (const std::string& id : problems)
      if (Contains(UpperCopy(id), wanted)) {
        answer = 1;
        break;
      }
  }
  if (found != nullptr) *found = answer;
  return TRUE;
}

BOOL GetProblemHWID(std::vector<std::string>& ids) { return CollectProblemHardwareIds(ids) ? TRUE : FALSE; }

// Only the first device with the id is asked about.
BOOL IsDeviceUsing(LPCSTR hardwareId) {
  if (MissingId(hardwareId)) return FALSE;
  const std::string wanted = UpperCopy(hardwareId);
  bool inUse = false;
  ForEachDeviceIds(DeviceList::PresentOfClass(DeviceClassGuid), [&](SP_DEVINFO_DATA&, const auto& ids) {
    // Only the first id of a device is compared. Returning false moves on to the next device, and
    // the true below ends the walk after the first match, whatever its library's state.
    if (ids.empty() || !Contains(UpperCopy(ids.front()), wanted)) return false;
    inUse = ProductLibraryInUse(hardwareId);
    return true;
  });
  return inUse ? TRUE : FALSE;
}
