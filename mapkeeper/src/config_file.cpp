#ifdef _WIN32
#define _CRT_RAND_S  // rand_s, for names nobody can foresee
#endif
#include "config_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "log.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/io.h"
#include "win32/move.h"

namespace {

// A full quota is a full disk to the user; Windows has no quotas in errno.
bool IsDiskFull(int error) {
#ifdef _WIN32
  return error == ENOSPC;
#else
  return error == ENOSPC || error == EDQUOT;
#endif
}

void LogOpenFailure(const char* name, int error) {
  LogMessage("Open the configuration file %s failed: %d\n", name, error);
  if (IsDiskFull(error)) LogMessage("The disk is full\n");
}

// Why a write did not land: the C runtime's error number for the file's own
// calls, the system's error code for the move into place; a full disk is
// said as such.
void LogWriteFailure(const std::string& name, int code, bool disk_full, const std::string& words) {
  LogMessage("Write the configuration file %s failed: %d (%s)\n", name.c_str(), code,
             disk_full ? "disk full" : words.c_str());
}

void LogRuntimeWriteFailure(const std::string& name, int error) {
  LogWriteFailure(name, error, IsDiskFull(error), std::strerror(error));
}

void LogMoveFailure(const std::string& name, DWORD code) {
  LogWriteFailure(name, static_cast<int>(code), code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL,
                  SystemText(code));
}

// Where the name lives for the file system's own questions: the layer maps a
// Windows path onto its drive C:; on Windows the path is the path itself.
bool HostPath(const char* name, std::string& host) {
#ifdef _WIN32
  host = name;
  return true;
#else
  return win32_to_host_path(name, host);
#endif
}

// Whether the name is written beside and renamed over: a new file or a
// regular one. A device must never be replaced by a file.
bool WrittenBeside(const char* name) {
  std::string host;
  if (!HostPath(name, host)) return true;
  std::error_code error;
  const auto status = std::filesystem::status(host, error);
  return !std::filesystem::exists(status) || std::filesystem::is_regular_file(status);
}

// A target that a member of a writable folder could have put there is
// refused: a link, which a write in place would follow to whatever it names,
// or a file of another user.
bool TargetAllowed(const char* name) {
#ifdef _WIN32
  (void)name;
  return true;
#else
  std::string host;
  struct stat st{};
  if (!HostPath(name, host) || lstat(host.c_str(), &st) != 0) return true;  // the open says why
  return !S_ISLNK(st.st_mode) && (st.st_uid == geteuid() || st.st_uid == 0);
#endif
}

// The temporary beside `name`: created exclusively under a name nobody can
// foresee, so that no link or file put there beforehand is written through.
// Its mode is what a new file of the process would get. Null with errno set.
FILE* CreateTemporary(const std::string& name, std::string& temporary) {
#ifdef _WIN32
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned int draw = 0;
    if (rand_s(&draw) != 0) return nullptr;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.partial", draw);
    FILE* file = nullptr;
    if (fopen_s(&file, (name + suffix).c_str(), "wbx") == 0) {
      temporary = name + suffix;
      return file;
    }
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
#else
  std::string host;
  if (!HostPath(name.c_str(), host)) return nullptr;
  const std::string suffix = ".partial";
  std::string pattern = host + ".XXXXXX" + suffix;
  const int fd = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return nullptr;
  const mode_t mask = umask(0);
  umask(mask);
  FILE* file = fchmod(fd, 0666 & ~mask) == 0 ? fdopen(fd, "wb") : nullptr;
  if (file == nullptr) {
    const int error = errno;
    close(fd);
    unlink(pattern.c_str());
    errno = error;
    return nullptr;
  }
  temporary = name + pattern.substr(host.size());
  return file;
#endif
}

}  // namespace

void WriteLine(FILE* out, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputs("\r\n", out);
}

FILE* OpenConfigFile(const char* name, const char* mode) {
  FILE* file = nullptr;
  if (const errno_t error = fopen_s(&file, name, mode); error != 0) LogOpenFailure(name, error);
  return file;
}

ConfigFileWriter::~ConfigFileWriter() { Discard(); }

bool ConfigFileWriter::Create(const char* name) {
  name_ = name;
  if (!TargetAllowed(name)) {
    LogOpenFailure(name, EACCES);
    return false;
  }
  if (!WrittenBeside(name)) {
    if (const errno_t error = fopen_s(&file_, name, "wb"); error != 0) LogOpenFailure(name, error);
  } else if ((file_ = CreateTemporary(name_, temporary_)) == nullptr) {
    LogOpenFailure(name, errno);
  }
  return file_ != nullptr;
}

bool ConfigFileWriter::Commit() {
  if (file_ == nullptr || refused_) return false;
  // What takes the old file's place is on the disk first, so that a crash
  // after the move cannot leave the name with less than the whole file.
  const bool written = std::fflush(file_) == 0 && std::ferror(file_) == 0 &&
                       (temporary_.empty() || _commit(_fileno(file_)) == 0);
  const int error = errno;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  const int close_error = errno;
  if (!written || !closed) {
    LogRuntimeWriteFailure(name_, !written ? error : close_error);
  } else if (!temporary_.empty() && !MoveFileExA(temporary_.c_str(), name_.c_str(),
                                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    LogMoveFailure(name_, GetLastError());
  } else {
    temporary_.clear();
    return true;
  }
  Discard();
  return false;
}

void ConfigFileWriter::Discard() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  if (!temporary_.empty()) DeleteFileA(temporary_.c_str());
  temporary_.clear();
}

LineReader::Result LineReader::Read(std::size_t limit, std::string& line) {
  line.clear();
  int c = std::getc(in_);
  if (c == EOF) return Result::kEnd;
  bool too_long = false;
  for (; c != EOF && c != '\n'; c = std::getc(in_)) {
    // One more than the limit is kept so that a CR before the LF still fits.
    if (line.size() <= limit) line += static_cast<char>(c);
    else too_long = true;
  }
  if (!line.empty() && line.back() == '\r' && c == '\n') line.pop_back();
  if (too_long || line.size() > limit) {
    line.clear();
    ++too_long_lines_;
    return Result::kTooLong;
  }
  return Result::kLine;
}

bool LineReader::AtSectionStart() {
  const int c = std::getc(in_);
  if (c != EOF) std::ungetc(c, in_);
  return c == '[';
}
