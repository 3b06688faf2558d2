/*
 * Asks the kernel who holds the other end of a Unix socket, looks up the members' group, and
 * decides who may use devices. peer_of fills in the Peer that may_use judges; find_group turns a
 * name or number into a group id, the form in which may_use compares groups.
 */
#include "peer.h"

#include <grp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

bool peer_of(int socket, Peer& peer) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
    return false;
  peer.pid = credentials.pid;
  peer.uid = credentials.uid;
  peer.gid = credentials.gid;
  // The supplementary groups, sized by the kernel's answer to a first try.
  peer.groups.assign(32, 0);
  for (int attempt = 0; attempt < 2; ++attempt) {
    length = static_cast<socklen_t>(peer.groups.size() * sizeof(gid_t));
    if (getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, peer.groups.data(), &length) == 0) {
      peer.groups.resize(length / sizeof(gid_t));
      return true;
    }
    // A kernel that cannot tell the supplementary groups leaves the primary one.
    if (errno == ENOPROTOOPT) {
      peer.groups.clear();
      return true;
    }
    if (errno != ERANGE) return false;
    // On ERANGE the kernel has put the size it needs into length: 160 bytes make room for 40
    // groups, and the second try fits.
    peer.groups.assign(length / sizeof(gid_t), 0);
  }
  return false;
}

std::optional<gid_t> find_group(const std::string& group, std::string& why) {
  unsigned long number = 0;
  const char* end = group.data() + group.size();
  if (!group.empty() && std::from_chars(group.data(), end, number).ptr == end && number < static_cast<gid_t>(-1))
    return static_cast<gid_t>(number);
  std::vector<char> buffer(16384);
  ::group entry{};
  ::group* found = nullptr;
  // A missing name is no error to getgrnam_r, which then returns 0 and leaves found null, so both
  // are tested.
  if (getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    why = "no group " + group + " on this machine";
    return std::nullopt;
  }
  return found->gr_gid;
}

bool AccessPolicy::may_use(const Peer& peer) const {
  if (administrator(peer)) return true;
  // Without a members' group only administrators get in.
  if (!members_) return false;
  return peer.gid == *members_ || std::find(peer.groups.begin(), peer.groups.end(), *members_) != peer.groups.end();
}
