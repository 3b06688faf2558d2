// The machine root: the one directory that holds this machine's state (the
// registry hive and drive C:). Nothing in the layer writes outside it.
#pragma once
#include <cstddef>
#include <string>

#include "win32/types.h"

// The root in force: the one set by win32_set_root, else $ZELDAQ_ROOT, else
// the default: for the installed layer the service's root (/var/lib/zeldaq
// under the usual prefix), for a build tree's $HOME/.zeldaq. Absolute.
// Created (with drive C: and its Windows folder) on first use. Empty when no
// root can be determined or created.
std::string win32_root();

// The same root, named only: nothing is created or checked, so a program that
// only reads a root or reaches its service through it leaves no trace there.
// Every default of the package's programs and libraries is this one.
std::string win32_root_path();

// Whether `root` (empty: the one win32_root_path names) has no registry hive
// at all, so that a reader can answer "nothing there" without making one.
// False when the hive is there or cannot be looked for (the reader's open
// then says why).
bool win32_root_lacks_hive(const std::string& root = {});

// Who writes what under the root, as the modes of what the layers create say
// whatever the creator's umask (the umask can only take more away):
// - private files, their owner's alone (zeldaqd's user under the service;
//   root aside): the hive (registry.db and the log beside it) and the
//   configuration database. Members reach them only through zeldaqd's
//   requests: a member who could read the hive could hold its locks and stall
//   every writer, one who could write it could do an administrator's acts;
// - private folders, the same: drive C:'s ProgramData and the configuration
//   database's folders;
// - system folders, writable by their owner alone: drive C: and its Windows
//   folder (drivers, INF files, the driver store), for installing drivers is
//   an administrator's act.
inline constexpr unsigned PRIVATE_FILE_MODE = 0600;
inline constexpr unsigned PRIVATE_FOLDER_MODE = 0700;
inline constexpr unsigned SYSTEM_FOLDER_MODE = 0755;

// Whether a database file may be opened: none there yet (SQLite then makes
// it, never through a link: every database is opened with
// SQLITE_OPEN_NOFOLLOW), or a regular file owned by root, by the root's owner
// (zeldaqd's user under the service) or by the caller itself. False with the
// reason otherwise: a link, or a file of anyone else, is what someone put in
// the database's place to have root write or create whatever it names.
bool win32_trusted_database(const std::string& host_path, std::string& why);

// Whose files under the root a writer may replace or write into: root's, the
// root's owner's (zeldaqd's user under the service, which installs drivers
// from the store) and the caller's own.
bool win32_trusted_owner(unsigned uid);

// Makes `dir` the root for the rest of the process (tests use a fresh one
// each); an empty `dir` returns to $ZELDAQ_ROOT or the default, which is laid
// out at its first use (so returning to it always succeeds). The hive of
// the previous root is closed: registry keys opened under it answer
// ERROR_KEY_DELETED from then on (the predefined keys follow the new root).
// Events, find handles and modules are not tied to a root. Returns false
// (last error set, the old root kept) when the directory cannot be created.
bool win32_set_root(const std::string& dir);

// The number of handles of every kind (keys, events, tokens, find handles,
// modules) open in this process: tests compare it before and after a call to
// see that the call closed what it opened.
std::size_t win32_open_handles();

// A handle value from the process's one handle space for an object that
// another library keeps (zeldaqutil's device handles), so that no Win32 handle
// ever has the same value. CloseHandle and the waits refuse it; it counts as
// open until win32_release_handle (false for a value not reserved this way).
HANDLE win32_reserve_handle();
bool win32_release_handle(HANDLE handle);
