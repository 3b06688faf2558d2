// The configuration file: the text format shared by export, backup and import.
// Lines end in CR LF when written; either CR LF or LF is taken when read.
#pragma once
#include <cstdio>
#include <string>
#include <string_view>

inline constexpr char kFileHeader[] = "[MAPKEEPER4]";
inline constexpr char kSectionStart[] = "[Device#";
// The longest line import reads after the header, its line end not counted;
// export writes none longer.
inline constexpr std::size_t kMaxLineLength = 511;

// Writes one line with its CR LF.
void WriteLine(FILE* out, std::string_view line);

// Creates (truncating) or opens a configuration file; logs and answers NULL
// on failure.
FILE* OpenConfigFile(const char* name, const char* mode);

// Closes a written file; false (logged) when any of it failed to reach the
// disk, so a short file is never reported as written.
bool CloseWrittenFile(FILE* out, const char* name);

// Reads the file line by line with a bound on the line length.
class LineReader {
 public:
  explicit LineReader(FILE* in) : in_(in) {}

  enum class Result { kLine, kTooLong, kEnd };
  // The next line without its line end. A line longer than `limit`
  // characters is consumed whole and answered kTooLong: a cut line must never
  // pass for a line of its own.
  Result Read(std::size_t limit, std::string& line);
  // True when the next line begins with '[' (the end of a section's body).
  bool AtSectionStart();
  // How many lines Read has answered kTooLong so far.
  std::size_t TooLongLines() const { return too_long_lines_; }

 private:
  FILE* in_;
  std::size_t too_long_lines_ = 0;
};
