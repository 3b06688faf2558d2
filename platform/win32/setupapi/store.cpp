// The driver store: packages published as C:\Windows\INF\oem<N>.inf, each
// with a folder of its files in the FileRepository of
// C:\Windows\System32\DriverStore, recorded in HKLM "SYSTEM\ZelMachine\DriverStore\oem<N>.inf"
// ("OriginalName", "Folder", and "HardwareIds", every id its models name, so
// that a device's arrival reads only the INFs that may fit it). A package is the same package when its INF has
// the same file name and the same bytes.
//
// A process killed at any point leaves a store that the next store operation
// repairs: the published INF is what every search finds, so publishing
// writes it last and uninstalling removes it last; a name with its INF and
// no record, or a record and no INF, is a publication or an uninstallation
// cut short, and the repair finishes taking it away. Store operations of all
// processes take turns on a lock file of the machine root.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "devtree.h"
#include "inf.h"
#include "internal.h"
#include "setup.h"
#include "win32/files.h"
#include "win32/machine.h"
#include "win32/setupapi.h"

using namespace win32_internal;
using namespace win32_internal::devtree;
using win32_internal::setup::INF_FOLDER;
using win32_internal::setup::make_folders;

namespace {

constexpr char STORE_KEY[] = "SYSTEM\\ZelMachine\\DriverStore";
constexpr char REPOSITORY[] = "C:\\Windows\\System32\\DriverStore\\FileRepository";
constexpr unsigned MAX_PUBLISHED = 100000;
// How long a store operation waits for another process's to end.
constexpr auto LOCK_WAIT = std::chrono::seconds(30);

// The machine's store lock, held for the life of the object; the system
// drops it with a killed holder. Only the machine root's owner (zeldaqd's
// user) and root may open it: anyone else who could would hold it and keep
// zeldaqd and the installer waiting. A lock root makes is given to the owner.
class StoreLock {
 public:
  StoreLock() {
    const std::string root = win32_root();
    const std::string run = root + "/run";
    mkdir(run.c_str(), 0770);
    fd_ = open((run + "/driver-store.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    struct stat lock{}, machine{};
    if (fd_ >= 0 && fstat(fd_, &lock) == 0 && stat(root.c_str(), &machine) == 0 && lock.st_uid == geteuid()) {
      if (geteuid() == 0 && machine.st_uid != 0 && fchown(fd_, machine.st_uid, static_cast<gid_t>(-1)) != 0) {
        close(fd_);
        fd_ = -1;
      }
      if (fd_ >= 0) fchmod(fd_, 0600);
    }
    // Without the right to make run/ the lock file is missing as well.
    if (fd_ < 0 && (errno == EACCES || errno == EPERM || errno == ENOENT)) error_ = ERROR_ACCESS_DENIED;
    const auto deadline = std::chrono::steady_clock::now() + LOCK_WAIT;
    while (fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() > deadline) {
        close(fd_);
        fd_ = -1;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  ~StoreLock() {
    if (fd_ >= 0) close(fd_);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  bool held() const { return fd_ >= 0; }
  // Why it is not held: another process holds it, or the caller may not take it.
  DWORD error() const { return error_; }

 private:
  int fd_ = -1;
  DWORD error_ = ERROR_BUSY;
};

DWORD read_file(const std::string& path, std::string& bytes) {
  FILE* f = win32_fopen(path.c_str(), "rb");
  if (f == nullptr) return errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : error_from_errno(errno);
  char chunk[8192];
  std::size_t n;
  bytes.clear();
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0 && bytes.size() <= inf::MAX_INF_SIZE) bytes.append(chunk, n);
  std::fclose(f);
  return ERROR_SUCCESS;
}

std::string folder_of(const std::string& path) {
  const std::size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

// A file of a package folder: a host folder ("/...") takes '/' throughout,
// as Windows paths pass through to the host unchanged there.
std::string join(const std::string& folder, std::string relative) {
  if (folder.empty() || folder.front() != '/') return folder + "\\" + relative;
  for (char& c : relative)
    if (c == '\\') c = '/';
  return folder + "/" + relative;
}

std::string name_of(const std::string& path) {
  const std::size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// "oem12.inf" (any case) -> true.
bool published_form(const std::string& name) {
  const std::string upper = upper_copy(name);
  if (upper.size() < 8 || upper.compare(0, 3, "OEM") != 0 || upper.compare(upper.size() - 4, 4, ".INF") != 0) return false;
  for (std::size_t i = 3; i + 4 < upper.size(); ++i)
    if (upper[i] < '0' || upper[i] > '9') return false;
  return upper.size() - 7 <= 5;
}

void remove_folder(const std::string& windows_path) {
  std::string host;
  std::error_code ec;
  if (win32_to_host_path(windows_path.c_str(), host)) std::filesystem::remove_all(host, ec);
}

bool ends_with_nocase(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && equal_nocase(text.substr(text.size() - suffix.size()), suffix);
}

// The names of a folder's entries (Windows pattern) that pass `keep`.
template <typename Keep>
std::vector<std::string> listed(const std::string& pattern, Keep keep) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found{};
  const HANDLE search = FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do
    if (keep(found)) names.emplace_back(found.cFileName);
  while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

std::vector<std::string> published_files() {
  return listed(std::string(INF_FOLDER) + "\\oem*.inf",
                [](const WIN32_FIND_DATAA& f) { return published_form(f.cFileName); });
}

std::vector<std::string> repository_folders() {
  return listed(std::string(REPOSITORY) + "\\*", [](const WIN32_FIND_DATAA& f) {
    return (f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && std::strcmp(f.cFileName, ".") != 0 &&
           std::strcmp(f.cFileName, "..") != 0;
  });
}

// Whether a folder (Windows path) lies below the repository once every link
// and ".." in it is resolved.
bool in_repository(const std::string& windows_path) {
  std::string host, repository;
  if (!win32_to_host_path(windows_path.c_str(), host) || !win32_to_host_path(REPOSITORY, repository)) return false;
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::weakly_canonical(host, ec);
  if (ec) return false;
  const std::filesystem::path below = folder.lexically_relative(std::filesystem::weakly_canonical(repository, ec));
  return !ec && !below.empty() && below != "." && *below.begin() != "..";
}

std::vector<std::string> record_names() {
  std::vector<std::string> names;
  Key store;
  if (open_key(STORE_KEY, KEY_ENUMERATE_SUB_KEYS, store) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD length = sizeof name;
    if (RegEnumKeyExA(store.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) return names;
    names.emplace_back(name, length);
  }
}

// The published name of the same package, or empty.
std::string find_published(const std::string& original, const std::string& bytes) {
  for (const std::string& name : record_names()) {
    if (!equal_nocase(read_string(std::string(STORE_KEY) + "\\" + name, "OriginalName"), original)) continue;
    std::string published_bytes;
    if (read_file(std::string(INF_FOLDER) + "\\" + name, published_bytes) == ERROR_SUCCESS && published_bytes == bytes)
      return name;
  }
  return {};
}

std::string next_free_name() {
  for (unsigned n = 0; n < MAX_PUBLISHED; ++n) {
    const std::string name = "oem" + std::to_string(n) + ".inf";
    Key existing;
    if (GetFileAttributesA((std::string(INF_FOLDER) + "\\" + name).c_str()) == INVALID_FILE_ATTRIBUTES &&
        open_key(std::string(STORE_KEY) + "\\" + name, KEY_QUERY_VALUE, existing) != ERROR_SUCCESS)
      return name;
  }
  return {};
}

// Copies the package's files from its source folder into the store folder.
DWORD copy_package(const inf::InfFile& file, const std::string& source, const std::string& folder) {
  std::vector<std::string> files;
  if (!file.package_files(files)) return ERROR_GENERAL_SYNTAX;
  for (const std::string& relative : files) {
    const std::string target = folder + "\\" + relative;
    if (!make_folders(folder_of(target))) return ERROR_CANNOT_MAKE;
    if (!CopyFileA(join(source, relative).c_str(), target.c_str(), FALSE)) return GetLastError();
  }
  return ERROR_SUCCESS;
}

// Takes a published name away, its INF last (see above): the repository
// folders named after it ("<INF NAME>_oem<N>", never a path read from the
// hive), the record, the INF.
void unpublish(const std::string& published) {
  const std::string suffix = upper_copy("_" + published.substr(0, published.size() - 4));
  for (const std::string& folder : repository_folders())
    if (ends_with_nocase(folder, suffix)) remove_folder(std::string(REPOSITORY) + "\\" + folder);
  delete_tree(std::string(STORE_KEY) + "\\" + published);
  win32_remove((std::string(INF_FOLDER) + "\\" + published).c_str());
}

DWORD publish(const inf::InfFile& file, const std::string& inf_path, std::string& published) {
  published = next_free_name();
  if (published.empty()) return ERROR_FILE_EXISTS;
  const std::string original = name_of(inf_path);
  const std::string folder = std::string(REPOSITORY) + "\\" + upper_copy(original) + "_" + published.substr(0, published.size() - 4);
  const std::string copy = folder + "\\" + original;
  DWORD e = make_folders(folder) ? copy_package(file, folder_of(inf_path), folder) : ERROR_CANNOT_MAKE;
  if (e == ERROR_SUCCESS && !CopyFileA(inf_path.c_str(), copy.c_str(), FALSE)) e = GetLastError();
  const std::string key = std::string(STORE_KEY) + "\\" + published;
  const std::string ids = join_multi(file.all_ids());
  if (e == ERROR_SUCCESS &&
      (write_value(key, "OriginalName", REG_SZ, std::string_view(original.c_str(), original.size() + 1)) != ERROR_SUCCESS ||
       write_value(key, "Folder", REG_SZ, std::string_view(folder.c_str(), folder.size() + 1)) != ERROR_SUCCESS ||
       write_value(key, "HardwareIds", REG_MULTI_SZ, ids) != ERROR_SUCCESS))
    e = ERROR_PNP_REGISTRY_ERROR;
  // The published INF appears whole, and last: from here on it is published.
  if (e == ERROR_SUCCESS && !CopyFileA(copy.c_str(), (std::string(INF_FOLDER) + "\\" + published).c_str(), TRUE))
    e = GetLastError();
  if (e != ERROR_SUCCESS) {
    unpublish(published);
    published.clear();
  }
  return e;
}

// Finishes what a killed publication or uninstallation left (see above).
void repair() {
  std::set<std::string> infs, records;
  for (const std::string& name : published_files()) infs.insert(upper_copy(name));
  for (const std::string& name : record_names()) records.insert(upper_copy(name));
  for (const std::string& name : infs)
    if (!records.count(name)) unpublish(name);
  for (const std::string& name : records)
    if (!infs.count(name)) unpublish(name);
  for (const std::string& folder : repository_folders()) {
    const std::size_t cut = folder.rfind('_');
    const std::string name = cut == std::string::npos ? std::string() : upper_copy(folder.substr(cut + 1)) + ".INF";
    if (published_form(name) && !infs.count(name) && !records.count(name))
      remove_folder(std::string(REPOSITORY) + "\\" + folder);
  }
}

// Whether a device's driver key names the published INF.
bool in_use(const std::string& published) {
  for (const std::string& id : all_nodes()) {
    const std::string driver = read_string(node_path(id), "Driver");
    if (!driver.empty() && equal_nocase(read_string(std::string(CLASS_KEY) + "\\" + driver, "InfPath"), published))
      return true;
  }
  return false;
}

}  // namespace

namespace win32_internal::setup {

bool make_folders(const std::string& windows_path) {
  std::string host;
  if (!win32_to_host_path(windows_path.c_str(), host)) return false;
  std::error_code ec;
  std::filesystem::create_directories(host, ec);
  return !ec;
}

DWORD stage_package(const std::string& inf_path, DWORD style, std::string& published) {
  published.clear();
  std::string bytes;
  if (DWORD e = read_file(inf_path, bytes); e != ERROR_SUCCESS) return e;
  inf::InfFile file(inf::machine_platform());
  std::string why;
  if (DWORD e = file.parse(bytes, why); e != ERROR_SUCCESS) return e;
  // A package its installation would refuse is never published.
  if (DWORD e = file.check_package(why); e != ERROR_SUCCESS) return e;
  const StoreLock lock;
  if (!lock.held()) return lock.error();
  repair();
  published = find_published(name_of(inf_path), bytes);
  DWORD e = ERROR_SUCCESS;
  if (!published.empty()) {
    if (style & SP_COPY_NOOVERWRITE) return ERROR_FILE_EXISTS;
    std::string folder;
    e = store_folder(published, folder);
    if (e == ERROR_SUCCESS) e = copy_package(file, folder_of(inf_path), folder);
  } else if (style & SP_COPY_OEMINF_CATALOG_ONLY) {
    // Only the package's catalog would go to the store, and there is none
    // to copy: an unpublished package stays unpublished.
    return ERROR_SUCCESS;
  } else {
    if (style & SP_COPY_REPLACEONLY) return ERROR_FILE_NOT_FOUND;
    e = publish(file, inf_path, published);
  }
  if (e == ERROR_SUCCESS && (style & SP_COPY_DELETESOURCE)) DeleteFileA(inf_path.c_str());
  return e;
}

DWORD store_folder(const std::string& published, std::string& folder) {
  folder = read_string(std::string(STORE_KEY) + "\\" + published, "Folder");
  if (folder.empty() || in_repository(folder)) return ERROR_SUCCESS;
  folder.clear();
  return ERROR_BAD_PATHNAME;
}

bool may_fit(const std::string& published, const DeviceIds& ids) {
  DWORD type = 0;
  std::string data;
  if (read_value(std::string(STORE_KEY) + "\\" + published, "HardwareIds", type, data) != ERROR_SUCCESS ||
      type != REG_MULTI_SZ)
    return true;
  for (const std::string& listed : split_multi(data))
    for (const std::vector<std::string>* list : {&ids.hardware, &ids.compatible})
      for (const std::string& id : *list)
        if (equal_nocase(listed, id)) return true;
  return false;
}

}  // namespace win32_internal::setup

BOOL SetupCopyOEMInfA(PCSTR SourceInfFileName, PCSTR, DWORD OEMSourceMediaType, DWORD CopyStyle,
                      PSTR DestinationInfFileName, DWORD DestinationInfFileNameSize, PDWORD RequiredSize,
                      PSTR* DestinationInfFileNameComponent) {
  if (SourceInfFileName == nullptr || *SourceInfFileName == '\0' || OEMSourceMediaType > SPOST_URL)
    return fail(ERROR_INVALID_PARAMETER, FALSE);
  if (DestinationInfFileName == nullptr && DestinationInfFileNameSize != 0) return fail(ERROR_INVALID_PARAMETER, FALSE);
  std::string published;
  const DWORD e = setup::stage_package(SourceInfFileName, CopyStyle, published);
  if (e != ERROR_SUCCESS && e != ERROR_FILE_EXISTS) return fail(e, FALSE);
  // Nothing published (SP_COPY_OEMINF_CATALOG_ONLY): an empty name.
  const std::string full = published.empty() ? std::string() : std::string(INF_FOLDER) + "\\" + published;
  if (RequiredSize != nullptr) *RequiredSize = static_cast<DWORD>(full.size() + 1);
  if (DestinationInfFileName != nullptr) {
    if (DestinationInfFileNameSize < full.size() + 1) return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    std::memcpy(DestinationInfFileName, full.c_str(), full.size() + 1);
    if (DestinationInfFileNameComponent != nullptr)
      *DestinationInfFileNameComponent =
          published.empty() ? nullptr : DestinationInfFileName + (full.size() - published.size());
  }
  return e == ERROR_SUCCESS ? TRUE : fail(e, FALSE);
}

BOOL SetupUninstallOEMInfA(PCSTR InfFileName, DWORD Flags, PVOID Reserved) {
  if (InfFileName == nullptr || Reserved != nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
  if (Flags & ~SUOI_FORCEDELETE) return fail(ERROR_INVALID_FLAGS, FALSE);
  std::string name = InfFileName;
  // A path into the INF folder names the same published file.
  if (const std::size_t cut = name.find_last_of("\\/"); cut != std::string::npos) {
    if (!equal_nocase(name.substr(0, cut), INF_FOLDER)) return fail(ERROR_INVALID_PARAMETER, FALSE);
    name = name.substr(cut + 1);
  }
  if (!published_form(name)) return fail(ERROR_NOT_AN_INSTALLED_OEM_INF, FALSE);
  const StoreLock lock;
  if (!lock.held()) return fail(lock.error(), FALSE);
  const std::string inf_file = std::string(INF_FOLDER) + "\\" + name;
  // An INF whose record is gone is an uninstallation cut short, which the
  // repair finishes: this one, when it is the INF asked for.
  const bool listed = GetFileAttributesA(inf_file.c_str()) != INVALID_FILE_ATTRIBUTES;
  repair();
  if (listed && GetFileAttributesA(inf_file.c_str()) == INVALID_FILE_ATTRIBUTES) return TRUE;
  std::string folder;
  // A record that names a folder outside the store removes nothing at all.
  if (const DWORD e = setup::store_folder(name, folder); e != ERROR_SUCCESS) return fail(e, FALSE);
  if (GetFileAttributesA(inf_file.c_str()) == INVALID_FILE_ATTRIBUTES) return fail(ERROR_FILE_NOT_FOUND, FALSE);
  if (!(Flags & SUOI_FORCEDELETE) && in_use(name)) return fail(ERROR_INF_IN_USE_BY_DEVICES, FALSE);
  unpublish(name);
  return GetFileAttributesA(inf_file.c_str()) == INVALID_FILE_ATTRIBUTES ? TRUE : fail(ERROR_ACCESS_DENIED, FALSE);
}
