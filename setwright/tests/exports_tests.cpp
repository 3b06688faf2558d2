// An installer loads libsetwright and finds the operations by name: by their
// plain name, or by the decorated name that encodes their types.
#include <string>
#include <vector>

#include "fixture.h"
#include "setwright/configuration.h"
#include "setwright/install.h"
#include "setwright/lists.h"
#include "setwright/nodes.h"
#include "setwright/queries.h"
#include "setwright/store.h"
#include "setwright/uninstall.h"
#include "win32/module.h"

namespace {

// Checks the shared library the way an installer uses it, by looking up functions at run time.
// Each table row pairs an exported name with the address this program got from the linker, and the
// test expects GetProcAddress to return that same address. It then checks that a few names are not
// found, and finally calls one operation through a looked-up pointer to see it change the
// registry.
struct Export {
  const char* name;
  FARPROC linked;
};

// F is deduced from the argument, so functions of different signatures all fit the one FARPROC
// column. The result is for comparing only; a call needs a cast back to the real type.
template <typename F>
FARPROC Address(F* function) {
  return reinterpret_cast<FARPROC>(function);
}

class Exports : public SetwrightTest {};

TEST_F(Exports, OperationsAreFoundByTheirNames) {
  const HMODULE library = LoadLibraryA(SETWRIGHT_LIBRARY_PATH);
  ASSERT_NE(library, nullptr);
  // In a decorated name such as _Z30RemoveConfigurationByDeviceNumj, 30 is the length of the
  // function's name and j stands for one unsigned int parameter. Changing a parameter type
  // therefore changes the name and breaks the lookup, while a changed return type does not show in
  // it.
  const Export exports[] = {
      {"RefreshDevices", Address(&RefreshDevices)},
      {"IsDeviceExist", Address(&IsDeviceExist)},
      {"IsDeviceExistInstalled", Address(&IsDeviceExistInstalled)},
      {"IsDeviceExistNotInstall", Address(&IsDeviceExistNotInstall)},
      {"IsDeviceUsing", Address(&IsDeviceUsing)},
      {"UpdateDriver", Address(&UpdateDriver)},
      {"InstallNonPnpDriver", Address(&InstallNonPnpDriver)},
      {"InstallDriver", Address(&InstallDriver)},
      {"UpdateNewDriver", Address(&UpdateNewDriver)},
      {"PreInstallDriver", Address(&PreInstallDriver)},
      {"InstallDemoDevice", Address(&InstallDemoDevice)},
      {"IsDemoDeviceInstalled", Address(&IsDemoDeviceInstalled)},
      {"UninstallDriver", Address(&UninstallDriver)},
      {"DeleteDriverFile", Address(&DeleteDriverFile)},
      {"DeleteOemInfFile", Address(&DeleteOemInfFile)},
      {"DeletePreInstallDriverFiles", Address(&DeletePreInstallDriverFiles)},
      {"RemoveDevice", Address(&RemoveDevice)},
      {"UninstallNonePnpDriver", Address(&UninstallNonePnpDriver)},
      {"Uninstall", Address(&Uninstall)},
      // Decorated: the types are part of the name.
      {"_Z14GetProblemHWIDRSt6vectorINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESaIS5_EE",
       Address(&GetProblemHWID)},
      {"_Z16CreateDeviceNodePKcS0_", Address(&CreateDeviceNode)},
      {"_Z15CloseDeviceNodev", Address(&CloseDeviceNode)},
      {"_Z16DeleteDeviceNodev", Address(&DeleteDeviceNode)},
      {"_Z30RemoveConfigurationByKernelKeyPKc", Address(&RemoveConfigurationByKernelKey)},
      {"_Z30RemoveConfigurationByProductIDj", Address(&RemoveConfigurationByProductID)},
      {"_Z30RemoveConfigurationByDeviceNumj", Address(&RemoveConfigurationByDeviceNum)},
      {"_Z20GetConfigurationItemjPKcjPh", Address(&GetConfigurationItem)},
      {"_Z21EnableOrDisableDevicejiPi", Address(&EnableOrDisableDevice)},
      {"_Z13EnableDevicesPKc", Address(&EnableDevices)},
      {"_Z14DisableDevicesPKc", Address(&DisableDevices)},
      {"_Z12UnloadDevicei", Address(&UnloadDevice)},
      {"_Z22GetDeviceInstalledListPKc", Address(&GetDeviceInstalledList)},
      {"_Z25GetDevicePreinstalledListPKc", Address(&GetDevicePreinstalledList)},
      {"_Z30GetDeviceExistNotInstalledListPKc", Address(&GetDeviceExistNotInstalledList)},
  };
  // EXPECT rather than ASSERT, so one wrong name does not hide the rest; the name is printed
  // because addresses alone would not tell which row failed.
  for (const Export& e : exports) EXPECT_EQ(GetProcAddress(library, e.name), e.linked) << e.name;
  // The decorated ones have no plain name, and helpers stay inside.
  for (const char* hidden : {"RemoveConfigurationByKernelKey", "UnloadDevice", "ResolveDeviceNode",
                             "FindOemInfByHardwareId", "KernelKeyFromInfPath"})
    EXPECT_EQ(GetProcAddress(library, hidden), nullptr) << hidden;

  // Called through its decorated name, an operation works on the caller's machine.
  CreateKey(std::string(STORE_ROOT_KEY) + "\\Device004", {{"ProductID", 0x823}});
  using RemoveByNumber = DWORD (*)(DWORD);
  // The cast has to match the function's real signature, since GetProcAddress returns an untyped
  // pointer and the compiler cannot check it.
  const auto remove =
      reinterpret_cast<RemoveByNumber>(GetProcAddress(library, "_Z30RemoveConfigurationByDeviceNumj"));
  // Stops here on a failed lookup, because the next line calls through the pointer.
  ASSERT_NE(remove, nullptr);
  EXPECT_EQ(remove(4), 0u);
  EXPECT_FALSE(KeyExists(std::string(STORE_ROOT_KEY) + "\\Device004"));
  // Released only after the last call through remove, which points into the library.
  FreeLibrary(library);
}

}  // namespace
