#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "internal.h"
#include "win32/machine.h"

namespace fs = std::filesystem;

namespace {

struct RootState {
  std::mutex mutex;
  std::string explicit_root;
  std::string prepared;  // the root whose layout exists
  unsigned epoch = 1;
};

RootState& state() {
  static RootState s;
  return s;
}

// Whether this library runs from where an installation put it, as a program
// of the package finds it through its RUNPATH.
bool installed() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&win32_root_path), &info) == 0 || info.dli_fname == nullptr) return false;
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(fs::path(info.dli_fname), ec).parent_path();
  return !ec && folder == fs::weakly_canonical(ZEL_INSTALLED_LIBRARY_DIR, ec) && !ec;
}

std::string default_root() {
  const char* env = std::getenv("ZELDAQ_ROOT");
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr) home = h;
  if (home.empty()) {
    const passwd* pw = getpwuid(getuid());
    if (pw != nullptr && pw->pw_dir != nullptr) home = pw->pw_dir;
  }
  return win32_internal::default_root_for(env != nullptr ? env : "", home);
}

// The root asked for, absolute and without a trailing slash; empty (last
// error set) when none can be named.
std::string resolve(const std::string& wanted) {
  if (wanted.empty()) return win32_internal::fail(ERROR_PATH_NOT_FOUND, std::string());
  std::error_code ec;
  std::string absolute = fs::absolute(wanted, ec).lexically_normal().string();
  if (ec) return win32_internal::fail(win32_internal::error_from_errno(ec.value()), std::string());
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  return absolute;
}

// One folder, made or found: a system folder never writable by others than
// its owner (one an earlier layout left so is mended, since a member must not
// replace what an administrator installed); a private folder exactly
// PRIVATE_FOLDER_MODE, whatever the umask. Only the owner can change a mode.
bool make_folder(const fs::path& folder, bool shared, std::error_code& ec) {
  const unsigned mode = shared ? PRIVATE_FOLDER_MODE : SYSTEM_FOLDER_MODE;
  struct stat st{};
  if ((mkdir(folder.c_str(), mode & 0777) != 0 && errno != EEXIST) || stat(folder.c_str(), &st) != 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    ec = std::make_error_code(std::errc::not_a_directory);
    return false;
  }
  const unsigned wanted = shared ? mode : st.st_mode & 07777 & ~0022u;
  if (st.st_uid == geteuid() && (st.st_mode & 07777) != wanted) chmod(folder.c_str(), wanted);
  return true;
}

// The system folders of `relative` under `base`.
bool make_folders(const fs::path& base, const char* relative, std::error_code& ec) {
  fs::path folder = base;
  for (const fs::path& part : fs::path(relative)) {
    folder /= part;
    if (!make_folder(folder, false, ec)) return false;
  }
  return true;
}

// Drive C: with the Windows folder that installers expect to find, and the
// folder of the machine's data.
bool prepare_layout(const fs::path& root, std::error_code& ec) {
  fs::create_directories(root, ec);
  if (ec) return false;
  for (const char* dir : {"drive_c/Windows/inf", "drive_c/Windows/system32/drivers", "drive_c/Windows/SysWOW64"})
    if (!make_folders(root, dir, ec)) return false;
  return make_folder(root / "drive_c" / "ProgramData", true, ec);
}

}  // namespace

namespace win32_internal {
std::string default_root_for(const std::string& zeldaq_root, const std::string& home) {
  if (!zeldaq_root.empty()) return zeldaq_root;
  static const bool is_installed = installed();
  if (is_installed) return ZEL_STATE_ROOT;
  return home.empty() ? std::string() : home + "/.zeldaq";
}

unsigned root_epoch() {
  std::lock_guard lock(state().mutex);
  return state().epoch;
}
}  // namespace win32_internal

std::string win32_root_path() {
  RootState& s = state();
  std::lock_guard lock(s.mutex);
  return resolve(s.explicit_root.empty() ? default_root() : s.explicit_root);
}

bool win32_root_lacks_hive(const std::string& root) {
  const std::string named = root.empty() ? win32_root_path() : resolve(root);
  struct stat st {};
  return !named.empty() && stat((named + "/registry.db").c_str(), &st) != 0 && errno == ENOENT;
}

std::string win32_root() {
  RootState& s = state();
  std::lock_guard lock(s.mutex);
  const std::string root = resolve(s.explicit_root.empty() ? default_root() : s.explicit_root);
  if (root.empty() || root == s.prepared) return root;
  std::error_code ec;
  if (!prepare_layout(root, ec))
    return win32_internal::fail(win32_internal::error_from_errno(ec.value()), std::string());
  if (!s.prepared.empty()) ++s.epoch;
  s.prepared = root;
  return root;
}

bool win32_set_root(const std::string& dir) {
  std::string previous;
  {
    std::lock_guard lock(state().mutex);
    previous = std::exchange(state().explicit_root, dir);
    // Back to the default: it is laid out when first used, not now, so that a
    // process that only leaves its own root never creates the default one.
    if (dir.empty()) {
      if (!state().prepared.empty()) ++state().epoch;
      state().prepared.clear();
      return true;
    }
  }
  if (!win32_root().empty()) return true;
  const DWORD error = GetLastError();
  std::lock_guard lock(state().mutex);
  state().explicit_root = previous;
  return win32_internal::fail(error, false);
}

bool win32_trusted_owner(unsigned uid) {
  if (uid == 0 || uid == geteuid()) return true;
  struct stat root{};
  const std::string machine = win32_root_path();
  return !machine.empty() && stat(machine.c_str(), &root) == 0 && uid == root.st_uid;
}

bool win32_trusted_database(const std::string& host_path, std::string& why) {
  struct stat st{};
  if (lstat(host_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    why = host_path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = host_path + " is not a regular file";
    return false;
  }
  if (!win32_trusted_owner(st.st_uid)) {
    why = host_path + " belongs to uid " + std::to_string(st.st_uid) + ", neither root nor the machine root's owner";
    return false;
  }
  return true;
}
