/*
 * Installs and updates drivers for legacy ISA boards, for which a device node has to be created by
 * hand. The helpers work on one shared current node: CreateDeviceNode makes it,
 * CurrentDeviceNode() reaches it, and once made it is closed or deleted before an install function
 * returns. One install path takes the resources from a dialog, stores them as compatible ids and
 * selects a driver from the INF; the other leaves the driver to UpdateDriver. The conflict checks
 * ask the configuration manager about that same node, so it must exist before they are called.
 */
#include "setwright/legacy.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devices.h"
#include "entry_point.h"
#include "nodes.h"
#include "resource_dialog.h"
#include "setwright/catalogue.h"
#include "setwright/nodes.h"
#include "text.h"
#include "win32/cfgmgr32.h"
#include "win32/files.h"
#include "win32/module.h"
#include "win32/newdev.h"

namespace {

constexpr DWORD STATUS_NO_DEVICE_SET = 0xE0000000;
constexpr DWORD STATUS_CONFLICT = 0xE000FFFF;
constexpr std::size_t COMPATIBLE_IDS_BUFFER = 255;
constexpr std::size_t MAX_COLLECTED_ROWS = 16;
constexpr DWORD IO_FLAGS = fIOD_IO | fIOD_10_BIT_DECODE;  // 5
// The four low bits are clear, so the mask stands for bases at multiples of 16: 0x300 fits, 0x308
// does not.
constexpr DWORDLONG IO_ALIGN_16 = 0xFFFFFFFFFFFFFFF0ull;

struct IsaModel {
  const char* hardwareId;
  DWORD ioLength;
};

// The legacy model families, each by its board's model identifier.
constexpr IsaModel ISA_MODELS[] = {
    {"ZELISA1710", 4},  {"ZELISA1711", 16}, {"ZELISA1712", 16}, {"ZELISA1720", 16},
    {"ZELISA1730", 32}, {"ZELISA1750", 4},  {"ZELISA1751", 4},  {"ZELISA1760", 4},
};
constexpr DWORD DEFAULT_IO_LENGTH = 16;

// Returns 0 or STATUS_CONFLICT once connected; another value is the CONFIGRET of a failed
// connection. The null machine name means this computer.
DWORD QueryConflict(RESOURCEID type, const void* descriptor, ULONG size) {
  HMACHINE machine = nullptr;
  const CONFIGRET connected = CM_Connect_MachineA(nullptr, &machine);
  if (connected != CR_SUCCESS) return connected;
  CONFLICT_LIST conflicts = 0;
  ULONG count = 0;
  // A query that fails counts as no conflict.
  if (CM_Query_Resource_Conflict_List(&conflicts, CurrentDeviceNode().device.DevInst, type, descriptor, size, 0,
                                      machine) == CR_SUCCESS) {
    CM_Get_Resource_Conflict_Count(conflicts, &count);
    CM_Free_Resource_Conflict_Handle(conflicts);
  }
  CM_Disconnect_Machine(machine);
  return count != 0 ? STATUS_CONFLICT : 0;
}

// The newdev entry that installs the selected driver on the set's device.
DWORD CallInstallSelectedDriver(HDEVINFO set) {
  char path[MAX_PATH];
  const UINT length = GetSystemDirectoryA(path, sizeof path);
  const char suffix[] = "\\NEWDEV.DLL";
  // The suffix has 11 characters, so a folder of up to 248 leaves room for the NUL. When the
  // buffer is too small GetSystemDirectoryA returns the size it needs, which fails this test too,
  // so strcat runs only on a filled path.
  if (length == 0 || length + std::strlen(suffix) > MAX_PATH - 1) return ERROR_INSUFFICIENT_BUFFER;
  std::strcat(path, suffix);
  // The full path ties the load to the system folder; a bare name would go through the DLL search
  // order.
  HMODULE newdev = LoadLibraryA(path);
  if (newdev == nullptr) return GetLastError();
  using InstallEntry = BOOL(WINAPI*)(HWND, HDEVINFO, LPCSTR, BOOL, PDWORD);
  const auto install = EntryPoint<InstallEntry>(newdev, "InstallSelectedDriver");
  // Each failing branch stores its error here before FreeLibrary can replace the last error.
  DWORD status = 0;
  DWORD reboot = 0;
  if (install == nullptr)
    status = GetLastError();
  else if (!install(nullptr, set, nullptr, TRUE, &reboot))
    status = GetLastError();
  FreeLibrary(newdev);
  return status;
}

// Installs the best compatible driver of the INF onto the current node.
DWORD InstallSelectedIsaDriver(LPCSTR infPath) {
  CurrentNode& node = CurrentDeviceNode();
  // InstallSelectedDriver is given only the set, so the device, and later the driver, must be
  // selected in it.
  if (!SetupDiSetSelectedDevice(node.set, &node.device)) return GetLastError();
  SP_DEVINSTALL_PARAMS_A params{};
  params.cbSize = sizeof params;
  // The current parameters are read first so that the write below changes only the flags and the
  // path. DI_ENUMSINGLEINF makes DriverPath name one INF file instead of a folder, so drivers from
  // other packages are not considered.
  if (!SetupDiGetDeviceInstallParamsA(node.set, &node.device, &params)) return GetLastError();
  params.Flags |= DI_ENUMSINGLEINF | DI_NOBROWSE;
  params.FlagsEx |= DI_FLAGSEX_ALLOWEXCLUDEDDRVS;
  if (std::strlen(infPath) > MAX_PATH - 1) return ERROR_INVALID_PARAMETER;
  std::strcpy(params.DriverPath, infPath);
  if (!SetupDiSetDeviceInstallParamsA(node.set, &node.device, &params)) return GetLastError();
  // Must follow the parameter write, which tells it where to look; the class installer then picks
  // from the list built here.
  if (!SetupDiBuildDriverInfoList(node.set, &node.device, SPDIT_COMPATDRIVER)) return GetLastError();
  if (!SetupDiCallClassInstaller(DIF_SELECTBESTCOMPATDRV, node.set, &node.device)) return GetLastError();
  SP_DRVINFO_DATA_A driver{};
  driver.cbSize = sizeof driver;
  // Only the success of this call matters: it confirms that a driver was selected.
  if (!SetupDiGetSelectedDriverA(node.set, &node.device, &driver)) return GetLastError();
  const DWORD status = CallInstallSelectedDriver(node.set);
  std::printf("InstallIsaDriver, state=0x%x\n", static_cast<unsigned>(status));
  return status;
}

// The catalogue rows of the present boards whose first hardware id contains
// the text, each once; none when a hardware-id list cannot be read.
std::vector<const CatalogueRow*> CollectIsaRows(LPCSTR hardwareIdText) {
  std::vector<const CatalogueRow*> rows;
  DeviceList list = DeviceList::AllClasses(true);
  if (!list.Valid()) return rows;
  SP_DEVINFO_DATA device{};
  std::vector<char> ids;
  for (DWORD index = 0; list.Element(index, device) && rows.size() < MAX_COLLECTED_ROWS; ++index) {
    const IdsRead read = ReadHardwareIds(list.Get(), device, ids);
    // A device without hardware ids is passed over, but a failed read drops the rows gathered so
    // far.
    if (read == IdsRead::Missing) continue;
    if (read == IdsRead::Failed) return {};
    // The buffer holds several NUL-terminated ids and the copy stops at the first. Only this side
    // is upper-cased, so the caller's text must already be in upper case to match.
    const std::string first = UpperCopy(ids.data());
    if (first.find(hardwareIdText) == std::string::npos) continue;
    const CatalogueRow* row = CatalogueFindDeviceHardwareId(first.c_str());
    // A missing row starts as known, which both skips the push and keeps the comparison below from
    // reading through a null row.
    bool known = row == nullptr;
    for (const CatalogueRow* collected : rows) known = known || std::strcmp(collected->hardwareId, row->hardwareId) == 0;
    if (!known) rows.push_back(row);
  }
  return rows;
}

}  // namespace

// The whole id must match, case included: "ZELISA1730" gives 32, while "zelisa1730", an unlisted
// id or null gives the default 16.
DWORD IsaIoLength(LPCSTR hardwareId) {
  for (const IsaModel& model : ISA_MODELS)
    if (hardwareId != nullptr && std::strcmp(model.hardwareId, hardwareId) == 0) return model.ioLength;
  return DEFAULT_IO_LENGTH;
}

DWORD SetResource(DWORD ioBase, DWORD ioLength, DWORD irq, DWORD irq2, DWORD dma) {
  CurrentNode& node = CurrentDeviceNode();
  if (node.set == INVALID_HANDLE_VALUE) return STATUS_NO_DEVICE_SET;
  // The spare zeroed byte guarantees a closing empty string. Base 0x300, length 16, irq 5 and two
  // zeros are stored as Init, 300, 10, 5, 0, 0: 18 bytes with their NULs, 19 with the closing one.
  char ids[COMPATIBLE_IDS_BUFFER + 1] = {};
  std::size_t used = 0;
  const DWORD numbers[] = {ioBase, ioLength, irq, irq2, dma};
  used += static_cast<std::size_t>(std::snprintf(ids, COMPATIBLE_IDS_BUFFER, "Init")) + 1;
  for (DWORD number : numbers) {
    // Tested before the subtraction below, which would wrap. snprintf returns the length it
    // needed, so text that was cut off also shows up as `used` reaching the limit.
    if (used >= COMPATIBLE_IDS_BUFFER) return 1;
    used += static_cast<std::size_t>(std::snprintf(ids + used, COMPATIBLE_IDS_BUFFER - used, "%x", static_cast<unsigned>(number))) + 1;
  }
  if (used >= COMPATIBLE_IDS_BUFFER) return 1;
  ++used;  // the closing empty string
  return SetupDiSetDeviceRegistryPropertyA(node.set, &node.device, SPDRP_COMPATIBLEIDS,
                                           reinterpret_cast<const BYTE*>(ids), static_cast<DWORD>(used))
             ? 0
             : 1;
}

DWORD IsaResCheckBaseAddrConflict(DWORD ioBase, DWORD ioLength) {
  // A base of 0 stands for no range and is never queried; the IRQ and DMA checks treat 0 the same
  // way.
  if (ioBase == 0) return 0;
  IO_RESOURCE io{};
  // The base is widened to 64 bits before the addition, so a sum past 32 bits does not wrap.
  io.IO_Header = {1, IOType_Range, ioBase, static_cast<DWORDLONG>(ioBase) + ioLength, IO_FLAGS};
  io.IO_Data[0] = {IO_ALIGN_16, ioLength, ioBase, static_cast<DWORDLONG>(ioBase) + ioLength, IO_FLAGS,
                   IO_ALIAS_10_BIT_DECODE};
  return QueryConflict(ResType_IO, &io, sizeof io);
}

DWORD IsaResCheckIrqConflict(DWORD irq) {
  if (irq == 0) return 0;
  IRQ_RESOURCE resource{};
  // The all-ones affinity leaves the processor open. Minimum and maximum below are both `irq`, so
  // the query concerns that one line.
  resource.IRQ_Header = {1, IRQType_Range, fIRQD_Edge, irq, ~ULONG_PTR{0}};
  resource.IRQ_Data[0] = {irq, irq, fIRQD_Edge};
  return QueryConflict(ResType_IRQ, &resource, sizeof resource);
}

DWORD IsaResCheckDmaConflict(DWORD dma) {
  if (dma == 0) return 0;
  DMA_RESOURCE resource{};
  resource.DMA_Header = {1, DType_Range, fDD_BYTE, dma};
  // Equal minimum and maximum limit the query to this one channel.
  resource.DMA_Data[0] = {dma, dma, fDD_BYTE};
  return QueryConflict(ResType_DMA, &resource, sizeof resource);
}

DWORD InstallIsaDevice(LPCSTR infPath, LPCSTR hardwareId, DWORD ioLength) {
  // No I/O range list could be made of a length of 0.
  if (ioLength == 0) return ERROR_INVALID_PARAMETER;
  const DWORD created = CreateDeviceNode(infPath, hardwareId);
  if (created != 0) return created;
  ResourceChoice& choice = TheResourceChoice();
  // The choice is shared with the dialog, so the length has to be set before the dialog is shown.
  choice.ioLength = ioLength;
  // Stays 0 when the dialog returns anything but 1: the node is then deleted and the caller gets
  // 0.
  DWORD written = 0;
  if (ShowResourceDialog() == 1) {
    written = SetResource(choice.ioBase, choice.ioLength, choice.irq, choice.irq2, choice.dma);
    if (written == 0) {
      const DWORD status = InstallSelectedIsaDriver(infPath);
      CloseDeviceNode();
      return status;
    }
  }
  DeleteDeviceNode();
  return written;
}

DWORD InstallIsaDevice(LPCSTR infPath, LPCSTR hardwareId) {
  return InstallIsaDevice(infPath, hardwareId, IsaIoLength(hardwareId));
}

DWORD InstallIsaDevicePnp(LPCSTR infPath, LPCSTR hardwareId) {
  DWORD status = CreateDeviceNode(infPath, hardwareId);
  // The node comes first because the update looks for devices with this hardware id.
  if (status == 0) status = static_cast<DWORD>(UpdateDriver(infPath, hardwareId, nullptr));
  if (status != 0)
    DeleteDeviceNode();
  else
    CloseDeviceNode();
  return status;
}

LONG UpdateIsaDriver(LPCSTR infPath, LPCSTR hardwareIdText, int* /*unused*/) {
  LONG result = 0;
  if (MissingId(hardwareIdText)) return 2;
  // The rows are collected in full before the first update, so no device list is being walked
  // while drivers change. When no present board matches, the result stays 0.
  for (const CatalogueRow* row : CollectIsaRows(hardwareIdText))
    result = UpdateDriver(infPath, row->hardwareId, nullptr) != 0 ? 2 : 0;
  return result;
}
