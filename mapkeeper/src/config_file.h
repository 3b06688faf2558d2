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

// Opens a configuration file; logs and answers NULL on failure.
FILE* OpenConfigFile(const char* name, const char* mode);

// A configuration file being written. It is written beside its name and put
// in its place whole by Commit, so that a write that fails (a full disk) or is
// refused leaves the old file as it was. A name that is no regular file (a
// device such as /dev/stdout) is written in place.
class ConfigFileWriter {
 public:
  ConfigFileWriter() = default;
  ConfigFileWriter(const ConfigFileWriter&) = delete;
  ConfigFileWriter& operator=(const ConfigFileWriter&) = delete;
  ~ConfigFileWriter();  // discards what was not committed

  // Creates the file to write; false (logged) when it cannot be.
  bool Create(const char* name);
  FILE* Get() const { return file_; }
  // The data cannot be carried by the format: nothing will take the name.
  void Refuse() { refused_ = true; }
  // Closes the file and puts it in place. False (logged) when any of it
  // failed to reach the disk; false, and nothing put in place, when refused.
  bool Commit();

 private:
  void Discard();

  std::string name_;
  std::string temporary_;  // empty: written in place
  FILE* file_ = nullptr;
  bool refused_ = false;
};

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
