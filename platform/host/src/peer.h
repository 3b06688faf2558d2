// Who is at the other end of a connection, as the kernel vouches for it, and
// what zeldaqd lets each one do (README.md, "Who may do what").
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

struct Peer {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;  // supplementary, as the peer held them when it connected
};

// The credentials of a connected Unix socket's peer; false when the kernel
// does not give them (the connection is then served to no one).
bool peer_of(int socket, Peer& peer);

// The group whose members may open devices: a group name or number. Empty
// with why when there is no such group.
std::optional<gid_t> find_group(const std::string& group, std::string& why);

class AccessPolicy {
 public:
  // `own`: zeldaqd's own user; `members`: the members' group, if the machine
  // has one; `simulating`: the modules are simulated ones.
  AccessPolicy(uid_t own, std::optional<gid_t> members, bool simulating)
      : own_(own), members_(members), simulating_(simulating) {}

  // Root and zeldaqd's own user: everything, and the last connection slot.
  bool administrator(const Peer& peer) const { return peer.uid == 0 || peer.uid == own_; }
  // Administrators and the members' group: the module list and device handles.
  bool may_use(const Peer& peer) const;
  // The simulator's commands: administrators, while zeldaqd simulates.
  bool may_simulate(const Peer& peer) const { return simulating_ && administrator(peer); }
  bool simulating() const { return simulating_; }

 private:
  uid_t own_;
  std::optional<gid_t> members_;
  bool simulating_;
};
