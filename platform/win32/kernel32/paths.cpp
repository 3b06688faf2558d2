/*
 * Maps Windows path strings to host paths and opens, removes and renames files through that
 * mapping. Names go through win32_to_host_path first, which picks a starting folder and has
 * resolve walk the components, matching existing ones without regard to case. A mapping that fails
 * leaves its reason in the last error; the C-style calls turn that into errno, while MoveFileExA
 * returns FALSE and leaves it in place.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <vector>

#include "internal.h"
#include "win32/files.h"
#include "win32/machine.h"
#include "win32/move.h"

using namespace win32_internal;

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The entry of `dir` that equals `name` ignoring case, preferring an exact match.
std::string find_entry(const std::string& dir, const std::string& name) {
  // The exact spelling is tried first, so it wins where "Readme" and "README" both exist, and it
  // saves a scan of the folder. lstat lets a dangling link count as an entry.
  struct stat st{};
  if (lstat((dir + "/" + name).c_str(), &st) == 0) return name;
  // An empty `dir` means the host's root, since resolve adds the slash before each component
  // itself.
  DIR* d = opendir(dir.empty() ? "/" : dir.c_str());
  if (d == nullptr) return {};
  std::string found;
  while (const dirent* e = readdir(d)) {
    if (equal_nocase(e->d_name, name)) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

// Runs of separators give no empty parts: "\a//b\" yields "a" and "b". The loop goes one step past
// the end to flush the last part, so the size test must come before path[i] is read.
std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i])) {
      if (i > start) parts.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Appends the components to `base`, looking each existing one up ignoring case.
// `floor` is how far ".." may climb back (the drive's root).
std::string resolve(std::string base, const std::vector<std::string>& parts, std::size_t floor) {
  // Below a missing component nothing can exist, so the parts after it are taken as spelled,
  // without a lookup.
  bool exists = true;
  for (const std::string& part : parts) {
    if (part == ".") continue;
    if (part == "..") {
      const std::size_t cut = base.rfind('/');
      // With `base` "/r/drive_c/a" and `floor` 10, the last slash is at 10 and the cut leaves
      // "/r/drive_c". Another ".." finds the size equal to `floor` and changes nothing.
      if (base.size() > floor && cut != std::string::npos && cut >= floor) base.resize(cut);
      continue;
    }
    std::string actual = exists ? find_entry(base, part) : std::string();
    exists = !actual.empty();
    // A missing part keeps the caller's spelling, so a file created there gets the name that was
    // asked for.
    base += "/" + (exists ? actual : part);
  }
  return base;
}

}  // namespace

namespace win32_internal {

// An empty root is passed on as empty; otherwise the result would be "/drive_c" on the host
// itself.
std::string drive_c_root() {
  const std::string root = win32_root();
  return root.empty() ? root : root + "/drive_c";
}

// For "/r/a/b.txt" the answer depends on "/r/a": if it is a folder, only the file is missing,
// otherwise the path is.
DWORD missing_error(const std::string& host_path) {
  const std::size_t cut = host_path.rfind('/');
  if (cut == std::string::npos) return ERROR_FILE_NOT_FOUND;
  struct stat st{};
  const std::string dir = cut == 0 ? "/" : host_path.substr(0, cut);
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// Only the latest star is remembered; on a mismatch it swallows one more character and matching
// resumes behind it. "a*c" against "abcc" first pairs the star with "b", finds a "c" left over,
// then widens the star to "bc" and succeeds.
bool wildcard_match(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    // The star is tested before plain characters because a host name may itself contain '*'.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || upper_1252(static_cast<unsigned char>(pattern[p])) ==
                                                               upper_1252(static_cast<unsigned char>(name[n])))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Here the name is used up. "read.*" against "read" stops at the dot and goes on to the
  // shortened pattern; each such call drops two characters, so the recursion ends.
  if (p == pattern.size()) return true;
  // "name.*" also matches "name", as Windows does for names without an extension.
  return pattern.size() >= 2 && pattern.ends_with(".*") && wildcard_match(pattern.substr(0, pattern.size() - 2), name);
}

}  // namespace win32_internal

// `host` is written only on success. The order of the tests matters: a leading '/' marks a host
// path, taken unchanged, so a path that reaches the later separator tests can only start with a
// backslash.
bool win32_to_host_path(const char* path, std::string& host) {
  if (path == nullptr || *path == '\0') return fail(ERROR_PATH_NOT_FOUND, false);
  const std::string_view p(path);
  // MAX_PATH counts the terminating NUL, so a path of exactly that many characters is already too
  // long.
  if (p.size() >= MAX_PATH) return fail(ERROR_FILENAME_EXCED_RANGE, false);
  if (p.front() == '/') {
    host = p;
    return true;
  }
  const bool has_drive = p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]));
  if (has_drive && std::toupper(static_cast<unsigned char>(p[0])) != 'C') return fail(ERROR_PATH_NOT_FOUND, false);
  if (!has_drive && p.size() >= 2 && is_separator(p[0]) && is_separator(p[1])) return fail(ERROR_BAD_PATHNAME, false);
  if (has_drive || is_separator(p.front())) {
    const std::string drive = drive_c_root();
    if (drive.empty()) return false;
    host = resolve(drive, split_components(p.substr(has_drive ? 2 : 0)), drive.size());
    return true;
  }
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return fail(error_from_errno(errno), false);
  // At the host's root the base must be empty, or the result would start with two slashes.
  const std::string base = std::strcmp(cwd, "/") == 0 ? std::string() : std::string(cwd);
  host = resolve(base, split_components(p), 0);
  return true;
}

namespace {

// Runs a C runtime call on mapped paths, turning a mapping failure into errno.
int errno_for_last_error() { return GetLastError() == ERROR_FILENAME_EXCED_RANGE ? ENAMETOOLONG : ENOENT; }

}  // namespace

errno_t fopen_s(FILE** file, const char* path, const char* mode) {
  if (file == nullptr) return EINVAL;
  *file = path == nullptr || mode == nullptr ? nullptr : win32_fopen(path, mode);
  if (*file != nullptr) return 0;
  return path == nullptr || mode == nullptr ? EINVAL : errno;
}

namespace {

// A file opened for writing, never through a link at its name and never one
// of another user (root's aside): on Windows a standard user can plant no link
// for another to write through, and here any member of a writable folder can.
// The file is opened without truncation and checked before it is cut, so
// nothing can be swapped in between. Null with errno set (EACCES refused).
FILE* open_for_writing(const std::string& host, const std::string& mode) {
  const bool plus = mode.find('+') != std::string::npos;
  int flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  if (mode[0] == 'a') flags |= O_APPEND;
  if (mode.find('x') != std::string::npos) flags |= O_EXCL;
  const int fd = open(host.c_str(), flags, 0666);
  if (fd < 0) {
    // O_NOFOLLOW reports a link at the name as ELOOP; callers get the same EACCES as for a refused
    // owner.
    if (errno == ELOOP) errno = EACCES;
    return nullptr;
  }
  struct stat st{};
  int error = 0;
  // Cutting comes last, after the owner check, and only for regular files, since ftruncate fails
  // on pipes and devices. fdopen does not truncate, even for "w".
  if (fstat(fd, &st) != 0)
    error = errno;
  else if (!win32_trusted_owner(st.st_uid))
    error = EACCES;
  else if (mode[0] == 'w' && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0)
    error = errno;
  // O_EXCL has already done the work of 'x', which is not among the modes POSIX defines for
  // fdopen.
  std::string fd_mode = mode;
  fd_mode.erase(std::remove(fd_mode.begin(), fd_mode.end(), 'x'), fd_mode.end());
  FILE* f = error == 0 ? fdopen(fd, fd_mode.c_str()) : nullptr;
  // Until fdopen succeeds the descriptor belongs to this function; afterwards the FILE owns it.
  // The error is put back after close, which may change errno.
  if (f == nullptr) {
    if (error == 0) error = errno;
    close(fd);
    errno = error;
  }
  return f;
}

}  // namespace

FILE* win32_fopen(const char* path, const char* mode) {
  std::string host;
  if (!win32_to_host_path(path, host)) {
    errno = errno_for_last_error();
    return nullptr;
  }
  std::string host_mode;
  // Drops the text flag, so "rt" becomes "r". A null mode leaves the string empty, which is tested
  // before its first character is used.
  for (const char* m = mode; m != nullptr && *m != '\0'; ++m)
    if (*m != 't') host_mode += *m;
  FILE* f = !host_mode.empty() && (host_mode[0] == 'w' || host_mode[0] == 'a') ? open_for_writing(host, host_mode)
                                                                                : std::fopen(host.c_str(), host_mode.c_str());
  if (f == nullptr) SetLastError(error_from_errno(errno));
  return f;
}

int win32_remove(const char* path) {
  std::string host;
  if (!win32_to_host_path(path, host)) {
    errno = errno_for_last_error();
    return -1;
  }
  return std::remove(host.c_str());
}

namespace {

// A rename is on the disk once the folder holding the new name is.
bool sync_folder_of(const std::string& host) {
  // "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives the working directory.
  const std::size_t slash = host.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : host.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(error_from_errno(errno), false);
  const bool synced = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  return synced || fail(error_from_errno(error), false);
}

}  // namespace

BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags) {
  if (lpExistingFileName == nullptr || lpNewFileName == nullptr ||
      (dwFlags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) != 0)
    return fail(ERROR_INVALID_PARAMETER, FALSE);
  std::string host_from, host_to;
  if (!win32_to_host_path(lpExistingFileName, host_from) || !win32_to_host_path(lpNewFileName, host_to)) return FALSE;
  struct stat existing;
  // rename replaces an existing target silently, so without the replace flag the target has to be
  // looked for first.
  if (!(dwFlags & MOVEFILE_REPLACE_EXISTING) && ::stat(host_to.c_str(), &existing) == 0)
    return fail(ERROR_ALREADY_EXISTS, FALSE);
  if (std::rename(host_from.c_str(), host_to.c_str()) != 0) return fail(error_from_errno(errno), FALSE);
  // With write-through, FALSE can also mean that the rename took place but the folder could not be
  // synced.
  return !(dwFlags & MOVEFILE_WRITE_THROUGH) || sync_folder_of(host_to) ? TRUE : FALSE;
}

int win32_rename(const char* from, const char* to) {
  std::string host_from, host_to;
  if (!win32_to_host_path(from, host_from) || !win32_to_host_path(to, host_to)) {
    errno = errno_for_last_error();
    return -1;
  }
  return std::rename(host_from.c_str(), host_to.c_str());
}
