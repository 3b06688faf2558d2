// The version and language the machine root stands for, read from its hive
// at each call so that a test or an administrator can make a root stand for
// another Windows.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"
#include "win32/registry.h"
#include "win32/version.h"

namespace {

constexpr char CURRENT_VERSION_KEY[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr char LANGUAGE_KEY[] = "SYSTEM\\CurrentControlSet\\Control\\Nls\\Language";

// These values stand wherever the hive gives no usable setting; root_version replaces the parts it
// can read one by one.
struct Version {
  DWORD major = 10, minor = 0, build = 19045;
  BYTE product_type = VER_NT_WORKSTATION;
};

// Owns one open key. A failed open leaves it null and the reads then report nothing, so callers
// need not test for it. Copying is barred because two owners would close the same key twice.
class ReadKey {
 public:
  explicit ReadKey(const char* path) {
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~ReadKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  ReadKey(const ReadKey&) = delete;
  ReadKey& operator=(const ReadKey&) = delete;

  bool number(const char* name, DWORD& out) const {
    DWORD type = 0, v = 0, size = sizeof v;
    if (key_ == nullptr || RegQueryValueExA(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
      return false;
    out = v;
    return true;
  }
  std::string text(const char* name) const {
    char buffer[64] = {};
    // One byte is held back, so the zeroed buffer ends the text even if the stored string has no
    // null. Longer data makes the query fail and yields an empty string.
    DWORD type = 0, size = sizeof buffer - 1;
    if (key_ == nullptr || RegQueryValueExA(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
      return {};
    return buffer;
  }

 private:
  HKEY key_ = nullptr;
};

Version root_version() {
  Version v;
  const ReadKey key(CURRENT_VERSION_KEY);
  DWORD major = 0, minor = 0;
  // Both numbers must be present, or the text form is tried: "6.1" gives 6 and 1. Text that does
  // not parse keeps 10.0.
  if (key.number("CurrentMajorVersionNumber", major) && key.number("CurrentMinorVersionNumber", minor)) {
    v.major = major;
    v.minor = minor;
  } else if (unsigned a = 0, b = 0; std::sscanf(key.text("CurrentVersion").c_str(), "%u.%u", &a, &b) == 2) {
    v.major = a;
    v.minor = b;
  }
  if (unsigned build = 0; std::sscanf(key.text("CurrentBuildNumber").c_str(), "%u", &build) == 1) v.build = build;
  if (win32_internal::equal_nocase(key.text("InstallationType"), "Server")) v.product_type = VER_NT_SERVER;
  return v;
}

}  // namespace

BOOL GetVersionExA(LPOSVERSIONINFOA info) {
  if (info == nullptr) return win32_internal::fail(ERROR_INVALID_PARAMETER, FALSE);
  // The size tells which of the two structures the caller passed. It is saved because the memset
  // below wipes the field.
  const DWORD size = info->dwOSVersionInfoSize;
  if (size != sizeof(OSVERSIONINFOA) && size != sizeof(OSVERSIONINFOEXA))
    return win32_internal::fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  const Version v = root_version();
  std::memset(info, 0, size);
  info->dwOSVersionInfoSize = size;
  info->dwMajorVersion = v.major;
  info->dwMinorVersion = v.minor;
  info->dwBuildNumber = v.build;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  if (size == sizeof(OSVERSIONINFOEXA)) {
    auto* ex = reinterpret_cast<OSVERSIONINFOEXA*>(info);
    ex->wSuiteMask = VER_SUITE_SINGLEUSERTS;
    ex->wProductType = v.product_type;
  }
  return TRUE;
}

LANGID GetSystemDefaultLangID() {
  const std::string text = ReadKey(LANGUAGE_KEY).text("Default");
  // Exactly four hex digits count: "0407" becomes 0x0407, while "407" or a missing value becomes 0
  // and so ends in the 0x0409 default.
  const bool hex = text.size() == 4 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  const unsigned long id = hex ? std::strtoul(text.c_str(), nullptr, 16) : 0;
  return id != 0 ? static_cast<LANGID>(id) : LANGID{0x0409};
}
