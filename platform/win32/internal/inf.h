// The INF reader: the subset of the setup information format that driver
// packages use (Version, Manufacturer, decorated Models, install sections,
// CopyFiles, DestinationDirs, AddService, Include/Needs,
// SourceDisksNames/Files, Strings and their localized sections). A file is
// read in one pass whatever its number of sections. A malformed file is
// refused with a setup error code and a sentence saying where and why; the
// reader never reads outside its input.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "win32/types.h"

namespace win32_internal::inf {

inline constexpr std::size_t MAX_INF_SIZE = 1 << 20;
inline constexpr std::size_t MAX_LINE = 4096;
inline constexpr std::size_t MAX_SECTION_NAME = 255;

// The folders a driver's image may be in: the drivers folder (dirid 12) and
// the driver store's repository (dirid 13 is the package's folder there).
inline constexpr char DRIVERS_FOLDER[] = "C:\\Windows\\System32\\drivers";
inline constexpr char REPOSITORY_FOLDER[] = "C:\\Windows\\System32\\DriverStore\\FileRepository";

struct Line {
  std::string key;                  // empty when the line has no '='
  std::vector<std::string> fields;  // %strings% already replaced
  unsigned number = 0;              // in the file, from 1
};

struct Section {
  std::string name;
  std::vector<Line> lines;
  std::unordered_map<std::string, std::size_t> keys;  // upper-cased key -> its first line
};

// What a file is read for: an amd64 machine of this version and language.
struct Platform {
  DWORD major = 10;
  DWORD minor = 0;
  DWORD build = 19045;
  DWORD product_type = 1;  // VER_NT_WORKSTATION
  DWORD suite_mask = 0x100;  // VER_SUITE_SINGLEUSERTS
  WORD language = 0x0409;  // the system's LANGID (English, United States)
};

// The machine root's platform, from its hive (the version calls' answers).
Platform machine_platform();

// One model of the package: what a device with one of `ids` gets.
struct Model {
  std::string description;
  std::string manufacturer;
  std::string install_section;      // as the Models line names it, undecorated
  std::vector<std::string> ids;     // hardware id, then compatible ids
};

// DriverVer: "mm/dd/yyyy,a.b.c.d".
struct DriverVer {
  DWORDLONG date = 0;     // a FILETIME (midnight UTC); 0 when absent or malformed
  DWORDLONG version = 0;  // a.b.c.d, 16 bits each
  std::string date_text;  // "m-d-yyyy", as Windows records it; empty with date 0
  std::string version_text;
};

// A file to copy at installation.
struct FileCopy {
  std::string source;       // relative to the package folder
  std::string destination;  // full Windows path
};

struct Service {
  std::string name;  // empty: the null service (the device runs without one)
  DWORD flags = 0;
  DWORD type = 0;
  DWORD start = 0;
  DWORD error_control = 0;
  std::string binary;  // full Windows path
};

class InfFile {
 public:
  explicit InfFile(const Platform& platform = {}) : platform_(platform) {}

  // ERROR_SUCCESS, or the setup error with `why` ("line 12: ...").
  DWORD parse(std::string_view bytes, std::string& why);
  // Reads and parses a file by its Windows path.
  DWORD load(const std::string& path, std::string& why);

  // Where dirid 13 leads: the package's folder in the driver store. Until it
  // is set, the repository itself stands for it.
  void set_store_folder(const std::string& folder) { store_folder_ = folder; }

  const Section* section(std::string_view name) const;
  // The fields of `key` in `section`, and the first of them; empty when absent.
  std::vector<std::string> values(std::string_view section, std::string_view key) const;
  std::string value(std::string_view section, std::string_view key) const;
  DriverVer driver_ver() const;

  // Models for this platform, in file order: of each manufacturer, the
  // models section whose amd64 decoration best fits the platform's version.
  std::vector<Model> models() const;
  // Every id that a models section of any manufacturer names, whatever its
  // decoration, upper-cased, each once: a device without one of them fits
  // the package on no version of Windows.
  std::vector<std::string> all_ids() const;
  // The install section with this platform's decoration that exists
  // (".NTamd64", ".NT", none); empty when none does.
  std::string install_section(const std::string& base) const;
  // What an install section copies, and the services a services section
  // ("<install>.Services") adds (none when it does not exist); false with the
  // error and why when the package does not say it fully or points outside
  // the folders a package may write. A service's image must be a file in
  // system32\drivers or in the package's store folder.
  bool file_copies(const std::string& section, std::vector<FileCopy>& out, DWORD& error, std::string& why) const;
  bool services(const std::string& services_section, std::vector<Service>& out, DWORD& error, std::string& why) const;
  // Every file the package carries (its SourceDisksFiles), relative to the
  // package folder; false when one names a place outside it.
  bool package_files(std::vector<std::string>& out) const;
  // Checks every model's installation as it would be made (install section,
  // copies, services) and the package's files: ERROR_SUCCESS or the error
  // with why. A package is checked before it is published.
  DWORD check_package(std::string& why) const;
  // Where a file of [SourceDisksFiles] lies relative to the package folder
  // (its disk's and its own subfolder, then its name); empty when it is not
  // listed or would leave the folder.
  std::string source_of(const std::string& file) const;

 private:
  DWORD read_text(const std::string& text, std::string& why);
  static void index_keys(Section& s);
  std::size_t slot_of(std::size_t hash, std::string_view name) const;
  std::size_t add_section(std::string name);
  void finish_sections();
  std::string expand(std::string_view text) const;
  const Line* string_line(std::string_view name) const;
  std::string chosen_models(const Line& manufacturer) const;
  std::string dirid_folder(const std::string& id_text) const;
  bool destination_of(const std::string& copy_section, std::string& folder) const;

  Platform platform_;
  std::string store_folder_ = REPOSITORY_FOLDER;
  std::vector<Section> sections_;
  // Sections by name, open-addressed: (hash of the upper-cased name, section
  // + 1; 0 for a free slot), so that a section costs no allocation of its
  // own and a file of many sections costs what its size does.
  std::vector<std::pair<std::size_t, std::size_t>> index_;
  const Section* strings_ = nullptr;                    // the strings section for the language
};

// "a.b.c.d" packed into 64 bits, 16 bits each (missing parts 0).
DWORDLONG pack_version(const std::string& version);

// A Windows path for a directory id (10 the Windows folder, 11 system32, 12
// drivers, 17 INF); empty for an id the reader does not know. Dirid 13
// depends on the package (InfFile::set_store_folder).
std::string dirid_path(unsigned dirid);

}  // namespace win32_internal::inf
