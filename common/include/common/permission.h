// What every tool of the package tells a user whom the machine's state refuses,
// so that the reason and what grants it read the same everywhere.
#pragma once
#include <cerrno>
#include <string>

namespace permission {

// Using the service (devices and their configuration, through zeldaqd) is
// for the members' group; installing or removing drivers is root's; the
// machine's files (the hive, the configuration database) are root's and
// zeldaqd's user's, which the tools that work on them need.
enum class Grant { Group, Root, Files };

inline constexpr const char* GROUP = "zeldaq";

inline std::string denied(Grant grant) {
  switch (grant) {
    case Grant::Group:
      return std::string("permission denied: this is for root and the members of the group ") + GROUP +
             " (an administrator adds you with: adduser USER " + GROUP + "; log in again after)";
    case Grant::Root: break;
    case Grant::Files:
      return std::string("permission denied: the machine's registry and configuration database are root's (run it as "
                         "root; members of the group ") +
             GROUP + " use the devices through zeldaqd)";
  }
  return "permission denied: installing and removing drivers is root's (run it as root)";
}

// Whether an errno value is a refusal of access.
inline bool is_denied_errno(int error) { return error == EACCES || error == EPERM; }

}  // namespace permission
