// Installing a driver on a node: the package staged, its files copied to
// where the INF says, its services added, the node's software key written.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>

#include "devtree.h"
#include "inf.h"
#include "internal.h"
#include "setup.h"
#include "win32/cfgmgr32.h"
#include "win32/regstr.h"
#include "win32/files.h"
#include "win32/setupapi.h"

using namespace win32_internal;
using namespace win32_internal::devtree;
using win32_internal::setup::INF_FOLDER;

namespace {

// Installs one driver on one device node. install_driver first makes sure the package is
// published, then reads its INF into a Plan of file copies and services, and only after the whole
// plan is built and accepted does it copy files, write service keys and finally fill in the node
// and its software key. The steps share no state beyond the registry, the file system and the Plan
// and Source objects passed between them; each returns a Win32 error code and the first failure
// ends the installation. Work done by earlier steps is not undone. installed_driver is the reading
// side, rebuilding a DriverInfo from the values that write_node stored.
constexpr DWORD SPSVCINST_ASSOCSERVICE = 0x2;
constexpr char WINDOWS_FOLDER[] = "C:\\Windows\\";

// The length is size() + 1 so that the stored REG_SZ includes its terminating NUL, which c_str()
// guarantees is there.
LONG write_text(const std::string& key, const char* name, const std::string& text) {
  return write_value(key, name, REG_SZ, std::string_view(text.c_str(), text.size() + 1));
}

// The published name of the driver's package, staging it when it is not
// published yet; a published INF names itself.
DWORD published_name(const setup::DriverInfo& d, std::string& published) {
  // For "C:\Windows\INF\oem3.inf" the folder part is compared with the INF folder and the name is
  // "oem3.inf". A path with no separator always goes to staging.
  const std::size_t cut = d.inf_path.find_last_of("\\/");
  const std::string name = cut == std::string::npos ? d.inf_path : d.inf_path.substr(cut + 1);
  std::string folder;
  // Lying in the INF folder is not enough: the name must also have a store record with a usable
  // folder. Any other INF, even one in that folder, is staged like a new package.
  if (cut != std::string::npos && equal_nocase(d.inf_path.substr(0, cut), INF_FOLDER) &&
      setup::store_folder(name, folder) == ERROR_SUCCESS && !folder.empty()) {
    published = name;
    return ERROR_SUCCESS;
  }
  const DWORD e = setup::stage_package(d.inf_path, SP_COPY_NOOVERWRITE, published);
  // With SP_COPY_NOOVERWRITE, stage_package reports an identical package already in the store as
  // ERROR_FILE_EXISTS, but has set published to its existing name by then, so here it counts as
  // success.
  return e == ERROR_FILE_EXISTS ? ERROR_SUCCESS : e;
}

// What one installation does: files to copy (sources as full Windows paths)
// and services to add, the sections it Needs from the INFs it Includes
// taken in.
struct Plan {
  std::vector<inf::FileCopy> copies;
  std::vector<inf::Service> services;
};

// An INF the installation reads, with the folder its files come from.
struct Source {
  inf::InfFile file;
  std::string folder;
};

// Adds one section's entries to the plan, either services or file copies depending on the flag. It
// does not look at Include or Needs, which is what keeps Needs from nesting.
DWORD add_section(const Source& source, const std::string& section, bool services, Plan& plan, std::string& why) {
  DWORD e = ERROR_SUCCESS;
  if (services) return source.file.services(section, plan.services, e, why) ? ERROR_SUCCESS : e;
  std::vector<inf::FileCopy> copies;
  if (!source.file.file_copies(section, copies, e, why)) return e;
  // Source names in the INF are relative, so each gets the folder of the INF that listed it. This
  // must happen here, because the plan mixes entries from several INFs and no longer knows where
  // each came from.
  for (inf::FileCopy& c : copies) plan.copies.push_back({source.folder + "\\" + c.source, std::move(c.destination)});
  return ERROR_SUCCESS;
}

// An INF of the INF folder that a section Includes, with its store folder
// when it is a published package's.
DWORD load_include(const std::string& name, const std::string& store_folder_of_package, Source& out, std::string& why) {
  // The name goes into both a registry key and a file path below, so it must be a bare file name.
  if (name.empty() || name.find_first_of("\\/:") != std::string::npos || name == "." || name == "..") {
    why = "Include names a file outside the INF folder: " + name;
    return ERROR_GENERAL_SYNTAX;
  }
  std::string store;
  if (DWORD e = setup::store_folder(name, store); e != ERROR_SUCCESS) return e;
  // An INF without a store record takes its files from the INF folder itself, while its store
  // folder is set to that of the package including it. A published one uses its own store folder
  // for both.
  out.folder = store.empty() ? std::string(INF_FOLDER) : store;
  out.file.set_store_folder(store.empty() ? store_folder_of_package : store);
  return out.file.load(std::string(INF_FOLDER) + "\\" + name, why);
}

// The section itself, then the sections it Needs, each looked for in the
// package's INF and then in the INFs the section Includes (Needs does not
// nest, as on Windows).
DWORD add_with_needs(const Source& package, const std::string& section, bool services, Plan& plan, std::string& why) {
  // The services section is optional, and its absence adds nothing. A missing install section gets
  // no such exemption and is left to add_section.
  if (services && package.file.section(section) == nullptr) return ERROR_SUCCESS;
  if (DWORD e = add_section(package, section, services, plan, why); e != ERROR_SUCCESS) return e;
  // All includes are loaded before any Needs is resolved. The owner pointer below points into this
  // vector, so nothing may be appended once that loop has begun.
  std::vector<Source> included;
  for (const std::string& name : package.file.values(section, "Include")) {
    if (name.empty()) continue;
    included.emplace_back();
    if (DWORD e = load_include(name, package.folder, included.back(), why); e != ERROR_SUCCESS) return e;
  }
  for (const std::string& needed : package.file.values(section, "Needs")) {
    if (needed.empty()) continue;
    // The package's own section wins over one of the same name in an include; among the includes,
    // the first listed wins.
    const Source* owner = package.file.section(needed) != nullptr ? &package : nullptr;
    for (const Source& s : included)
      if (owner == nullptr && s.file.section(needed) != nullptr) owner = &s;
    if (owner == nullptr) {
      why = "the section [" + needed + "] that [" + section + "] Needs is in none of its INFs";
      return ERROR_SECTION_NOT_FOUND;
    }
    if (DWORD e = add_section(*owner, needed, services, plan, why); e != ERROR_SUCCESS) return e;
  }
  return ERROR_SUCCESS;
}

// File copies come from the section itself and services from its companion: "Foo.NT" is paired
// with "Foo.NT.Services". Each of the two has its own Include and Needs.
DWORD plan_install(const Source& package, const std::string& section, Plan& plan, std::string& why) {
  if (DWORD e = add_with_needs(package, section, false, plan, why); e != ERROR_SUCCESS) return e;
  return add_with_needs(package, section + ".Services", true, plan, why);
}

// As Windows installs a device only with its function driver: a service the
// INF associates with it, the null one ("AddService=,2") included, unless its
// bus says it can run raw. Otherwise the node would count as started with
// nothing running on it.
bool has_function_driver(const std::string& id, const Plan& plan) {
  // Services taken in through Needs count too, since they are already in the plan.
  for (const inf::Service& s : plan.services)
    if (s.flags & SPSVCINST_ASSOCSERVICE) return true;
  return (read_dword(node_path(id), "Capabilities", 0) & CM_DEVCAP_RAWDEVICEOK) != 0;
}

// What says that a file was not changed since it was looked at: a change
// moves its status change time, which no caller can set back.
struct Stamp {
  dev_t device;
  ino_t inode;
  off_t size;
  timespec changed;
  bool operator==(const Stamp& o) const {
    return device == o.device && inode == o.inode && size == o.size && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

bool stamp_of(const std::string& host, Stamp& out) {
  struct stat st{};
  if (stat(host.c_str(), &st) != 0) return false;
  out = {st.st_dev, st.st_ino, st.st_size, st.st_ctim};
  return true;
}

bool same_bytes(const std::string& from, const std::string& to) {
  std::ifstream a(from, std::ios::binary), b(to, std::ios::binary);
  if (!a || !b) return false;
  a.seekg(0, std::ios::end);
  b.seekg(0, std::ios::end);
  if (a.tellg() != b.tellg()) return false;
  a.seekg(0);
  b.seekg(0);
  char x[65536], y[sizeof x];
  while (a && b) {
    a.read(x, sizeof x);
    b.read(y, sizeof y);
    if (a.gcount() != b.gcount() || std::memcmp(x, y, static_cast<std::size_t>(a.gcount())) != 0) return false;
  }
  return a.eof() && b.eof();
}

// Whether the destination already holds the source's bytes. Devices of one
// package share its files: copying them again for each device would write
// (and on a rename over the old file, flush) the same bytes once per device.
// A pair found equal stays so, without reading them again, while neither
// file changes.
bool same_contents(const std::string& source, const std::string& destination) {
  std::string from, to;
  if (!win32_to_host_path(source.c_str(), from) || !win32_to_host_path(destination.c_str(), to)) return false;
  Stamp a{}, b{};
  if (!stamp_of(from, a) || !stamp_of(to, b)) return false;
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, std::pair<Stamp, Stamp>> equal;
  const auto pair = std::make_pair(from, to);
  {
    std::lock_guard lock(mutex);
    if (const auto it = equal.find(pair); it != equal.end() && it->second.first == a && it->second.second == b)
      return true;
  }
  if (!same_bytes(from, to)) return false;
  std::lock_guard lock(mutex);
  equal[pair] = {a, b};
  return true;
}

// A kernel image is copied every time all the same: the Plug and Play
// manager keeps the file of a running image mapped, so that it cannot be
// deleted, and a fresh copy is what leaves the installed path free for an
// uninstallation while a device of it runs on (vetoed until a restart).
bool driver_image(const std::string& destination) {
  const std::string folder = std::string(inf::DRIVERS_FOLDER) + "\\";
  return destination.size() > folder.size() && equal_nocase(destination.substr(0, folder.size()), folder);
}

DWORD copy_files(const std::vector<inf::FileCopy>& copies) {
  for (const inf::FileCopy& c : copies) {
    // A file the package runs from its store folder (dirid 13) is there already.
    if (equal_nocase(c.source, c.destination) || (!driver_image(c.destination) && same_contents(c.source, c.destination)))
      continue;
    if (!setup::make_folders(c.destination.substr(0, c.destination.find_last_of('\\')))) return ERROR_CANNOT_MAKE;
    if (!CopyFileA(c.source.c_str(), c.destination.c_str(), FALSE)) return GetLastError();
  }
  return ERROR_SUCCESS;
}

// "C:\Windows\System32\drivers\x.sys" -> "\SystemRoot\System32\drivers\x.sys".
std::string image_path(const std::string& binary) {
  // The comparison is strict, so the bare folder with nothing after it is returned unchanged, as
  // is a path elsewhere.
  if (binary.size() > std::strlen(WINDOWS_FOLDER) &&
      equal_nocase(binary.substr(0, std::strlen(WINDOWS_FOLDER)), WINDOWS_FOLDER))
    return "\\SystemRoot\\" + binary.substr(std::strlen(WINDOWS_FOLDER));
  return binary;
}

DWORD add_services(const std::vector<inf::Service>& services, std::string& associated) {
  for (const inf::Service& s : services) {
    // The null service: the device is to run without one.
    if (s.name.empty()) continue;
    const std::string key = std::string(SERVICES_KEY) + "\\" + s.name;
    const std::string image = image_path(s.binary);
    if (write_dword(key, "Type", s.type) != ERROR_SUCCESS || write_dword(key, "Start", s.start) != ERROR_SUCCESS ||
        write_dword(key, "ErrorControl", s.error_control) != ERROR_SUCCESS ||
        write_value(key, "ImagePath", REG_EXPAND_SZ, std::string_view(image.c_str(), image.size() + 1)) != ERROR_SUCCESS)
      return ERROR_PNP_REGISTRY_ERROR;
    // If several services carry the flag, the last named one wins. With only the null service,
    // associated stays empty and write_node removes the node's Service value.
    if (s.flags & SPSVCINST_ASSOCSERVICE) associated = s.name;
  }
  return ERROR_SUCCESS;
}

// What ranks the driver against another later (installed_driver).
bool write_driver_ver(const std::string& software, const setup::DriverInfo& d, const inf::DriverVer& v) {
  // Stored as eight raw bytes, which installed_driver copies back into a date of the same size;
  // the two must change together.
  const DWORDLONG date = d.date;
  return write_text(software, "DriverVersion", v.version_text) == ERROR_SUCCESS &&
         write_text(software, "DriverDate", v.date_text) == ERROR_SUCCESS &&
         write_value(software, "DriverDateData", REG_BINARY, std::string_view(reinterpret_cast<const char*>(&date), 8)) ==
             ERROR_SUCCESS &&
         write_dword(software, "DriverRank", d.rank) == ERROR_SUCCESS;
}

// The node's software key: the one it has, else the first free number.
std::string driver_key(const std::string& id, const std::string& class_guid) {
  const std::string current = read_string(node_path(id), "Driver");
  if (!current.empty() && equal_nocase(current.substr(0, class_guid.size()), class_guid)) return current;
  // The lowest number no software key of the class has, in one pass over the
  // class's subkeys: they enumerate in name order, in which four-digit
  // numbers are in numeric order, and a pass costs far less than a lookup
  // per number tried (the class has a key per installed device).
  unsigned free = 0;
  Key software_keys;
  if (open_key(std::string(CLASS_KEY) + "\\" + class_guid, KEY_ENUMERATE_SUB_KEYS, software_keys) == ERROR_SUCCESS) {
    char name[256];
    for (DWORD i = 0; RegEnumKeyA(software_keys.get(), i, name, sizeof name) == ERROR_SUCCESS; ++i) {
      if (std::strlen(name) != 4 || std::strspn(name, "0123456789") != 4) continue;
      const unsigned n = static_cast<unsigned>(std::atoi(name));
      if (n > free) break;
      if (n == free) ++free;
    }
  }
  if (free >= 10000) return {};
  char number[8];
  std::snprintf(number, sizeof number, "%04u", free);
  return class_guid + "\\" + number;
}

DWORD write_node(const std::string& id, const inf::InfFile& file, const setup::DriverInfo& d,
                 const std::string& published, const std::string& section, const std::string& service) {
  const std::string guid_text_value = file.value("Version", "ClassGuid");
  GUID guid{};
  // A missing or malformed ClassGuid is refused before anything is written. Formatting the parsed
  // value again gives one spelling for key names, whatever the INF used.
  if (!parse_guid(guid_text_value, guid)) return ERROR_INVALID_CLASS;
  const std::string class_guid = guid_text(guid);
  const std::string class_name = file.value("Version", "Class");
  const std::string driver = driver_key(id, class_guid);
  if (driver.empty()) return ERROR_PNP_REGISTRY_ERROR;
  const std::string previous = read_string(node_path(id), "Driver");
  // Reached when the class changed: a node moving from "{A}\0003" to "{B}\0000" has its old
  // software key deleted, so it isn't left without an owner.
  if (!previous.empty() && !equal_nocase(previous, driver)) delete_tree(std::string(CLASS_KEY) + "\\" + previous);
  const std::string software = std::string(CLASS_KEY) + "\\" + driver;
  const std::string node = node_path(id);
  std::string matching = d.matching_id;
  for (char& c : matching) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Clears just the two bits that ask for or report on an installation and keeps the rest: 0x61
  // (disabled, reinstall, failed) becomes 0x01, so a disabled device stays disabled.
  const DWORD flags = read_dword(node, "ConfigFlags", 0) & ~(CONFIGFLAG_REINSTALL | CONFIGFLAG_FAILEDINSTALL);
  // The chain stops at the first failed write. Driver comes last, so a node that had none is not
  // seen by installed_driver until everything else is stored. The comma expression ignores
  // delete_value's result, as there may be no Service value to delete.
  const bool ok = write_text(std::string(CLASS_KEY) + "\\" + class_guid, "Class", class_name) == ERROR_SUCCESS &&
                  write_text(software, "InfPath", published) == ERROR_SUCCESS &&
                  write_text(software, "InfSection", section) == ERROR_SUCCESS &&
                  write_text(software, "ProviderName", d.provider) == ERROR_SUCCESS &&
                  write_text(software, "DriverDesc", d.description) == ERROR_SUCCESS &&
                  write_text(software, "MatchingDeviceId", matching) == ERROR_SUCCESS &&
                  write_driver_ver(software, d, file.driver_ver()) &&
                  write_text(node, "ClassGUID", class_guid) == ERROR_SUCCESS &&
                  write_text(node, "Class", class_name) == ERROR_SUCCESS &&
                  write_text(node, "DeviceDesc", d.description) == ERROR_SUCCESS &&
                  write_text(node, "Mfg", d.manufacturer) == ERROR_SUCCESS &&
                  (service.empty() ? (delete_value(node, "Service"), true) : write_text(node, "Service", service) == ERROR_SUCCESS) &&
                  write_dword(node, "ConfigFlags", flags) == ERROR_SUCCESS &&
                  write_text(node, "Driver", driver) == ERROR_SUCCESS;
  delete_value(control_path(id), "Problem");
  return ok ? ERROR_SUCCESS : ERROR_PNP_REGISTRY_ERROR;
}

}  // namespace

namespace win32_internal::setup {

// Returns false, leaving out untouched, when the node has no Driver value.
bool installed_driver(const std::string& id, DriverInfo& out) {
  const std::string driver = read_string(node_path(id), "Driver");
  if (driver.empty()) return false;
  const std::string software = std::string(CLASS_KEY) + "\\" + driver;
  DWORD type = 0;
  std::string date;
  // A missing, wrongly typed or wrongly sized date becomes zero, which also guarantees the memcpy
  // below its eight bytes.
  if (read_value(software, "DriverDateData", type, date) != ERROR_SUCCESS || type != REG_BINARY || date.size() != 8)
    date.assign(8, '\0');
  out = DriverInfo{};
  out.inf_path = std::string(INF_FOLDER) + "\\" + read_string(software, "InfPath");
  out.section = read_string(software, "InfSection");
  out.description = read_string(software, "DriverDesc");
  out.provider = read_string(software, "ProviderName");
  out.matching_id = read_string(software, "MatchingDeviceId");
  // Lower ranks are better matches on Windows, so a missing rank reads as the worst possible one.
  out.rank = read_dword(software, "DriverRank", 0xFFFFFFFF);
  std::memcpy(&out.date, date.data(), 8);
  out.version = inf::pack_version(read_string(software, "DriverVersion"));
  return true;
}

DWORD install_driver(const std::string& id, const DriverInfo& d, bool& restart) {
  restart = false;
  if (find_node(id).empty()) return ERROR_NO_SUCH_DEVINST;
  std::string published;
  if (DWORD e = published_name(d, published); e != ERROR_SUCCESS) return e;
  Source package;
  if (DWORD e = store_folder(published, package.folder); e != ERROR_SUCCESS) return e;
  package.file.set_store_folder(package.folder);
  std::string why;
  if (DWORD e = package.file.load(std::string(INF_FOLDER) + "\\" + published, why); e != ERROR_SUCCESS) return e;
  const std::string section = package.file.install_section(d.section);
  if (section.empty()) return ERROR_SECTION_NOT_FOUND;
  Plan plan;
  if (DWORD e = plan_install(package, section, plan, why); e != ERROR_SUCCESS) return e;
  if (!has_function_driver(id, plan)) return ERROR_NO_ASSOCIATED_SERVICE;
  if (DWORD e = copy_files(plan.copies); e != ERROR_SUCCESS) return e;
  {
    // The services and the node's values all at once, in one transaction:
    // others never see a node half installed, and the hive takes one commit
    // per installation instead of one per value.
    TreeTransaction writes;
    std::string service;
    if (DWORD e = add_services(plan.services, service); e != ERROR_SUCCESS) return e;
    if (DWORD e = write_node(id, package.file, d, published, section, service); e != ERROR_SUCCESS) return e;
    if (!writes.commit()) return ERROR_PNP_REGISTRY_ERROR;
  }
  restart = !notify_manager(id) || restart_pending(id);
  return ERROR_SUCCESS;
}

}  // namespace win32_internal::setup
