// SQLite on drive C:: programs open their databases by Windows path, as they
// do on Windows, and this default file system of SQLite's finds the file the
// way the layer maps every Windows path. Only the full-path step is changed:
// SQLite derives every other name (journal, WAL) from the full path, which is
// then a host path and passes through unchanged.
#include <sqlite3.h>

#include <cstring>
#include <string>

#include "win32/files.h"

namespace {

constexpr char VFS_NAME[] = "zel-drive-c";

// The file system copied keeps its own data (pAppData), which its methods
// read through the copy; the original is kept beside it.
sqlite3_vfs drive_vfs;
sqlite3_vfs* host_vfs = nullptr;

int full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  std::string host;
  if (!win32_to_host_path(name, host)) return SQLITE_CANTOPEN;
  return host_vfs->xFullPathname(host_vfs, host.c_str(), size, out);
}

// Once per process, however many modules carry this file.
int register_drive_vfs() {
  if (sqlite3_vfs_find(VFS_NAME) != nullptr) return SQLITE_OK;
  host_vfs = sqlite3_vfs_find(nullptr);
  if (host_vfs == nullptr) return SQLITE_ERROR;
  drive_vfs = *host_vfs;
  drive_vfs.zName = VFS_NAME;
  drive_vfs.pNext = nullptr;
  drive_vfs.xFullPathname = full_pathname;
  return sqlite3_vfs_register(&drive_vfs, 1);
}

[[maybe_unused]] const int registered = register_drive_vfs();

}  // namespace
