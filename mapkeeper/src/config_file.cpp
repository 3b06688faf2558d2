#include "config_file.h"

#include <cerrno>

#include "log.h"
#include "win32/files.h"

void WriteLine(FILE* out, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputs("\r\n", out);
}

FILE* OpenConfigFile(const char* name, const char* mode) {
  FILE* file = nullptr;
  if (const errno_t error = fopen_s(&file, name, mode); error != 0)
    LogMessage("Open the configuration file %s failed: %d\n", name, error);
  return file;
}

bool CloseWrittenFile(FILE* out, const char* name) {
  const bool written = std::fflush(out) == 0 && std::ferror(out) == 0;
  const int error = errno;
  const bool closed = std::fclose(out) == 0;
  if (written && closed) return true;
  LogMessage("Write the configuration file %s failed: %d\n", name, written ? errno : error);
  return false;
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
