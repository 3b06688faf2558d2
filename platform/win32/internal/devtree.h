// The device tree as the configuration manager, the setup interface and
// newdev share it: nodes in the hive under the Enum key, their state, and the
// Plug and Play manager's session. Not part of the public interface.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "win32/registry.h"
#include "win32/types.h"

namespace win32_internal::devtree {

inline constexpr char ENUM_KEY[] = "SYSTEM\\CurrentControlSet\\Enum";
inline constexpr char CLASS_KEY[] = "SYSTEM\\CurrentControlSet\\Control\\Class";
inline constexpr char SERVICES_KEY[] = "SYSTEM\\CurrentControlSet\\Services";
inline constexpr char PNP_KEY[] = "SYSTEM\\ZelMachine\\PlugAndPlay";
inline constexpr char ROOT_ID[] = "HTREE\\ROOT\\0";

// A registry key closed when the holder goes.
class Key {
 public:
  Key() = default;
  explicit Key(HKEY key) : key_(key) {}
  ~Key() { reset(); }
  Key(Key&& other) noexcept : key_(other.release()) {}
  Key& operator=(Key&& other) noexcept {
    if (this != &other) {
      reset();
      key_ = other.release();
    }
    return *this;
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return key_; }
  HKEY* out() {
    reset();
    return &key_;
  }
  explicit operator bool() const { return key_ != nullptr; }
  HKEY release() {
    HKEY k = key_;
    key_ = nullptr;
    return k;
  }
  void reset() {
    if (key_ != nullptr) RegCloseKey(key_);
    key_ = nullptr;
  }

 private:
  HKEY key_ = nullptr;
};

// While one lives, this thread's calls below (opens, reads, writes and
// deletions of the tree's keys) go into one registry transaction, each call a
// savepoint of it: others see what they wrote all at once at commit(), or
// never (a failure, a crash). It holds the hive's write lock, so nothing that
// waits for another process (notify_manager) may run inside it.
class TreeTransaction {
 public:
  TreeTransaction();
  ~TreeTransaction();  // rolls back what was not committed
  TreeTransaction(const TreeTransaction&) = delete;
  TreeTransaction& operator=(const TreeTransaction&) = delete;
  bool commit();

 private:
  HANDLE transaction_;
  HANDLE outer_;
};

// HKLM\<path>; an error code, ERROR_SUCCESS when opened (or created).
LONG open_key(const std::string& path, REGSAM access, Key& key);
LONG create_key(const std::string& path, Key& key);
// Deletes a key with everything below it.
LONG delete_tree(const std::string& path);

// One value; ERROR_FILE_NOT_FOUND when missing.
LONG read_value(const std::string& key_path, const char* name, DWORD& type, std::string& data);
LONG write_value(const std::string& key_path, const char* name, DWORD type, std::string_view data);
LONG delete_value(const std::string& key_path, const char* name);
LONG write_dword(const std::string& key_path, const char* name, DWORD value);
DWORD read_dword(const std::string& key_path, const char* name, DWORD fallback);
std::string read_string(const std::string& key_path, const char* name);

// A multi-string's entries; `data` as stored (terminators optional).
std::vector<std::string> split_multi(std::string_view data);
std::string join_multi(const std::vector<std::string>& entries);

// Device instance ids: "ENUMERATOR\DEVICE\INSTANCE", three non-empty
// components of printable characters other than '\' and ','.
bool valid_instance_id(std::string_view id);
std::string node_path(std::string_view id);          // the node's Enum key
std::string control_path(std::string_view id);       // its Control subkey
std::string log_conf_path(std::string_view id);      // its LogConf subkey
std::string profile_path(std::string_view id);       // its key in the current hardware profile
std::string enumerator_of(std::string_view id);

// Every node of the tree, in instance-id order (case-insensitive), as stored.
std::vector<std::string> all_nodes();
// The stored spelling of a node's id; empty when there is no such node.
std::string find_node(std::string_view id);

// The Plug and Play manager's session, empty when none runs on this root.
std::string manager_session();

struct NodeState {
  bool present = false;
  ULONG status = 0;
  ULONG problem = 0;
};
// `session` is manager_session(), read once per walk.
NodeState node_state(const std::string& id, const std::string& session);

// Tells a running Plug and Play manager that the node `id` changed ("" for
// the whole tree), and waits (bounded) until it has looked: false when it did
// not look in time (the change then takes effect whenever it does). True at
// once when none runs.
bool notify_manager(const std::string& id);
// Whether the node's device runs on as it was until it is next started: the
// manager vetoed stopping it for a change (handles were open on it).
bool restart_pending(const std::string& id);

// Removes a device's node as SetupDiRemoveDevice does. A node that a running
// manager of another process serves is the manager's to remove: it is marked
// (CONFIGFLAG_REMOVED) and the manager removes it, unless a handle open on its
// device vetoes the removal, which then waits for the device's next start;
// `pending` says so (also when the manager did not act within its bound).
DWORD remove_device(const std::string& id, bool& pending);

// Creates the node's key with its class; ERROR_DEVINST_ALREADY_EXISTS when
// it exists.
DWORD create_node(const std::string& id, const GUID& class_guid, const std::string& class_name);
// Removes the node and its software key.
DWORD remove_node(const std::string& id);

std::string guid_text(const GUID& guid);  // "{XXXXXXXX-...}" upper case
bool parse_guid(std::string_view text, GUID& guid);
bool same_guid(const GUID& a, const GUID& b);

}  // namespace win32_internal::devtree
