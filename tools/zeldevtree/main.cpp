// zeldevtree: lists the machine's device tree and stages nodes in it (ids,
// location, problem, presence, allocated resources) for tests and for
// operators without hardware; installs a package on devices by hardware id.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/permission.h"
#include "win32/cfgmgr32.h"
#include "win32/machine.h"
#include "win32/newdev.h"
#include "win32/pnp.h"
#include "win32/setupapi.h"

namespace {

// Settles which machine root to work on, then runs one command on its device nodes. main() must
// choose the root before run(), because the commands take no root of their own. multi() packs
// comma lists into the NUL-separated form that list properties use, and property() turns them back
// for list(). set() and resources() first turn an id into a node handle with locate(). Results
// come back as exit codes: 0 for done, 1 from fail() and 2 for wrong usage.
constexpr char USAGE[] =
    "usage: zeldevtree [--root DIR] COMMAND\n"
    "  list                         every node: id, presence, problem, ids, location, driver\n"
    "  add ID HWID[,HWID...]        a node, absent until marked present (ROOT nodes: present)\n"
    "  set ID [--ids HWID[,...]] [--compatible ID[,...]] [--location TEXT]\n"
    "         [--present|--absent] [--problem N]\n"
    "  resources ID [io=BASE-END] [irq=N] [dma=N]   its allocated resources (none: cleared)\n"
    "  remove ID                    the node and its software key\n"
    "  install INF HWID             the INF's driver on the present devices with HWID\n";

// Packs a comma list into a list closed by an extra NUL, leaving empty items out: "A,,B" becomes A
// NUL B NUL NUL. The result holds inner NULs, so it must be passed on with data() and size(), not
// as a C string.
std::string multi(const std::string& comma_list) {
  std::string s;
  std::size_t start = 0;
  while (start <= comma_list.size()) {
    std::size_t end = comma_list.find(',', start);
    if (end == std::string::npos) end = comma_list.size();
    if (end > start) s += comma_list.substr(start, end - start) + '\0';
    start = end + 1;
  }
  return s + '\0';
}

// Trailing NULs go first, then the inner ones become commas, so A NUL B NUL NUL reads "A,B". A
// failed read gives an empty string, which list() shows as a blank ids line or by leaving the line
// out.
std::string property(DEVINST node, ULONG which) {
  char buffer[4096];
  ULONG length = sizeof buffer;
  if (CM_Get_DevNode_Registry_PropertyA(node, which, nullptr, buffer, &length, 0) != CR_SUCCESS) return {};
  std::string text(buffer, length);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text)
    if (c == '\0') c = ',';
  return text;
}

int fail(const char* what, unsigned long code) {
  if (code == ERROR_ACCESS_DENIED)
    std::fprintf(stderr, "zeldevtree: %s: %s\n", what, permission::denied(permission::Grant::Files).c_str());
  else
    std::fprintf(stderr, "zeldevtree: %s (0x%lX)\n", what, code);
  return 1;
}

int list() {
  // DIGCF_PRESENT is not given, so absent nodes are listed too.
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
  if (set == INVALID_HANDLE_VALUE) return fail("the device tree cannot be read", GetLastError());
  SP_DEVINFO_DATA data{sizeof data};
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
    char id[MAX_DEVICE_ID_LEN];
    if (CM_Get_Device_IDA(data.DevInst, id, sizeof id, 0) != CR_SUCCESS) continue;
    ULONG status = 0, problem = 0;
    // Presence is taken from the call's result, so problem is printed only when the call
    // succeeded.
    const bool present = CM_Get_DevNode_Status(&status, &problem, data.DevInst, 0) == CR_SUCCESS;
    std::printf("%s\n  %s", id, present ? "present" : "absent");
    if (present) std::printf(", problem %lu", static_cast<unsigned long>(problem));
    std::printf("\n  ids: %s\n", property(data.DevInst, CM_DRP_HARDWAREID).c_str());
    for (auto [label, which] : {std::pair{"compatible", CM_DRP_COMPATIBLEIDS}, {"location", CM_DRP_LOCATION_INFORMATION},
                                {"driver", CM_DRP_DRIVER}, {"service", CM_DRP_SERVICE}})
      if (std::string text = property(data.DevInst, which); !text.empty()) std::printf("  %s: %s\n", label, text.c_str());
  }
  SetupDiDestroyDeviceInfoList(set);
  return 0;
}

// The phantom flag also finds nodes that are not present; without it set() could not reach an
// absent node to mark it present.
CONFIGRET locate(const char* id, DEVINST& node) {
  return CM_Locate_DevNodeA(&node, const_cast<char*>(id), CM_LOCATE_DEVNODE_PHANTOM);
}

// The size is passed as it stands, so data must already hold its terminating NULs: one after plain
// text, two at the end of a list.
int set_text(DEVINST node, ULONG which, const std::string& data) {
  const CONFIGRET r = CM_Set_DevNode_Registry_PropertyA(node, which, data.data(), static_cast<ULONG>(data.size()), 0);
  return r == CR_SUCCESS ? 0 : fail("the property cannot be written", r);
}

// Options are written one by one from left to right; the first failure ends the loop, and what
// came before it stays written.
int set(const char* id, int argc, char** argv) {
  DEVINST node = 0;
  if (CONFIGRET r = locate(id, node); r != CR_SUCCESS) return fail("no such node", r);
  for (int i = 0; i < argc; ++i) {
    const std::string option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    int rc = 0;
    // Tested before value, because these two take no argument and may stand last on the line.
    if (option == "--present" || option == "--absent") {
      const CONFIGRET r = win32_pnp_set_present(id, option == "--present", false);
      rc = r == CR_SUCCESS ? 0 : fail("the presence cannot be written", r);
    } else if (value == nullptr) {
      std::fputs(USAGE, stderr);
      return 2;
    } else if (option == "--ids") {
      rc = set_text(node, CM_DRP_HARDWAREID, multi(value)), ++i;
    } else if (option == "--compatible") {
      rc = set_text(node, CM_DRP_COMPATIBLEIDS, multi(value)), ++i;
    } else if (option == "--location") {
      rc = set_text(node, CM_DRP_LOCATION_INFORMATION, std::string(value) + '\0'), ++i;
    } else if (option == "--problem") {
      // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so 28 and 0x1C are the same
      // problem.
      const CONFIGRET r = win32_pnp_set_problem(id, static_cast<ULONG>(std::strtoul(value, nullptr, 0)));
      rc = r == CR_SUCCESS ? 0 : fail("the problem cannot be written", r), ++i;
    } else {
      std::fputs(USAGE, stderr);
      return 2;
    }
    if (rc != 0) return rc;
  }
  return 0;
}

// "io=0x300-0x30F", "irq=5", "dma=1" -> one descriptor of the allocated configuration.
int add_resource(LOG_CONF lc, const std::string& spec) {
  const std::size_t eq = spec.find('=');
  const std::string kind = spec.substr(0, eq == std::string::npos ? 0 : eq);
  const char* value = eq == std::string::npos ? "" : spec.c_str() + eq + 1;
  char* end = nullptr;
  // end marks where the number stopped: for io=0x300-0x30F, first is 0x300 and end points at the
  // '-', so the upper bound is read from end + 1. When end equals value there was no number.
  const unsigned long first = std::strtoul(value, &end, 0);
  // Stays in place when no branch below matches, so an unknown kind or a malformed number ends in
  // the format message and code 2.
  CONFIGRET r = CR_INVALID_DATA;
  if (kind == "io" && end != value && *end == '-') {
    IO_RESOURCE io{};
    io.IO_Header = {1, IOType_Range, first, std::strtoul(end + 1, nullptr, 0), fIOD_IO | fIOD_10_BIT_DECODE};
    r = CM_Add_Res_Des(nullptr, lc, ResType_IO, &io, sizeof io, 0);
  } else if (kind == "irq" && end != value && *end == '\0') {
    IRQ_RESOURCE irq{};
    irq.IRQ_Header = {1, IRQType_Range, fIRQD_Edge, static_cast<ULONG>(first), ~ULONG_PTR{0}};
    r = CM_Add_Res_Des(nullptr, lc, ResType_IRQ, &irq, sizeof irq, 0);
  } else if (kind == "dma" && end != value && *end == '\0') {
    DMA_RESOURCE dma{};
    dma.DMA_Header = {1, DType_Range, fDD_BYTE, static_cast<ULONG>(first)};
    r = CM_Add_Res_Des(nullptr, lc, ResType_DMA, &dma, sizeof dma, 0);
  }
  if (r == CR_INVALID_DATA) {
    std::fprintf(stderr, "zeldevtree: %s: a resource is io=BASE-END, irq=N or dma=N\n", spec.c_str());
    return 2;
  }
  return r == CR_SUCCESS ? 0 : fail("the resource cannot be written", r);
}

int resources(const char* id, int argc, char** argv) {
  DEVINST node = 0;
  if (CONFIGRET r = locate(id, node); r != CR_SUCCESS) return fail("no such node", r);
  LOG_CONF lc = 0;
  // The configuration is created empty and then filled by add_resource(); with no specs it stays
  // empty.
  if (CONFIGRET r = CM_Add_Empty_Log_Conf(&lc, node, LCPRI_NORMAL, ALLOC_LOG_CONF); r != CR_SUCCESS)
    return fail("the allocated configuration cannot be written", r);
  int rc = 0;
  for (int i = 0; i < argc && rc == 0; ++i) rc = add_resource(lc, argv[i]);
  if (rc != 0) CM_Free_Log_Conf(lc, 0);  // nothing half-staged
  // Releases the handle on success and failure alike, and comes last because CM_Free_Log_Conf
  // still needs it.
  CM_Free_Log_Conf_Handle(lc);
  return rc;
}

// argv[0] is the command here, since main() has skipped the program name and --root. A wrong
// number of arguments matches no branch and falls through to the usage text.
int run(int argc, char** argv) {
  if (argc < 1) {
    std::fputs(USAGE, stderr);
    return 2;
  }
  const std::string command = argv[0];
  if (command == "list" && argc == 1) return list();
  if (command == "add" && argc == 3) {
    const std::string ids = multi(argv[2]);
    const CONFIGRET r = win32_pnp_create_node(argv[1], ids.data(), static_cast<ULONG>(ids.size()));
    return r == CR_SUCCESS ? 0 : fail("the node cannot be added", r);
  }
  if (command == "set" && argc >= 3) return set(argv[1], argc - 2, argv + 2);
  if (command == "resources" && argc >= 2) return resources(argv[1], argc - 2, argv + 2);
  if (command == "remove" && argc == 2) {
    const CONFIGRET r = win32_pnp_remove_node(argv[1]);
    return r == CR_SUCCESS ? 0 : fail("no such node", r);
  }
  if (command == "install" && argc == 3) {
    // The call wants the hardware id before the INF, the reverse of the command line. The force
    // flag asks for this driver even where a better match is installed.
    if (!UpdateDriverForPlugAndPlayDevicesA(nullptr, argv[2], argv[1], INSTALLFLAG_FORCE, nullptr))
      return fail("the driver was not installed", GetLastError());
    return 0;
  }
  std::fputs(USAGE, stderr);
  return 2;
}

}  // namespace


int main(int argc, char** argv) {
  const bool rooted = argc > 2 && std::strcmp(argv[1], "--root") == 0;
  // For "--root /tmp/m list" argc is 4 and first is 3, so run() gets one argument.
  const int first = rooted ? 3 : 1;
  // A list only reads: a root without a hive has no node, and is left as it is.
  if (argc == first + 1 && std::strcmp(argv[first], "list") == 0 && win32_root_lacks_hive(rooted ? argv[2] : "")) return 0;
  if (rooted && !win32_set_root(argv[2])) return fail("the root cannot be used", GetLastError());
  if (win32_root().empty()) {
    // Read at once, before another call can replace the last error.
    const DWORD error = GetLastError();
    if (error != ERROR_ACCESS_DENIED) return fail("no machine root: give --root or ZELDAQ_ROOT", error);
    return fail(("the root cannot be used: " + win32_root_path()).c_str(), error);
  }
  return run(argc - first, argv + first);
}
