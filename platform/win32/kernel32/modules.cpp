/*
 * Keeps one process-wide list of loaded modules, found by name or by handle, and answers the Win32
 * loader calls from it. A module is either a set of exports registered by code in the process, or
 * a shared object opened with dlopen. LoadLibraryA tries the registered ones first, then the
 * layer's own system libraries, then an explicit path. The public functions take the list's mutex
 * for their whole run, and the helpers that receive a Modules& expect it to be held already.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <cctype>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "handles.h"
#include "internal.h"
#include "win32/files.h"
#include "win32/module.h"

using namespace win32_internal;

namespace {

// The two kinds of module are told apart by `library`: when it is null, GetProcAddress looks in
// `exports`, otherwise it asks dlsym. The destructor gives back the one dlopen reference the
// module owns, so it must run once per opened object.
struct Module : HandleObject {
  ~Module() override {
    if (library != nullptr) dlclose(library);
  }
  std::string name;  // the file name; empty for the process image
  std::map<std::string, FARPROC> exports;
  const Win32MessageTable* messages = nullptr;
  void* library = nullptr;  // set for a shared object
  // Raised by LoadLibraryA and lowered by FreeLibrary; registering a module or asking for its
  // handle leaves it alone.
  int references = 0;
};

struct Modules {
  std::mutex mutex;
  std::vector<std::pair<HMODULE, std::shared_ptr<Module>>> list;
  // Null until first asked for; see image().
  HMODULE image = nullptr;
};

// A local static is built on first use, so registration also works from the constructor of a
// global object, as ntdll's does, whatever the order in which globals are initialised.
Modules& modules() {
  static Modules m;
  return m;
}

// The handle table gets its copy of the pointer first; moving it into the list earlier would leave
// nothing to insert.
HMODULE add(Modules& m, std::shared_ptr<Module> module) {
  const auto handle = reinterpret_cast<HMODULE>(insert_handle(module));
  m.list.emplace_back(handle, std::move(module));
  return handle;
}

// Creates the entry for the process image on first request. Its name stays empty, which by_name
// skips, so it can be reached only by its handle.
HMODULE image(Modules& m) {
  if (m.image == nullptr) m.image = add(m, std::make_shared<Module>());
  return m.image;
}

// "C:\Windows\system32\NEWDEV" -> "NEWDEV.dll".
std::string file_name(std::string_view path) {
  const std::size_t cut = path.find_last_of("\\/");
  std::string name(cut == std::string_view::npos ? path : path.substr(cut + 1));
  if (name.find('.') == std::string::npos) name += ".dll";
  return name;
}

// Ignores case and returns the first match, or a null pair. The pair holds its own shared_ptr, so
// the module stays alive even if its list entry is erased.
std::pair<HMODULE, std::shared_ptr<Module>> by_name(Modules& m, std::string_view name) {
  for (const auto& entry : m.list)
    if (!entry.second->name.empty() && equal_nocase(entry.second->name, name)) return entry;
  return {};
}

std::pair<HMODULE, std::shared_ptr<Module>> by_handle(Modules& m, HMODULE handle) {
  for (const auto& entry : m.list)
    if (entry.first == handle) return entry;
  return {};
}

// The folder of the layer's own libraries, where each system DLL's stand-in
// lives as libzel_<name>.so.
std::string layer_folder() {
  // Finds the object that contains LoadLibraryA itself and takes its folder, so the libraries are
  // found wherever the layer is installed. A name without a slash means the current folder.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LoadLibraryA), &info) == 0 || info.dli_fname == nullptr) return {};
  const std::string self = info.dli_fname;
  const std::size_t cut = self.find_last_of('/');
  return cut == std::string::npos ? std::string(".") : self.substr(0, cut);
}

// "newdev.dll" or "C:\Windows\system32\NEWDEV.DLL" -> the layer's
// libzel_newdev.so when it exists; empty for any other name.
std::string system_library(std::string_view name) {
  const std::size_t cut = name.find_last_of("\\/");
  // A bare name passes; a name with a folder passes only if that folder is system32, in any case
  // but written with backslashes.
  if (cut != std::string_view::npos && !equal_nocase(name.substr(0, cut), "C:\\Windows\\system32")) return {};
  std::string file = upper_copy(file_name(name));
  // "NEWDEV.DLL" has 10 characters and is cut to "NEWDEV", then lowered to "newdev". A plain
  // ".DLL" has nothing before the extension and is refused.
  if (file.size() <= 4 || file.compare(file.size() - 4, 4, ".DLL") != 0) return {};
  file.resize(file.size() - 4);
  for (char& c : file) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string path = layer_folder() + "/libzel_" + file + ".so";
  return access(path.c_str(), R_OK) == 0 ? path : std::string();
}

// Opens a shared object by its host path; the same object opened twice is
// one module.
HMODULE open_host_object(Modules& m, const std::string& host) {
  // RTLD_NOW makes an unresolved symbol fail here rather than at a first call later; RTLD_LOCAL
  // keeps the symbols out of the lookup of other libraries.
  void* library = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
  for (auto& [handle, module] : m.list) {
    if (module->library == library) {
      // dlopen returns the same pointer for an object already open but counts the call again.
      // Closing it at once keeps one dlopen reference per Module, which its destructor releases.
      dlclose(library);
      ++module->references;
      return handle;
    }
  }
  auto module = std::make_shared<Module>();
  module->name = file_name(host);
  module->library = library;
  module->references = 1;
  return add(m, std::move(module));
}

HMODULE open_shared_object(Modules& m, const char* path) {
  std::string host;
  if (!win32_to_host_path(path, host)) return fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
  return open_host_object(m, host);
}

}  // namespace

HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
  if (lpLibFileName == nullptr || *lpLibFileName == '\0') return fail(ERROR_INVALID_PARAMETER, static_cast<HMODULE>(nullptr));
  Modules& m = modules();
  std::lock_guard lock(m.mutex);
  // Only registered modules are taken by name here. A shared object goes through dlopen again, so
  // that two files with the same name in different folders are not mixed up.
  if (auto [handle, module] = by_name(m, file_name(lpLibFileName)); module && module->library == nullptr) {
    ++module->references;
    return handle;
  }
  if (const std::string system = system_library(lpLibFileName); !system.empty()) return open_host_object(m, system);
  // A bare name is not searched for in other folders: unless registered or a system library, it is
  // not found.
  if (std::string_view(lpLibFileName).find_first_of("\\/") == std::string_view::npos)
    return fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
  return open_shared_object(m, lpLibFileName);
}

BOOL FreeLibrary(HMODULE hLibModule) {
  Modules& m = modules();
  std::lock_guard lock(m.mutex);
  auto [handle, module] = by_handle(m, hLibModule);
  if (!module) return fail(ERROR_INVALID_HANDLE, FALSE);
  if (module->references > 0) --module->references;
  // Registered modules and the image have no library and stay listed at zero references, so their
  // handles remain valid.
  if (module->library != nullptr && module->references == 0) {
    // The list's pointer goes first, then the handle; the local `module` still holds the object
    // until this function returns.
    std::erase_if(m.list, [h = handle](const auto& entry) { return entry.first == h; });
    remove_handle_as<Module>(reinterpret_cast<HANDLE>(handle));
  }
  return TRUE;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  Modules& m = modules();
  std::lock_guard lock(m.mutex);
  auto [handle, module] = by_handle(m, hModule);
  if (!module) return fail(ERROR_INVALID_HANDLE, static_cast<FARPROC>(nullptr));
  // Windows passes an ordinal as a pointer value below 0x10000, for example 5, which must not be
  // read as a string. Lookup by ordinal is answered as not found.
  if (lpProcName == nullptr || (reinterpret_cast<std::uintptr_t>(lpProcName) >> 16) == 0)
    return fail(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
  if (module->library != nullptr) {
    void* symbol = dlsym(module->library, lpProcName);
    return symbol != nullptr ? reinterpret_cast<FARPROC>(symbol) : fail(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
  }
  const auto it = module->exports.find(lpProcName);
  return it != module->exports.end() ? it->second : fail(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
}

HMODULE GetModuleHandleA(LPCSTR lpModuleName) {
  Modules& m = modules();
  std::lock_guard lock(m.mutex);
  // A null name means the process image. No reference is added on either path, so the caller has
  // nothing to free.
  if (lpModuleName == nullptr) return image(m);
  auto [handle, module] = by_name(m, file_name(lpModuleName));
  return module ? handle : fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
}

// Registering a name again keeps the handle and replaces its exports and messages, so handles
// already given out see the new contents. Of two exports with the same name the later wins, and
// null names are skipped.
HMODULE win32_register_module(const char* name, std::span<const Win32ModuleExport> exports,
                              const Win32MessageTable* messages) {
  if (name == nullptr || *name == '\0') return fail(ERROR_INVALID_PARAMETER, static_cast<HMODULE>(nullptr));
  Modules& m = modules();
  std::lock_guard lock(m.mutex);
  auto [handle, module] = by_name(m, file_name(name));
  if (!module || module->library != nullptr) {
    module = std::make_shared<Module>();
    module->name = file_name(name);
    handle = add(m, module);
  }
  module->exports.clear();
  for (const auto& e : exports)
    if (e.name != nullptr) module->exports[e.name] = e.proc;
  module->messages = messages;
  return handle;
}

void win32_set_image_messages(const Win32MessageTable* messages) {
  Modules& m = modules();
  std::lock_guard lock(m.mutex);
  // image() creates the entry if needed, so the lookup by its handle finds it.
  by_handle(m, image(m)).second->messages = messages;
}

namespace win32_internal {

// A null handle stands for the process image. Success may still yield a null table, when the
// module has no messages; `error` is written only on failure.
bool module_messages(HMODULE module, const Win32MessageTable*& table, DWORD& error) {
  Modules& m = modules();
  std::lock_guard lock(m.mutex);
  auto entry = by_handle(m, module == nullptr ? image(m) : module);
  if (!entry.second) {
    error = ERROR_INVALID_HANDLE;
    return false;
  }
  table = entry.second->messages;
  return true;
}

}  // namespace win32_internal
