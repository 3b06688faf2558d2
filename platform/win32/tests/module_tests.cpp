/*
 * Checks how modules are found, counted and released, whether they are registered by the program,
 * supplied by the system layer or loaded from a shared object on disk. Loads of the same module
 * return one handle and must be balanced by FreeLibrary, which the tests count out exactly. The
 * shared object used is the SQLite library this program already runs with.
 */
#include <dlfcn.h>
#include <sqlite3.h>

#include <cstring>
#include <string>

#include "example_messages.h"
#include "machine_fixture.h"
#include "win32/files.h"
#include "win32/message.h"
#include "win32/module.h"

namespace {

// The different offsets show which function a lookup reached: an argument of 1 gives 8 here and 9
// from the other.
int update_driver(int hint) { return hint + 7; }
int install_selected(int hint) { return hint + 8; }
using Entry = int (*)(int);

// FARPROC is only a carrier; the pointer must be cast back to Entry before it is called.
FARPROC entry(Entry e) { return reinterpret_cast<FARPROC>(e); }

TEST(Modules, ARegisteredModuleIsFoundByItsFileNameInAnyForm) {
  const Win32ModuleExport exports[] = {
      {"UpdateDriverForPlugAndPlayDevicesA", entry(&update_driver)},
      {"InstallSelectedDriver", entry(&install_selected)},
  };
  const HMODULE registered = win32_register_module("newdev.dll", exports, nullptr);
  ASSERT_NE(registered, nullptr);
  for (const char* name : {"newdev.dll", "NEWDEV.DLL", "newdev", "C:\\Windows\\system32\\NewDev.dll"})
    EXPECT_EQ(LoadLibraryA(name), registered) << name;
  const auto update = reinterpret_cast<Entry>(GetProcAddress(registered, "UpdateDriverForPlugAndPlayDevicesA"));
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update(1), 8);
  // Export names are case-sensitive, unlike module names.
  EXPECT_EQ(GetProcAddress(registered, "updatedriverforplugandplaydevicesa"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  // A small integer in place of the name asks for an export by ordinal, so it must not be read as
  // a string address.
  EXPECT_EQ(GetProcAddress(registered, reinterpret_cast<LPCSTR>(1)), nullptr);
  // One release for each of the four loads above; the module is still found afterwards because its
  // registration does not end with them.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(FreeLibrary(registered));
  EXPECT_EQ(GetModuleHandleA("NewDev.dll"), registered);
}

TEST(Modules, UnknownNamesAreNotFound) {
  for (const char* name : {"wintrust.dll", "/no/such/library.so", "C:\\Windows\\system32\\missing.so"}) {
    EXPECT_EQ(LoadLibraryA(name), nullptr) << name;
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND) << name;
  }
  EXPECT_EQ(GetModuleHandleA("wintrust.dll"), nullptr);
  EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(0x4444)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Modules, ASystemLibraryLoadsByNameOrFromTheSystemFolder) {
  const HMODULE by_name = LoadLibraryA("Cfgmgr32.dll");
  ASSERT_NE(by_name, nullptr);
  EXPECT_EQ(LoadLibraryA("C:\\Windows\\System32\\CFGMGR32.DLL"), by_name);
  EXPECT_NE(GetProcAddress(by_name, "CM_Locate_DevNodeA"), nullptr);
  // This failed load takes no reference, so two releases balance the two successful loads.
  EXPECT_EQ(LoadLibraryA("C:\\Windows\\cfgmgr32.dll"), nullptr);  // not the system folder
  EXPECT_TRUE(FreeLibrary(by_name));
  EXPECT_TRUE(FreeLibrary(by_name));
}

TEST(Modules, ASharedObjectLoadsFromItsPath) {
  Dl_info info{};
  // dladdr yields the path of the file holding the symbol, so the test needs no fixed library
  // location.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&sqlite3_libversion), &info), 0);
  const HMODULE library = LoadLibraryA(info.dli_fname);
  ASSERT_NE(library, nullptr) << info.dli_fname;
  EXPECT_EQ(LoadLibraryA(info.dli_fname), library);
  auto version = reinterpret_cast<const char* (*)()>(GetProcAddress(library, "sqlite3_libversion"));
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version(), sqlite3_libversion());
  EXPECT_EQ(GetProcAddress(library, "no_such_symbol"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(library));
  EXPECT_TRUE(FreeLibrary(library));
  EXPECT_FALSE(FreeLibrary(library));  // closed with its last reference
}

TEST_F(MachineTest, ALoadedLibraryCannotBeDeleted) {
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&sqlite3_libversion), &info), 0);
  const char* copy = "C:\\Windows\\System32\\InUse.dll";
  // A real shared object is copied because the file must be loadable; the fixture's own root
  // receives it.
  ASSERT_TRUE(CopyFileA(info.dli_fname, copy, FALSE));
  const HMODULE library = LoadLibraryA(copy);
  ASSERT_NE(library, nullptr);
  EXPECT_FALSE(DeleteFileA(copy));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_NE(GetFileAttributesA(copy), INVALID_FILE_ATTRIBUTES);
  // Only after this release can the same deletion succeed.
  EXPECT_TRUE(FreeLibrary(library));
  EXPECT_TRUE(DeleteFileA(copy));
}

TEST(Modules, AModuleCarriesItsMessages) {
  const HMODULE with_messages = win32_register_module("texts.dll", {}, &example_messages);
  const DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>("z")};
  char buffer[128];
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, with_messages, MSG_LISTING,
                                 0, buffer, sizeof buffer, reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args)));
  EXPECT_EQ(std::string(buffer, n), "z            Lists the things.\r\n");
  // A null name means the program itself, whose handle is stable and distinct from a registered
  // module's.
  EXPECT_NE(GetModuleHandleA(nullptr), nullptr);
  EXPECT_EQ(GetModuleHandleA(nullptr), GetModuleHandleA(nullptr));
  EXPECT_NE(GetModuleHandleA(nullptr), with_messages);
}

}  // namespace
