// The device tree in the hive, and the Plug and Play manager's session.
//
// The session is an open file description lock (F_OFD_SETLK) on
// $ROOT/run/pnp-manager, whose content names the session. The file is the
// manager's user's alone (0600): anyone who could open it could hold a lock on
// it and keep the next manager from starting. Processes of that user and root
// test it with F_OFD_GETLK, which takes no lock; everyone else learns what is
// present from the manager. The system drops the lock with the process, so a
// killed manager leaves no node present behind it.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "devtree.h"
#include "internal.h"
#include "keys.h"
#include "win32/cfgmgr32.h"
#include "win32/machine.h"
#include "win32/pnp.h"
#include "win32/regstr.h"
#include "win32/setupapi.h"
#include "win32/sync.h"
#include "win32/transaction.h"

namespace win32_internal::devtree {

namespace {

constexpr DWORD MAX_VALUE_SIZE = 1 << 20;
// How long a writer waits for a running manager to act on its change.
constexpr auto MANAGER_WAIT = std::chrono::seconds(5);
// How often a writer that cannot watch the session file looks again.
constexpr auto MANAGER_POLL = std::chrono::milliseconds(20);
// Which node each of the last changes concerns, by change number modulo this.
constexpr DWORD CHANGE_SLOTS = 256;
constexpr char CHANGED_KEY[] = "SYSTEM\\ZelMachine\\PlugAndPlay\\Changed";
// The bell is rung by those who write the hive: the manager's user and root.
constexpr mode_t BELL_MODE = 0600;
constexpr mode_t SESSION_LOCK_MODE = 0600;

struct Session {
  std::mutex mutex;
  pid_t pid = 0;  // a child of fork() shares the lock's file but is no manager
  int fd = -1;
  int bell = -1;  // the datagram socket writers ring after their change
  std::string name;
};

Session& own_session() {
  static Session s;
  return s;
}

std::string lock_path() { return win32_root() + "/run/pnp-manager"; }
std::string bell_path() { return win32_root() + "/run/pnp-bell"; }

bool bell_address(sockaddr_un& address) {
  const std::string path = bell_path();
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The manager's bell: a datagram wakes it, whatever it holds. A stale socket
// of a manager that died is this session's to replace.
int open_bell() {
  sockaddr_un address;
  if (!bell_address(address)) return -1;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  unlink(address.sun_path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || chmod(address.sun_path, BELL_MODE) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Rings after the change is committed, so the manager that wakes sees it. A
// manager that cannot be rung (gone, or its queue full: it is awake) still
// finds the change at its next look.
void ring_manager() {
  sockaddr_un address;
  if (!bell_address(address)) return;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const char ring = 1;
  sendto(fd, &ring, 1, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), sizeof address);
  close(fd);
}

// What wakes a writer waiting for the acknowledgement: the manager touches
// its session file after each one, and the system closes the file when the
// manager dies. One watch per thread, kept for its life: closing an inotify
// instance waits for the system's grace period (milliseconds), which a
// writer would otherwise pay for every change. Without one (no descriptor
// left) the writer looks again every MANAGER_POLL.
class AcknowledgementWatch {
 public:
  ~AcknowledgementWatch() { reset(); }

  // Watches the session file of the current root, with nothing pending.
  void arm() {
    if (pid_ != getpid()) reset();  // a child of fork() shares its parent's
    if (fd_ < 0) fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    pid_ = getpid();
    if (fd_ >= 0 && inotify_add_watch(fd_, lock_path().c_str(), IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF) < 0)
      reset();
    drain();
  }

  void wait_until(std::chrono::steady_clock::time_point deadline) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (fd_ < 0) {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, MANAGER_POLL));
      return;
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0) + 1)) > 0) drain();
  }

 private:
  void drain() const {
    alignas(inotify_event) char events[4096];
    while (fd_ >= 0 && read(fd_, events, sizeof events) > 0) {
    }
  }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  pid_t pid_ = 0;
};

AcknowledgementWatch& acknowledgement_watch() {
  thread_local AcknowledgementWatch watch;
  return watch;
}

std::string slot_name(DWORD change) { return std::to_string(change % CHANGE_SLOTS); }

// A change's number and the node it concerns ("" for the whole tree), in one
// registry transaction: it holds the hive's write lock from its first call,
// so two writers never take the same number, and the manager never sees a
// number before the node it names.
bool record_change(const std::string& id, DWORD& number) {
  const HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  if (transaction == INVALID_HANDLE_VALUE) return false;
  Key pnp, changed;
  LONG e = RegCreateKeyTransactedA(HKEY_LOCAL_MACHINE, CHANGED_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                   changed.out(), nullptr, transaction, nullptr);
  if (e == ERROR_SUCCESS)
    e = RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, PNP_KEY, 0, KEY_ALL_ACCESS, pnp.out(), transaction, nullptr);
  DWORD last = 0, size = sizeof last;
  if (e == ERROR_SUCCESS && RegQueryValueExA(pnp.get(), "Changes", nullptr, nullptr, reinterpret_cast<BYTE*>(&last), &size) != ERROR_SUCCESS)
    last = 0;
  number = last + 1;
  const std::string entry = std::to_string(number) + " " + id;
  if (e == ERROR_SUCCESS)
    e = RegSetValueExA(changed.get(), slot_name(number).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(entry.c_str()),
                       static_cast<DWORD>(entry.size() + 1));
  if (e == ERROR_SUCCESS)
    e = RegSetValueExA(pnp.get(), "Changes", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
  pnp.reset();
  changed.reset();
  const bool committed = e == ERROR_SUCCESS && CommitTransaction(transaction);
  CloseHandle(transaction);
  return committed;
}

// A key that cannot be opened gives the same empty list as a key without subkeys.
std::vector<std::string> subkeys(const std::string& path) {
  std::vector<std::string> names;
  Key key;
  if (open_key(path, KEY_ENUMERATE_SUB_KEYS, key) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; ++i) {
    char name[256];
    // The length goes in as the buffer's capacity and comes out as the name's length, so it has to
    // be set anew for each entry.
    DWORD length = sizeof name;
    if (RegEnumKeyExA(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, length);
  }
  return names;
}

// Checks one of the three parts of an instance ID. A backslash would add a level to the registry
// path. The bytes are compared as unsigned, so those from 0x80 up pass instead of counting as
// negative.
bool valid_component(std::string_view c) {
  if (c.empty() || c.size() > MAX_DEVICE_ID_LEN) return false;
  for (unsigned char ch : c)
    if (ch < 0x20 || ch == 0x7F || ch == '\\' || ch == ',') return false;
  return true;
}

ULONG base_status(const std::string& id) {
  const std::string enumerator = upper_copy(enumerator_of(id));
  ULONG status = DN_NT_ENUMERATOR | DN_NT_DRIVER | DN_DISABLEABLE;
  if (enumerator == "ROOT") status |= DN_ROOT_ENUMERATED;
  if (enumerator == "USB") status |= DN_REMOVABLE;
  return status;
}

bool own_manager_session() {
  std::lock_guard lock(own_session().mutex);
  return own_session().fd >= 0 && own_session().pid == getpid();
}

// Whether a manager of another process runs the node's device: the node is
// present within that manager's session.
bool served_by_manager(const std::string& id) {
  if (own_manager_session()) return false;
  const std::string session = manager_session();
  // The test for an empty name matters: a node staged without a session reads back an empty
  // string, which would otherwise equal the name of an absent manager.
  return !session.empty() && read_dword(control_path(id), "Present", 0) == 1 &&
         read_string(control_path(id), "Session") == session;
}

bool removal_requested(const std::string& id) {
  return (read_dword(node_path(id), "ConfigFlags", 0) & CONFIGFLAG_REMOVED) != 0;
}

bool is_present(const std::string& id, const std::string& session) {
  const std::string control = control_path(id);
  // 0xFFFFFFFF stands for no stored value. Without one, a ROOT node is present and other nodes are
  // not, while a stored 0 makes even a ROOT node absent.
  const DWORD staged = read_dword(control, "Present", 0xFFFFFFFF);
  if (upper_copy(enumerator_of(id)) == "ROOT" && staged == 0xFFFFFFFF) return true;
  if (staged != 1) return false;
  const std::string owner = read_string(control, "Session");
  // A node without an owner stays present whatever manager runs. One stamped by a manager that has
  // since ended carries the old name, matches no later session and so counts as absent.
  return owner.empty() || owner == session;
}

// The length of the node's own path within a path below the Enum key
// (Enum\\ENUMERATOR\\DEVICE\\INSTANCE); 0 when the path is in no node.
std::size_t node_length(const std::string& path) {
  const std::string nodes = std::string(ENUM_KEY) + "\\";
  if (!path.starts_with(nodes)) return 0;
  std::size_t end = nodes.size();
  // Steps over the enumerator and the device, leaving end at the start of the instance. The next
  // backslash, or the end of the path, closes the node: for USB\A\1\Control below the Enum key,
  // the length covers everything up to the 1.
  for (int separator = 0; separator < 2; ++separator) {
    end = path.find('\\', end);
    if (end == std::string::npos) return 0;
    ++end;
  }
  return std::min(path.find('\\', end), path.size());
}

// The key a value goes into. Within a device node the node must exist: its
// key is opened and only what lies below it is made, so that a node removed
// since the caller looked it up is not brought back as a bare key (the open
// fails, or the creation finds the node's key deleted).
LONG open_for_write(const std::string& key_path, Key& key) {
  // Three cases follow: a path outside the nodes is created freely, the node's own key is only
  // opened, and a key below it is created relative to the opened node.
  const std::size_t node = node_length(key_path);
  if (node == 0) return create_key(key_path, key);
  if (node == key_path.size()) return open_key(key_path, KEY_SET_VALUE, key);
  Key parent;
  if (LONG e = open_key(key_path.substr(0, node), KEY_CREATE_SUB_KEY, parent); e != ERROR_SUCCESS) return e;
  // The extra 1 skips the backslash after the node's path, as the name must be relative to the
  // parent.
  return RegCreateKeyA(parent.get(), key_path.c_str() + node + 1, key.out());
}

// Deletes what lies below `key` in the key's transaction.
LONG delete_below(HKEY key) {
  char name[256];
  // Index 0 is read each time because the child just deleted makes room for the next one. Counting
  // upwards would skip every other child.
  while (RegEnumKeyA(key, 0, name, sizeof name) == ERROR_SUCCESS) {
    Key child;
    if (LONG e = RegOpenKeyExA(key, name, 0, KEY_ALL_ACCESS, child.out()); e != ERROR_SUCCESS) return e;
    if (LONG e = delete_below(child.get()); e != ERROR_SUCCESS) return e;
    // The child's handle is closed before its key is deleted.
    child.reset();
    if (LONG e = RegDeleteKeyA(key, name); e != ERROR_SUCCESS) return e;
  }
  return ERROR_SUCCESS;
}

// A node removed between its lookup and the write is no node any more.
CONFIGRET node_write_result(LONG e) {
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_KEY_DELETED) return CR_NO_SUCH_DEVNODE;
  return e == ERROR_SUCCESS ? CR_SUCCESS : CR_REGISTRY_ERROR;
}

}  // namespace

namespace {
thread_local HANDLE tree_transaction = nullptr;  // the thread's TreeTransaction's
}  // namespace

TreeTransaction::TreeTransaction()
    : transaction_(CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr)), outer_(tree_transaction) {
  // Without one (no handle left) the calls run each in its own, as before.
  if (transaction_ != INVALID_HANDLE_VALUE && outer_ == nullptr) tree_transaction = transaction_;
}

TreeTransaction::~TreeTransaction() {
  if (tree_transaction == transaction_) tree_transaction = outer_;
  if (transaction_ != INVALID_HANDLE_VALUE) CloseHandle(transaction_);
}

bool TreeTransaction::commit() {
  if (transaction_ == INVALID_HANDLE_VALUE || tree_transaction != transaction_) return true;
  return CommitTransaction(transaction_) != FALSE;
}

LONG open_key(const std::string& path, REGSAM access, Key& key) {
  if (tree_transaction != nullptr)
    return RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, key.out(), tree_transaction, nullptr);
  return RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, key.out());
}

LONG create_key(const std::string& path, Key& key) {
  if (tree_transaction != nullptr)
    return RegCreateKeyTransactedA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(),
                                   nullptr, tree_transaction, nullptr);
  return RegCreateKeyA(HKEY_LOCAL_MACHINE, path.c_str(), key.out());
}

// One registry transaction (the thread's, when it has one), so that no other
// writer sees the tree half deleted, nor writes into it between the deletion
// of its keys.
LONG delete_tree(const std::string& path) {
  const bool own = tree_transaction == nullptr;
  const HANDLE transaction = own ? CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr) : tree_transaction;
  if (transaction == INVALID_HANDLE_VALUE) return static_cast<LONG>(GetLastError());
  Key key;
  LONG e = RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, key.out(), transaction, nullptr);
  if (e == ERROR_SUCCESS) e = delete_below(key.get());
  key.reset();
  if (e == ERROR_SUCCESS) e = RegDeleteKeyTransactedA(HKEY_LOCAL_MACHINE, path.c_str(), 0, 0, transaction, nullptr);
  if (own && e == ERROR_SUCCESS && !CommitTransaction(transaction)) e = static_cast<LONG>(GetLastError());
  if (own) CloseHandle(transaction);
  return e;
}

// Asks for the size, then reads the data into a buffer of that size. The type and data count only
// when the result is ERROR_SUCCESS, since the value can change between the two queries.
LONG read_value(const std::string& key_path, const char* name, DWORD& type, std::string& data) {
  Key key;
  if (LONG e = open_key(key_path, KEY_QUERY_VALUE, key); e != ERROR_SUCCESS) return e;
  DWORD size = 0;
  if (LONG e = RegQueryValueExA(key.get(), name, nullptr, &type, nullptr, &size); e != ERROR_SUCCESS) return e;
  if (size > MAX_VALUE_SIZE) return ERROR_INVALID_DATA;
  data.assign(size, '\0');
  LONG e = RegQueryValueExA(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
  // The second query may report fewer bytes than the first, so the string is cut to what was
  // really read.
  data.resize(size);
  return e;
}

LONG write_value(const std::string& key_path, const char* name, DWORD type, std::string_view data) {
  // A value that holds these bytes already is left alone: writing it again
  // would commit a transaction that changes nothing, as installing the same
  // driver on a node again would for every value it writes.
  DWORD stored_type = 0;
  std::string stored;
  if (read_value(key_path, name, stored_type, stored) == ERROR_SUCCESS && stored_type == type && stored == data)
    return ERROR_SUCCESS;
  Key key;
  if (LONG e = open_for_write(key_path, key); e != ERROR_SUCCESS) return e;
  return RegSetValueExA(key.get(), name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size()));
}

LONG write_dword(const std::string& key_path, const char* name, DWORD value) {
  return write_value(key_path, name, REG_DWORD, std::string_view(reinterpret_cast<const char*>(&value), 4));
}

LONG delete_value(const std::string& key_path, const char* name) {
  Key key;
  if (LONG e = open_key(key_path, KEY_SET_VALUE, key); e != ERROR_SUCCESS) return e;
  return RegDeleteValueA(key.get(), name);
}

// The fallback also covers a value of the wrong type or size, so a caller that must notice a
// missing value picks a fallback that is never stored, as is_present does.
DWORD read_dword(const std::string& key_path, const char* name, DWORD fallback) {
  DWORD type = 0;
  std::string data;
  if (read_value(key_path, name, type, data) != ERROR_SUCCESS || type != REG_DWORD || data.size() != 4) return fallback;
  DWORD v = 0;
  // Builds the number from its lowest byte up, the order in which REG_DWORD is stored: bytes 01 02
  // 00 00 give 0x0201, or 513.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data[i]);
  return v;
}

std::string read_string(const std::string& key_path, const char* name) {
  DWORD type = 0;
  std::string data;
  if (read_value(key_path, name, type, data) != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
  // Stored strings usually carry their null, and it must not end up in the result, where it would
  // spoil comparisons and paths.
  if (const std::size_t nul = data.find('\0'); nul != std::string::npos) data.resize(nul);
  return data;
}

std::vector<std::string> split_multi(std::string_view data) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\0', start);
    if (end == std::string_view::npos) end = data.size();
    // An empty entry ends the list. From "A\0BC\0\0" the loop takes A at 0 and BC at 2, then finds
    // the null at 5 and stops. A last entry without its null is still kept.
    if (end == start) break;
    entries.emplace_back(data.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

// The reverse of split_multi. An empty entry among the others would read back as the end of the
// list.
std::string join_multi(const std::vector<std::string>& entries) {
  std::string data;
  for (const std::string& e : entries) data += e + '\0';
  data += '\0';
  return data;
}

bool valid_instance_id(std::string_view id) {
  if (id.size() >= MAX_DEVICE_ID_LEN) return false;
  const std::size_t first = id.find('\\');
  // Without the test, npos + 1 would wrap to 0 and the search would start over from the beginning.
  const std::size_t second = first == std::string_view::npos ? first : id.find('\\', first + 1);
  if (second == std::string_view::npos) return false;
  // The last part runs to the end of the ID, and valid_component refuses a backslash in it, so an
  // ID with four parts fails here.
  return valid_component(id.substr(0, first)) && valid_component(id.substr(first + 1, second - first - 1)) &&
         valid_component(id.substr(second + 1));
}

std::string node_path(std::string_view id) { return std::string(ENUM_KEY) + "\\" + std::string(id); }
std::string control_path(std::string_view id) { return node_path(id) + "\\Control"; }
std::string log_conf_path(std::string_view id) { return node_path(id) + "\\LogConf"; }
std::string profile_path(std::string_view id) {
  return "SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet\\Enum\\" + std::string(id);
}
std::string enumerator_of(std::string_view id) { return std::string(id.substr(0, id.find('\\'))); }

// Walks enumerator, device and instance. A key that vanishes during the walk just adds no entries.
std::vector<std::string> all_nodes() {
  std::vector<std::string> nodes;
  for (const std::string& enumerator : subkeys(ENUM_KEY))
    for (const std::string& device : subkeys(std::string(ENUM_KEY) + "\\" + enumerator))
      for (const std::string& instance : subkeys(std::string(ENUM_KEY) + "\\" + enumerator + "\\" + device))
        nodes.push_back(enumerator + "\\" + device + "\\" + instance);
  return nodes;
}

std::string find_node(std::string_view id) {
  if (!valid_instance_id(id)) return {};
  std::string stored;
  if (stored_key_path(node_path(id), stored) != ERROR_SUCCESS) return {};
  return stored.substr(std::strlen(ENUM_KEY) + 1);
}

std::string manager_session() {
  Session& own = own_session();
  {
    std::lock_guard lock(own.mutex);
    if (own.fd >= 0 && own.pid == getpid()) return own.name;
  }
  const int fd = open(lock_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  std::string name;
  if (fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) {
    char text[64];
    const ssize_t n = pread(fd, text, sizeof text, 0);
    if (n > 0) name.assign(text, static_cast<std::size_t>(n));
  }
  close(fd);
  return name;
}

// Works out a node's state from its flags, its hardware profile and what the manager recorded. The
// order of the tests decides which problem is reported: a disabled node that also has no driver
// shows CM_PROB_DISABLED.
NodeState node_state(const std::string& id, const std::string& session) {
  NodeState state;
  // The root of the tree is answered from constants, with no look at the registry.
  if (equal_nocase(id, ROOT_ID)) return {true, DN_ROOT_ENUMERATED | DN_DRIVER_LOADED | DN_STARTED | DN_NT_ENUMERATOR, 0};
  state.present = is_present(id, session);
  if (!state.present) return state;
  const std::string node = node_path(id);
  const std::string control = control_path(id);
  const DWORD flags = read_dword(node, "ConfigFlags", 0);
  const DWORD profile_flags = read_dword(profile_path(id), "CSConfigFlags", 0);
  bool stopped = false;
  if (restart_pending(id))
    // The manager vetoed the change: the device runs on as it was.
    state.problem = read_dword(control, "Problem", 0);
  else if ((flags & CONFIGFLAG_DISABLED) || (profile_flags & CSCONFIGFLAG_DISABLED))
    state.problem = CM_PROB_DISABLED;
  else if (flags & CONFIGFLAG_REINSTALL)
    state.problem = CM_PROB_REINSTALL;
  else if (read_string(node, "Driver").empty())
    state.problem = CM_PROB_FAILED_INSTALL;
  else if (profile_flags & CSCONFIGFLAG_DO_NOT_START)
    stopped = true;
  else
    state.problem = read_dword(control, "Problem", 0);
  state.status = base_status(id) | (restart_pending(id) ? DN_NEED_RESTART : 0);
  // A device that the profile tells not to start has no problem, yet gets neither DN_STARTED nor
  // DN_DRIVER_LOADED.
  if (state.problem != 0)
    state.status |= DN_HAS_PROBLEM;
  else if (!stopped)
    state.status |= DN_DRIVER_LOADED | DN_STARTED;
  return state;
}

bool notify_manager(const std::string& id) {
  if (own_manager_session()) return true;  // the manager itself acts on its own changes
  if (manager_session().empty()) return true;
  // Watching before the change, so that no acknowledgement can come unseen.
  AcknowledgementWatch& watch = acknowledgement_watch();
  watch.arm();
  DWORD wanted = 0;
  if (!record_change(id, wanted)) return false;
  ring_manager();
  const auto deadline = std::chrono::steady_clock::now() + MANAGER_WAIT;
  for (;;) {
    const DWORD seen = read_dword(PNP_KEY, "Acknowledged", 0);
    // A manager that went away starts the next one from the tree as it is.
    if (static_cast<LONG>(seen - wanted) >= 0 || manager_session().empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    watch.wait_until(deadline);
  }
}

bool restart_pending(const std::string& id) { return read_dword(control_path(id), "NeedRestart", 0) != 0; }

DWORD remove_device(const std::string& id, bool& pending) {
  pending = false;
  if (!served_by_manager(id)) {
    if (DWORD e = remove_node(id); e != ERROR_SUCCESS) return e;
    notify_manager(id);
    return ERROR_SUCCESS;
  }
  // As Windows queries a removal before it makes it: the manager stops the
  // device and removes the node, or finds handles open and vetoes.
  const DWORD flags = read_dword(node_path(id), "ConfigFlags", 0) | CONFIGFLAG_REMOVED;
  if (write_dword(node_path(id), "ConfigFlags", flags) != ERROR_SUCCESS) return ERROR_PNP_REGISTRY_ERROR;
  notify_manager(id);
  pending = !find_node(id).empty();
  return ERROR_SUCCESS;
}

DWORD create_node(const std::string& id, const GUID& class_guid, const std::string& class_name) {
  if (!find_node(id).empty()) return ERROR_DEVINST_ALREADY_EXISTS;
  const std::string path = node_path(id);
  const std::string guid = guid_text(class_guid);
  Key node;
  // The key has to exist before the values are written, because write_value opens a node but does
  // not create one.
  LONG e = create_key(path, node);
  if (e == ERROR_SUCCESS) e = write_value(path, "ClassGUID", REG_SZ, std::string_view(guid.c_str(), guid.size() + 1));
  if (e == ERROR_SUCCESS && !class_name.empty())
    e = write_value(path, "Class", REG_SZ, std::string_view(class_name.c_str(), class_name.size() + 1));
  if (e == ERROR_SUCCESS)
    e = write_dword(path, "ConfigFlags", 0);
  // A half-written node would count as existing and block the next attempt, so it is taken away
  // again.
  if (e != ERROR_SUCCESS) delete_tree(path);
  return static_cast<DWORD>(e);
}

DWORD remove_node(const std::string& id) {
  const std::string driver = read_string(node_path(id), "Driver");
  if (!driver.empty()) delete_tree(std::string(CLASS_KEY) + "\\" + driver);
  delete_tree(profile_path(id));
  if (LONG e = delete_tree(node_path(id)); e != ERROR_SUCCESS) return static_cast<DWORD>(e);
  // A device key without instances goes too, as Windows leaves none behind.
  const std::string device = node_path(id.substr(0, id.rfind('\\')));
  if (subkeys(device).empty()) {
    if (tree_transaction != nullptr)
      RegDeleteKeyTransactedA(HKEY_LOCAL_MACHINE, device.c_str(), 0, 0, tree_transaction, nullptr);
    else
      RegDeleteKeyA(HKEY_LOCAL_MACHINE, device.c_str());
  }
  return ERROR_SUCCESS;
}

// The text is always 38 characters, which with its null fits the 40 bytes.
std::string guid_text(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Accepts the braced form that guid_text writes, with hex digits in either case. The result is
// filled in only after all checks, so a failure leaves g untouched.
bool parse_guid(std::string_view text, GUID& g) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  // The positions of the 32 hex digits, leaving out the braces at 0 and 37 and the dashes at 9,
  // 14, 19 and 24.
  static constexpr int DIGITS[] = {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 15, 16, 17, 18,
                                   20, 21, 22, 23, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36};
  unsigned char nibbles[32];
  for (int i = 0; i < 32; ++i) {
    const char c = text[DIGITS[i]];
    if (c >= '0' && c <= '9') nibbles[i] = static_cast<unsigned char>(c - '0');
    else if (c >= 'a' && c <= 'f') nibbles[i] = static_cast<unsigned char>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') nibbles[i] = static_cast<unsigned char>(c - 'A' + 10);
    else return false;
  }
  for (int dash : {9, 14, 19, 24})
    if (text[dash] != '-') return false;
  // Joins a run of digits into one number, the first digit highest: 1, A, 2, B gives 0x1A2B.
  auto number = [&](int from, int count) {
    std::uint64_t v = 0;
    for (int i = 0; i < count; ++i) v = (v << 4) | nibbles[from + i];
    return v;
  };
  g.Data1 = static_cast<DWORD>(number(0, 8));
  g.Data2 = static_cast<WORD>(number(8, 4));
  g.Data3 = static_cast<WORD>(number(12, 4));
  // The last 16 digits are read in pairs, one byte each: byte 0 from digits 16 and 17, byte 7 from
  // 30 and 31.
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<BYTE>(number(16 + 2 * i, 2));
  return true;
}

bool same_guid(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::equal(std::begin(a.Data4), std::end(a.Data4), std::begin(b.Data4));
}

}  // namespace win32_internal::devtree

using namespace win32_internal;
using namespace win32_internal::devtree;

bool win32_pnp_begin_session() {
  Session& own = own_session();
  std::lock_guard lock(own.mutex);
  if (own.fd >= 0 && own.pid == getpid()) return true;
  const std::string path = lock_path();
  mkdir((win32_root() + "/run").c_str(), 0770);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, SESSION_LOCK_MODE);
  if (fd < 0) return fail(error_from_errno(errno), false);
  // A lock left by an earlier manager may carry looser modes: made the owner's alone again.
  struct stat st{};
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || fchmod(fd, SESSION_LOCK_MODE) != 0) {
    close(fd);
    return fail(ERROR_ACCESS_DENIED, false);
  }
  struct flock hold {};
  hold.l_type = F_WRLCK;
  hold.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &hold) < 0) {
    close(fd);
    return fail(ERROR_BUSY, false);
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char name[64];
  const int n = std::snprintf(name, sizeof name, "%d.%lld.%09ld", static_cast<int>(getpid()),
                              static_cast<long long>(now.tv_sec), now.tv_nsec);
  if (ftruncate(fd, 0) < 0 || pwrite(fd, name, static_cast<std::size_t>(n), 0) != n) {
    close(fd);
    return fail(ERROR_WRITE_FAULT, false);
  }
  own.fd = fd;
  own.pid = getpid();
  own.bell = open_bell();
  own.name.assign(name, static_cast<std::size_t>(n));
  return true;
}

void win32_pnp_end_session() {
  Session& own = own_session();
  std::lock_guard lock(own.mutex);
  if (own.bell >= 0) {
    close(own.bell);
    unlink(bell_path().c_str());
  }
  if (own.fd >= 0) close(own.fd);
  own.fd = own.bell = -1;
  own.name.clear();
}

DWORD win32_pnp_changes() { return read_dword(PNP_KEY, "Changes", 0); }

DWORD win32_pnp_reenumerations() { return read_dword(PNP_KEY, "Reenumerations", 0); }

int win32_pnp_change_bell() {
  std::lock_guard lock(own_session().mutex);
  return own_session().bell;
}

void win32_pnp_quiet_bell() {
  const int bell = win32_pnp_change_bell();
  char ring[16];
  while (bell >= 0 && recv(bell, ring, sizeof ring, MSG_DONTWAIT) >= 0) {
  }
}

bool win32_pnp_changed_nodes(DWORD since, DWORD changes, std::vector<std::string>& ids) {
  ids.clear();
  if (changes - since > CHANGE_SLOTS) return false;
  for (DWORD n = since + 1; n != changes + 1; ++n) {
    const std::string entry = read_string(CHANGED_KEY, slot_name(n).c_str());
    const std::size_t space = entry.find(' ');
    // A slot taken over by a later change lost its node: look at every node.
    if (space == std::string::npos || entry.compare(0, space, std::to_string(n)) != 0 || space + 1 == entry.size())
      return false;
    ids.push_back(entry.substr(space + 1));
  }
  return true;
}

void win32_pnp_acknowledge(DWORD changes) {
  if (read_dword(PNP_KEY, "Acknowledged", 0) == changes) return;
  if (write_dword(PNP_KEY, "Acknowledged", changes) != ERROR_SUCCESS) return;
  // The writers waiting for it watch the session file.
  std::lock_guard lock(own_session().mutex);
  if (own_session().fd >= 0) futimens(own_session().fd, nullptr);
}

CONFIGRET win32_pnp_set_present(const char* instance_id, bool present, bool in_session) {
  const std::string id = find_node(instance_id != nullptr ? instance_id : "");
  if (id.empty()) return CR_NO_SUCH_DEVNODE;
  const DWORD flag = present ? 1 : 0;
  const std::string session = present && in_session ? manager_session() : std::string();
  LONG e = write_dword(control_path(id), "Present", flag);
  if (e == ERROR_SUCCESS)
    e = write_value(control_path(id), "Session", REG_SZ, std::string_view(session.c_str(), session.size() + 1));
  if (e != ERROR_SUCCESS) return node_write_result(e);
  notify_manager(id);
  return CR_SUCCESS;
}

// Does not notify the manager. node_state shows this problem only if no flag or missing driver
// takes precedence.
CONFIGRET win32_pnp_set_problem(const char* instance_id, ULONG problem) {
  const std::string id = find_node(instance_id != nullptr ? instance_id : "");
  if (id.empty()) return CR_NO_SUCH_DEVNODE;
  return node_write_result(write_dword(control_path(id), "Problem", problem));
}

CONFIGRET win32_pnp_create_node(const char* instance_id, const char* hardware_ids, ULONG ids_length) {
  if (instance_id == nullptr || !valid_instance_id(instance_id)) return CR_INVALID_DEVICE_ID;
  // The list must end in two nulls, both counted in ids_length: a single ID "A" has length 3.
  if (hardware_ids == nullptr || ids_length < 2 || hardware_ids[ids_length - 1] != '\0' ||
      hardware_ids[ids_length - 2] != '\0')
    return CR_INVALID_DATA;
  if (!find_node(instance_id).empty()) return CR_ALREADY_SUCH_DEVNODE;
  const std::string id = instance_id;
  Key node;
  // The key comes first, as the two writes need an existing node. No Driver is written, so once
  // present the node reports CM_PROB_FAILED_INSTALL until one is set, unless a flag takes
  // precedence.
  if (create_key(node_path(id), node) != ERROR_SUCCESS ||
      write_value(node_path(id), "HardwareID", REG_MULTI_SZ, std::string_view(hardware_ids, ids_length)) != ERROR_SUCCESS ||
      write_value(node_path(id), "ConfigFlags", REG_DWORD, std::string_view("\0\0\0\0", 4)) != ERROR_SUCCESS) {
    delete_tree(node_path(id));
    return CR_REGISTRY_ERROR;
  }
  return CR_SUCCESS;
}

CONFIGRET win32_pnp_remove_node(const char* instance_id) {
  const std::string id = find_node(instance_id != nullptr ? instance_id : "");
  if (id.empty()) return CR_NO_SUCH_DEVNODE;
  if (remove_node(id) != ERROR_SUCCESS) return CR_REGISTRY_ERROR;
  notify_manager(id);
  return CR_SUCCESS;
}

// Any one of four flags keeps the device from starting: disabled or removed on the node, disabled
// or do-not-start in the profile. An unknown node may not start either.
bool win32_pnp_may_start(const char* instance_id) {
  const std::string id = find_node(instance_id != nullptr ? instance_id : "");
  if (id.empty()) return false;
  const DWORD profile_flags = read_dword(profile_path(id), "CSConfigFlags", 0);
  return !(read_dword(node_path(id), "ConfigFlags", 0) & (CONFIGFLAG_DISABLED | CONFIGFLAG_REMOVED)) &&
         !(profile_flags & (CSCONFIGFLAG_DISABLED | CSCONFIGFLAG_DO_NOT_START));
}

bool win32_pnp_removal_requested(const char* instance_id) {
  const std::string id = find_node(instance_id != nullptr ? instance_id : "");
  return !id.empty() && removal_requested(id);
}

// Returns 0 both for an unknown node and for one without requests.
DWORD win32_pnp_restart_requests(const char* instance_id) {
  const std::string id = find_node(instance_id != nullptr ? instance_id : "");
  return id.empty() ? 0 : read_dword(control_path(id), "RestartRequests", 0);
}

// While the mark is set, node_state adds DN_NEED_RESTART and reports the recorded problem instead
// of judging by the flags.
CONFIGRET win32_pnp_set_restart_pending(const char* instance_id, bool pending) {
  const std::string id = find_node(instance_id != nullptr ? instance_id : "");
  if (id.empty()) return CR_NO_SUCH_DEVNODE;
  if (!pending) {
    const LONG e = delete_value(control_path(id), "NeedRestart");
    // Clearing a mark that was never set counts as success.
    return e == ERROR_SUCCESS || e == ERROR_FILE_NOT_FOUND ? CR_SUCCESS : CR_REGISTRY_ERROR;
  }
  return node_write_result(write_dword(control_path(id), "NeedRestart", 1));
}
