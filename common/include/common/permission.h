// What every tool of the package tells a user whom the machine's state refuses,
// so that the reason and what grants it read the same everywhere.
#pragma once
#include <cerrno>
#include <string>

namespace permission {

// Using the service and its root (devices, the configuration, the hive and
// the database) is for the members' group; installing or removing drivers is
// root's.
enum class Grant { Group, Root };

inline constexpr const char* GROUP = "zeldaq";

inline std::string denied(Grant grant) {
  return grant == Grant::Group
             ? std::string("permission denied: this is for root and the members of the group ") + GROUP +
                   " (an administrator adds you with: adduser USER " + GROUP + "; log in again after)"
             : std::string("permission denied: installing and removing drivers is root's (run it as root)");
}

// Whether an errno value is a refusal of access.
inline bool is_denied_errno(int error) { return error == EACCES || error == EPERM; }

}  // namespace permission
