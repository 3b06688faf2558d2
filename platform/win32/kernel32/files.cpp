/*
 * Serves Win32 calls that search, query, copy and delete files, create folders and name the
 * Windows folders, on top of POSIX calls. Path arguments go through win32_to_host_path before the
 * host is touched, and failures found here set the last error and return the call's failure value.
 * A search lists its folder once in FindFirstFileA and keeps the result behind a handle, which
 * FindNextFileA walks and FindClose removes. CopyFileA builds a complete temporary file beside the
 * target and then gives it the target's name, so a half-written target is never visible.
 * Temporaries carry their writer's pid, by which later copies to the same target, and its
 * deletion, clear those of dead writers.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "handles.h"
#include "internal.h"
#include "win32/files.h"
#include "win32/machine.h"

using namespace win32_internal;

namespace {

struct FoundEntry {
  std::string name;
  struct stat st;
};

// The listing is a snapshot: files created or removed after FindFirstFileA don't change what the
// search returns. `next` is the index of the entry that the next FindNextFileA reports.
struct FindHandle : HandleObject {
  std::vector<FoundEntry> entries;
  std::size_t next = 0;
};

// Counts 100 ns steps from 1601, so one second after the 1970 epoch gives 116444736010000000. A
// negative tv_sec, for a time before 1970, still gives the right sum because the unsigned
// arithmetic wraps. The result is split because FILETIME holds two 32-bit halves, low one first.
FILETIME to_filetime(const timespec& ts) {
  constexpr std::uint64_t EPOCH_DIFFERENCE = 116444736000000000ull;  // 1601 to 1970 in 100 ns
  const std::uint64_t t = EPOCH_DIFFERENCE + static_cast<std::uint64_t>(ts.tv_sec) * 10000000ull +
                          static_cast<std::uint64_t>(ts.tv_nsec) / 100;
  return {static_cast<DWORD>(t & 0xFFFFFFFF), static_cast<DWORD>(t >> 32)};
}

// FILE_ATTRIBUTE_NORMAL stands only when no other attribute does: a file of mode 0644 is NORMAL,
// one of mode 0444 is READONLY alone. Only the owner's write bit counts, whoever is calling.
DWORD attributes_of(const struct stat& st) {
  DWORD attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
  if (!(st.st_mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

void fill(const FoundEntry& e, WIN32_FIND_DATAA& data) {
  std::memset(&data, 0, sizeof data);
  data.dwFileAttributes = attributes_of(e.st);
  data.ftCreationTime = to_filetime(e.st.st_ctim);
  data.ftLastAccessTime = to_filetime(e.st.st_atim);
  data.ftLastWriteTime = to_filetime(e.st.st_mtim);
  // A folder reports size 0. Larger sizes span both halves: 5368709120 bytes (5 GiB) gives high 1
  // and low 1073741824.
  const auto size = static_cast<std::uint64_t>(S_ISDIR(e.st.st_mode) ? 0 : e.st.st_size);
  data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFF);
  // std::string_view-style copy writes no NUL; the memset above supplies it, and list_matching has
  // already dropped names of MAX_PATH characters or more, so one always remains.
  e.name.copy(data.cFileName, e.name.size());
}

// The entries of `dir` matching `pattern`, in case-insensitive name order.
std::vector<FoundEntry> list_matching(const std::string& dir, std::string_view pattern, bool with_dots) {
  std::vector<FoundEntry> found;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return found;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    const bool dots = name == "." || name == "..";
    if ((dots && !with_dots) || name.size() >= MAX_PATH || !wildcard_match(pattern, name)) continue;
    FoundEntry entry{name, {}};
    // stat follows links, so an entry describes the link's target. A link that leads nowhere, or a
    // file removed since readdir, is left out of the listing.
    if (stat((dir + "/" + name).c_str(), &entry.st) == 0) found.push_back(std::move(entry));
  }
  closedir(d);
  // Folding to upper case also places punctuation: '_' (0x5F) sorts after 'Z' (0x5A), so "aab"
  // comes before "a_b".
  std::sort(found.begin(), found.end(),
            [](const FoundEntry& a, const FoundEntry& b) { return upper_copy(a.name) < upper_copy(b.name); });
  return found;
}

UINT windows_folder(std::string_view path, LPSTR buffer, UINT size) { return copy_out(path, buffer, size); }

// Whether a running process has the file mapped, as a program has the
// libraries it loaded: Windows refuses to delete such a file.
bool mapped_by_a_process(const struct stat& file) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool mapped = false;
  while (const dirent* e = mapped ? nullptr : readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    FILE* maps = std::fopen((std::string("/proc/") + e->d_name + "/maps").c_str(), "r");
    if (maps == nullptr) continue;  // the process has gone, or is not ours to read
    char line[4096];
    while (!mapped && std::fgets(line, sizeof line, maps) != nullptr) {
      unsigned major_number = 0, minor_number = 0;
      unsigned long long inode = 0;
      // A maps line reads "range perms offset 08:01 1234 path"; the first three fields are
      // skipped, giving device 8:1 and inode 1234. Comparing device and inode rather than the path
      // finds the file under whatever name it was mapped.
      mapped = std::sscanf(line, "%*s %*s %*s %x:%x %llu", &major_number, &minor_number, &inode) == 3 &&
               inode == file.st_ino && makedev(major_number, minor_number) == file.st_dev;
    }
    std::fclose(maps);
  }
  closedir(proc);
  return mapped;
}

}  // namespace

UINT GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize) { return windows_folder("C:\\Windows", lpBuffer, uSize); }
UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) { return windows_folder("C:\\Windows\\system32", lpBuffer, uSize); }
UINT GetSystemWow64DirectoryA(LPSTR lpBuffer, UINT uSize) {
  return windows_folder("C:\\Windows\\SysWOW64", lpBuffer, uSize);
}

HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData) {
  if (lpFileName == nullptr || lpFindFileData == nullptr) return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  const std::string_view path(lpFileName);
  const std::size_t cut = path.find_last_of("\\/");
  const std::string_view pattern = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // The folder keeps its trailing separator, so "C:\*" is looked up in "C:\" and not in "C:".
  std::string folder = cut == std::string_view::npos ? std::string(".") : std::string(path.substr(0, cut + 1));
  // A drive without a separator, such as "C:*.inf", is refused here; otherwise the whole text
  // would be taken as a pattern for the current folder.
  if (cut == std::string_view::npos && path.size() >= 2 && path[1] == ':') return fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
  std::string dir;
  if (!win32_to_host_path(folder.c_str(), dir)) return INVALID_HANDLE_VALUE;
  struct stat st{};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
  // A path that ends in a separator has no pattern. Testing this after the folder lets a missing
  // folder report ERROR_PATH_NOT_FOUND first.
  if (pattern.empty()) return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  auto find = std::make_shared<FindHandle>();
  // "." and ".." are listed except in the root of drive C:.
  find->entries = list_matching(dir, pattern, dir != drive_c_root());
  if (find->entries.empty()) return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  fill(find->entries[0], *lpFindFileData);
  find->next = 1;
  return insert_handle(std::move(find));
}

BOOL FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData) {
  const auto find = find_handle_as<FindHandle>(hFindFile);
  if (!find) return fail(ERROR_INVALID_HANDLE, FALSE);
  if (lpFindFileData == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
  // `next` stays at the end, so repeated calls keep answering ERROR_NO_MORE_FILES.
  if (find->next >= find->entries.size()) return fail(ERROR_NO_MORE_FILES, FALSE);
  fill(find->entries[find->next++], *lpFindFileData);
  return TRUE;
}

BOOL FindClose(HANDLE hFindFile) {
  return remove_handle_as<FindHandle>(hFindFile) ? TRUE : fail(ERROR_INVALID_HANDLE, FALSE);
}

DWORD GetFileAttributesA(LPCSTR lpFileName) {
  std::string host;
  if (!win32_to_host_path(lpFileName, host)) return INVALID_FILE_ATTRIBUTES;
  struct stat st{};
  if (stat(host.c_str(), &st) != 0)
    return fail(errno == ENOENT ? missing_error(host) : error_from_errno(errno), INVALID_FILE_ATTRIBUTES);
  return attributes_of(st);
}

namespace {

bool copy_contents(int from, int to) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(from, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take less than asked: if 4096 of 65536 bytes go out, the next round continues at
    // offset 4096. An interrupted write is tried again.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(to, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno != EINTR) return false;
      if (put > 0) done += put;
    }
  }
}

// A copy is written to "<target>.~copy-<pid>.XXXXXX" and renamed over the
// target; the writer's pid tells a copy in progress from one whose writer
// was killed.
constexpr char COPY_MARK[] = ".~copy-";

// Removes what copies to `target` left behind when their writers died.
void remove_abandoned_copies(const std::string& target) {
  const std::size_t cut = target.find_last_of('/');
  const std::string folder = cut == std::string::npos ? std::string(".") : target.substr(0, cut);
  // Without a '/', cut is npos and cut + 1 wraps to 0, so the whole target is the file name.
  const std::string prefix = target.substr(cut + 1) + COPY_MARK;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    // Signal 0 only tests for the process. For "a.sys.~copy-4711.Ab12Cd" strtol stops at the dot
    // and yields 4711; only ESRCH proves that writer gone, while EPERM means it exists and its
    // file stays.
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) unlink((folder + "/" + name).c_str());
  }
  closedir(dir);
}

// Writes a copy of `source` (open, described by `st`) to a new temporary file
// beside `target`; returns its path, or empty with the last error set.
// The process's umask, read without changing it (which would race with other
// threads' file creation); the kernel reports it since Linux 4.7.
mode_t process_umask() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  unsigned mask = 0;
  bool found = false;
  char line[128];
  while (status != nullptr && !found && std::fgets(line, sizeof line, status) != nullptr)
    found = std::sscanf(line, "Umask: %o", &mask) == 1;
  if (status != nullptr) std::fclose(status);
  if (found) return static_cast<mode_t>(mask);
  // Reached only when the status file gave no mask: umask can be read only by setting it, so it is
  // changed briefly and put back.
  const mode_t old = umask(022);
  umask(old);
  return old;
}

std::string write_temporary(int source, const struct stat& st, const std::string& target) {
  remove_abandoned_copies(target);
  // Being in the target's folder keeps the temporary on the same file system, which link and
  // rename require. mkstemp fills in the X's in place, so `temp` then holds the real name.
  std::string temp = target + COPY_MARK + std::to_string(getpid()) + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : error_from_errno(errno), std::string());
  const timespec times[2] = {st.st_atim, st.st_mtim};
  // A new file as every other writer's: the source's mode less the creator's umask.
  const mode_t mode = st.st_mode & 07777 & ~process_umask();
  // The times are set last because writing the contents would change them again. The mode is set
  // explicitly since mkstemp creates the file for its owner alone; a source of 0777 under umask
  // 022 becomes 0755.
  const bool ok = copy_contents(source, fd) && fchmod(fd, mode) == 0 && futimens(fd, times) == 0;
  // Saved before close, which may overwrite errno. close stands first in the condition below so
  // that the descriptor is released on failure too.
  const int err = errno;
  if (close(fd) != 0 || !ok) {
    unlink(temp.c_str());
    return fail(error_from_errno(ok ? errno : err), std::string());
  }
  return temp;
}

}  // namespace

BOOL CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists) {
  std::string from, to;
  if (!win32_to_host_path(lpExistingFileName, from) || !win32_to_host_path(lpNewFileName, to)) return FALSE;
  // The copy takes the target's name; a link or another user's file there
  // is what a member of a writable folder would have put in its way.
  struct stat existing{};
  if (lstat(to.c_str(), &existing) == 0 && (!S_ISREG(existing.st_mode) || !win32_trusted_owner(existing.st_uid)))
    return fail(ERROR_ACCESS_DENIED, FALSE);
  const int source = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return fail(errno == ENOENT ? missing_error(from) : error_from_errno(errno), FALSE);
  struct stat st{};
  std::string temp;
  // A folder can be opened for reading, so it is refused here rather than by open.
  if (fstat(source, &st) != 0 || S_ISDIR(st.st_mode))
    SetLastError(ERROR_ACCESS_DENIED);
  else
    temp = write_temporary(source, st, to);
  close(source);
  if (temp.empty()) return FALSE;
  // link() refuses an existing target atomically; rename() replaces it atomically.
  const int rc = bFailIfExists ? link(temp.c_str(), to.c_str()) : rename(temp.c_str(), to.c_str());
  const int err = errno;
  // After link the file has two names and the temporary one must go; after a successful rename it
  // no longer exists and this unlink does nothing. errno was saved first because unlink may change
  // it.
  unlink(temp.c_str());
  if (rc == 0) return TRUE;
  return fail(err == EEXIST ? ERROR_FILE_EXISTS : error_from_errno(err), FALSE);
}

BOOL DeleteFileA(LPCSTR lpFileName) {
  std::string host;
  if (!win32_to_host_path(lpFileName, host)) return FALSE;
  struct stat st{};
  // lstat looks at a link itself, so a link to a folder is not refused as a folder, and unlink
  // removes the link and leaves its target.
  const bool exists = lstat(host.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED, FALSE);
  if (exists && S_ISREG(st.st_mode) && mapped_by_a_process(st)) return fail(ERROR_ACCESS_DENIED, FALSE);
  remove_abandoned_copies(host);
  if (unlink(host.c_str()) == 0) return TRUE;
  return fail(errno == ENOENT ? missing_error(host) : error_from_errno(errno), FALSE);
}

BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES) {
  std::string host;
  if (!win32_to_host_path(lpPathName, host)) return FALSE;
  if (mkdir(host.c_str(), 0777) == 0) return TRUE;
  // For mkdir, ENOENT means that a folder on the way is missing, hence the path error and not the
  // file one.
  return fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : error_from_errno(errno), FALSE);
}
