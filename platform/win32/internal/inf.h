// The INF reader: the subset of the setup information format that driver
// packages use (Version, Manufacturer, decorated Models, install sections,
// CopyFiles, DestinationDirs, AddService, SourceDisksNames/Files, Strings).
// A malformed file is refused with a setup error code and a sentence saying
// where and why; the reader never reads outside its input.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "win32/types.h"

namespace win32_internal::inf {

inline constexpr std::size_t MAX_INF_SIZE = 1 << 20;
inline constexpr std::size_t MAX_LINE = 4096;
inline constexpr std::size_t MAX_SECTION_NAME = 255;

struct Line {
  std::string key;                  // empty when the line has no '='
  std::vector<std::string> fields;  // %strings% already replaced
  unsigned number = 0;              // in the file, from 1
};

struct Section {
  std::string name;
  std::vector<Line> lines;
};

// One model of the package: what a device with one of `ids` gets.
struct Model {
  std::string description;
  std::string manufacturer;
  std::string install_section;      // as the Models line names it, undecorated
  std::vector<std::string> ids;     // hardware id, then compatible ids
};

// A file to copy at installation.
struct FileCopy {
  std::string source;       // relative to the package folder
  std::string destination;  // full Windows path
};

struct Service {
  std::string name;
  DWORD flags = 0;
  DWORD type = 0;
  DWORD start = 0;
  DWORD error_control = 0;
  std::string binary;  // full Windows path
};

class InfFile {
 public:
  // ERROR_SUCCESS, or the setup error with `why` ("line 12: ...").
  DWORD parse(std::string_view bytes, std::string& why);
  // Reads and parses a file by its Windows path.
  DWORD load(const std::string& path, std::string& why);

  const Section* section(std::string_view name) const;
  // The fields of `key` in `section`, and the first of them; empty when absent.
  std::vector<std::string> values(std::string_view section, std::string_view key) const;
  std::string value(std::string_view section, std::string_view key) const;

  // Models for this platform, in file order.
  std::vector<Model> models() const;
  // The install section with this platform's decoration that exists
  // (".NTamd64", ".NT", none); empty when none does.
  std::string install_section(const std::string& base) const;
  // What the install section copies and the services it adds; false with the
  // error and why when the package does not say it fully.
  bool file_copies(const std::string& section, std::vector<FileCopy>& out, DWORD& error, std::string& why) const;
  bool services(const std::string& section, std::vector<Service>& out, DWORD& error, std::string& why) const;
  // Every file the package carries (its SourceDisksFiles), relative to the
  // package folder; false when one names a place outside it.
  bool package_files(std::vector<std::string>& out) const;

 private:
  std::string expand(std::string_view text) const;
  bool destination_of(const std::string& copy_section, std::string& folder) const;
  std::string source_of(const std::string& file) const;
  std::vector<Section> sections_;
};

// A Windows path for a directory id (10 the Windows folder, 11 system32, 12
// drivers, 17 INF); empty for an id the reader does not know.
std::string dirid_path(unsigned dirid);

}  // namespace win32_internal::inf
