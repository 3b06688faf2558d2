// Registry calls over the hive.
//
// Enumeration by index: a key handle remembers where its last enumeration
// call landed (index and sort position) together with the key's change
// counter. The next index then costs one index seek (O(log N)) as long as the
// key's children did not change; any other index, or a changed key, falls
// back to an OFFSET scan of the index (O(i)). A sequential scan of N subkeys
// or values is therefore O(N log N) in all, and so is the usual "delete at
// index 0 until none is left" loop.
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "handles.h"
#include "hive.h"
#include "internal.h"
#include "win32/faults.h"
#include "win32/registry.h"

using namespace win32_internal;

namespace {

// Bytes in one component of a path, not in the whole path; walk refuses a longer component with
// ERROR_INVALID_PARAMETER.
constexpr std::size_t MAX_KEY_NAME = 255;
// Bytes without the terminator, checked in RegSetValueExA before the hive is opened.
constexpr std::size_t MAX_VALUE_NAME = 16383;

// Where the last enumeration landed. It counts only while `generation` equals the key's counter in
// the hive; that counter starts at 0 and only grows, so -1 sends the first call to the OFFSET
// scan. Subkeys use `position` and values use `seq`.
struct Cursor {
  std::int64_t generation = -1;
  DWORD index = 0;
  std::string position;  // name_ci of the last subkey
  std::int64_t seq = 0;  // seq of the last value
};

// What an HKEY stands for: a row id in the hive and the rights granted when it was opened, not the
// key's contents. Each open makes its own object, so two handles to one key enumerate
// independently. The shared transaction stays alive as long as a key opened in it does.
struct RegKey : HandleObject {
  RegKey(std::int64_t key_id, REGSAM rights, unsigned hive_epoch, std::shared_ptr<RegistryTransaction> in)
      : id(key_id), access(rights), epoch(hive_epoch), transaction(std::move(in)) {}
  std::int64_t id;
  REGSAM access;
  unsigned epoch;  // 0 for the predefined keys, valid under every root
  std::shared_ptr<RegistryTransaction> transaction;  // null for a key outside one
  Cursor subkeys;
  Cursor values;
};

// What a call finds of its key in the hive.
struct KeyState {
  std::int64_t children_gen;
  std::int64_t values_gen;
};

// The current time in FILETIME units of 100 ns since 1601. One second is 10000000 units and one
// microsecond 10, so one second after the start of 1970 gives 116444736010000000.
std::int64_t filetime_now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  constexpr std::int64_t EPOCH_DIFFERENCE = 116444736000000000;  // 1601 to 1970 in 100 ns
  return EPOCH_DIFFERENCE + static_cast<std::int64_t>(tv.tv_sec) * 10000000 + tv.tv_usec * 10;
}

// Turns generic rights into the specific registry rights that lookup compares bit by bit. Bits
// outside KEY_ALL_ACCESS are dropped, and MAXIMUM_ALLOWED grants everything. A request for 0 still
// yields a handle, good only for calls that need no right of their own.
REGSAM normalise_access(REGSAM sam) {
  REGSAM rights = sam & KEY_ALL_ACCESS;
  if (sam & (GENERIC_ALL | MAXIMUM_ALLOWED)) rights |= KEY_ALL_ACCESS;
  if (sam & GENERIC_READ) rights |= KEY_READ;
  if (sam & (GENERIC_WRITE)) rights |= KEY_WRITE;
  if (sam & GENERIC_EXECUTE) rights |= KEY_EXECUTE;
  return rights;
}

// The three roots live as long as the process and are shared by all callers, cursors included.
// Their epoch is 0, so key_state accepts them after the root has changed. Null means the handle is
// not a predefined one and belongs to the handle table.
std::shared_ptr<RegKey> predefined(HKEY hkey) {
  static const auto classes = std::make_shared<RegKey>(HIVE_ROOT_CLASSES, KEY_ALL_ACCESS, 0, nullptr);
  static const auto user = std::make_shared<RegKey>(HIVE_ROOT_CURRENT_USER, KEY_ALL_ACCESS, 0, nullptr);
  static const auto machine = std::make_shared<RegKey>(HIVE_ROOT_LOCAL_MACHINE, KEY_ALL_ACCESS, 0, nullptr);
  if (hkey == HKEY_CLASSES_ROOT) return classes;
  if (hkey == HKEY_CURRENT_USER) return user;
  if (hkey == HKEY_LOCAL_MACHINE) return machine;
  return nullptr;
}

// The key behind a handle, checked for the rights the call needs.
LSTATUS lookup(HKEY hkey, REGSAM needed, std::shared_ptr<RegKey>& out) {
  // Predefined handles are tried first, since they are constants that never enter the handle
  // table.
  out = predefined(hkey);
  if (!out) out = find_handle_as<RegKey>(reinterpret_cast<HANDLE>(hkey));
  if (!out) return ERROR_INVALID_HANDLE;
  // All the needed rights must be present, not just one of them; a `needed` of 0 passes for any
  // key.
  if ((out->access & needed) != needed) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// Confirms the key still exists (in the hive of the current root).
LSTATUS key_state(HiveTransaction& tx, const RegKey& key, KeyState& out) {
  // Row ids mean something only in the hive they came from: under another root the same id could
  // name a different key, so the handle counts as deleted before any query is made.
  if (key.epoch != 0 && key.epoch != root_epoch()) return ERROR_KEY_DELETED;
  Statement st = tx.prepare("SELECT children_gen, values_gen FROM keys WHERE id = ?");
  const int rc = st.bind(1, key.id).step();
  // No row means the key was deleted after this handle was opened, by this process or another.
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  if (rc != SQLITE_ROW) return tx.failed(rc);
  out = {st.integer(0), st.integer(1)};
  return ERROR_SUCCESS;
}

// Records a change on the key: the write time always moves, and a counter goes up only when its
// flag is true, as the flags are bound as 0 or 1. Raising a counter makes enumeration cursors on
// that key stale, so whatever adds or removes a subkey or value must pass the matching flag.
LSTATUS touch_key(HiveTransaction& tx, std::int64_t id, bool children_changed, bool values_changed) {
  Statement st = tx.prepare(
      "UPDATE keys SET written = ?, children_gen = children_gen + ?, values_gen = values_gen + ? WHERE id = ?");
  const int rc = st.bind(1, filetime_now()).bind(2, children_changed).bind(3, values_changed).bind(4, id).step();
  return rc == SQLITE_DONE ? ERROR_SUCCESS : tx.failed(rc);
}

// Finds (or with `create`, makes) the child `name` of `parent`.
LSTATUS child(HiveTransaction& tx, std::int64_t parent, std::string_view name, bool create, std::int64_t& id,
              bool& created) {
  // Lookups compare the upper-cased name, while the row keeps the spelling given at creation:
  // opening "software" finds "Software".
  const std::string folded = upper_copy(name);
  Statement find = tx.prepare("SELECT id FROM keys WHERE parent = ? AND name_ci = ?");
  int rc = find.bind(1, parent).bind(2, folded).step();
  if (rc == SQLITE_ROW) {
    id = find.integer(0);
    return ERROR_SUCCESS;
  }
  if (rc != SQLITE_DONE) return tx.failed(rc);
  if (!create) return ERROR_FILE_NOT_FOUND;
  // RETURNING hands back the new row's id from the insert itself, so success here is SQLITE_ROW
  // and not SQLITE_DONE.
  Statement insert = tx.prepare("INSERT INTO keys(parent, name, name_ci, written) VALUES(?, ?, ?, ?) RETURNING id");
  rc = insert.bind(1, parent).bind(2, name).bind(3, folded).bind(4, filetime_now()).step();
  if (rc != SQLITE_ROW) return tx.failed(rc);
  id = insert.integer(0);
  // Set but never cleared here: walk clears it once, so that it tells whether any component of the
  // path was new.
  created = true;
  // The new subkey may sort before a position some cursor remembers, so the parent's child counter
  // has to move.
  return touch_key(tx, parent, true, false);
}

// Follows a '\\'-separated subkey path from `from`. A trailing separator is
// allowed; a leading or doubled one is not.
LSTATUS walk(HiveTransaction& tx, std::int64_t from, LPCSTR path, bool create, std::int64_t& id, bool& created) {
  // A null or empty path therefore succeeds with `from` itself, which open_key and delete_key pass
  // on as the key they act on.
  id = from;
  created = false;
  std::string_view rest = path == nullptr ? std::string_view() : std::string_view(path);
  if (!rest.empty() && rest.front() == '\\') return ERROR_BAD_PATHNAME;
  while (!rest.empty()) {
    const std::size_t cut = rest.find('\\');
    const std::string_view name = rest.substr(0, cut);
    // "A\\" leaves nothing after the first cut and ends the loop; a doubled separator leaves a
    // rest that starts with one, so the next name is empty and is refused.
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (name.empty()) return ERROR_BAD_PATHNAME;
    if (name.size() > MAX_KEY_NAME) return ERROR_INVALID_PARAMETER;
    // `id` is both the parent going in and the child coming out, which moves the walk down one
    // level. With `create`, levels made before a later failure vanish because the caller does not
    // commit.
    if (const LSTATUS rc = child(tx, id, name, create, id, created); rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

// The transaction a call names: none for NULL, ERROR_INVALID_HANDLE for a
// handle that is not one.
LSTATUS named_transaction(HANDLE handle, std::shared_ptr<RegistryTransaction>& out) {
  // A null handle and an unknown one both leave `out` null; only the status tells them apart.
  out = handle == nullptr ? nullptr : find_handle_as<RegistryTransaction>(handle);
  return handle == nullptr || out ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// Opens or creates hkey\sub_key within `transaction`, or within the one of
// `hkey` when none is named.
LSTATUS open_key(HKEY hkey, LPCSTR sub_key, REGSAM sam, bool create, PHKEY result, LPDWORD disposition,
                 std::shared_ptr<RegistryTransaction> transaction = nullptr) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::shared_ptr<RegKey> base;
  if (const LSTATUS rc = lookup(hkey, 0, base); rc != ERROR_SUCCESS) return rc;
  // Keys opened below a transacted key join its transaction even through the plain calls.
  if (!transaction) transaction = base->transaction;
  // Creating takes the write lock from the start, so no other process can add the same key between
  // the lookup and the insert.
  HiveTransaction tx(create, transaction.get());
  KeyState state{};
  LSTATUS rc = tx.status();
  if (rc == ERROR_SUCCESS) rc = key_state(tx, *base, state);
  std::int64_t id = 0;
  bool created = false;
  if (rc == ERROR_SUCCESS) rc = walk(tx, base->id, sub_key, create, id, created);
  // Whether the right to create is needed is known only after the walk, since opening an existing
  // key through a create call does not take it. Returning without a commit rolls the new keys
  // back.
  if (rc == ERROR_SUCCESS && created && !(base->access & KEY_CREATE_SUB_KEY)) rc = ERROR_ACCESS_DENIED;
  // The handle is made only after the commit succeeded, so a caller never holds a key whose
  // creation was undone.
  if (rc == ERROR_SUCCESS) rc = tx.commit();
  if (rc != ERROR_SUCCESS) return rc;
  *result = reinterpret_cast<HKEY>(
      insert_handle(std::make_shared<RegKey>(id, normalise_access(sam), root_epoch(), std::move(transaction))));
  if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

// The shared start of every call on an existing key: the handle, its rights,
// the transaction and the key's presence.
// A call runs in the transaction it names, else in the one of its key.
struct KeyCall {
  // Callers test `status` before anything else. The first failure wins: a bad handle or a missing
  // right is kept over whatever the hive says. A call that changes something must end with
  // tx.commit(); any other return undoes its work when the object is destroyed.
  KeyCall(HKEY hkey, REGSAM needed, bool write, std::shared_ptr<RegistryTransaction> named = nullptr)
      : status(lookup(hkey, needed, key)),
        transaction(named ? std::move(named) : key ? key->transaction : nullptr),
        tx(write, transaction.get()) {
    if (status == ERROR_SUCCESS) status = tx.status();
    if (status == ERROR_SUCCESS) status = key_state(tx, *key, state);
  }
  // The order of these members matters. `key` must exist before `status` is initialised, because
  // lookup fills it, and `transaction` reads it next. Destruction runs backwards, so `tx` rolls
  // back and unlocks while the transaction it points into is still held.
  std::shared_ptr<RegKey> key;
  LSTATUS status;
  std::shared_ptr<RegistryTransaction> transaction;
  HiveTransaction tx;
  KeyState state{};
};

// On entry `chars` is the room including the terminator, on success the length without it: "Run"
// needs 4 and reports 3. When the room is too small, neither the buffer nor the count is touched.
LSTATUS put_name(std::string_view name, LPSTR buffer, LPDWORD chars) {
  if (buffer == nullptr || chars == nullptr) return ERROR_INVALID_PARAMETER;
  if (*chars <= name.size()) return ERROR_MORE_DATA;
  name.copy(buffer, name.size());
  buffer[name.size()] = '\0';
  *chars = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// The types whose data is text and so may need a terminator.
bool is_string_type(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// String data that did not keep its terminator gets one in the caller's
// buffer when there is room for it; the size reported stays the stored one.
void terminate_in_room(DWORD type, std::string_view data, LPBYTE buffer, DWORD capacity) {
  // The strict comparison leaves one byte for the NUL: two stored bytes in a buffer of three get
  // buffer[2] = 0, in a buffer of two they stay as they are. RegSetValueExA stores REG_MULTI_SZ as
  // given, so such data can lack one.
  if (is_string_type(type) && !data.empty() && data.back() != '\0' && capacity > data.size()) buffer[data.size()] = 0;
}

// The capacity is read before anything is written, so one variable may serve
// as both the type and the size: it ends holding the size.
LSTATUS put_data(DWORD type, std::string_view data, LPDWORD type_out, LPBYTE buffer, LPDWORD bytes) {
  // Without a size only the type can be asked for; a buffer of unknown size is refused.
  if (bytes == nullptr) {
    if (type_out != nullptr) *type_out = type;
    return buffer == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  }
  const DWORD capacity = *bytes;
  if (type_out != nullptr) *type_out = type;
  *bytes = static_cast<DWORD>(data.size());
  // With no buffer this is a size query and succeeds; with one too small the needed size has
  // already been reported, so the caller can allocate and call again.
  if (buffer == nullptr) return ERROR_SUCCESS;
  if (capacity < data.size()) return ERROR_MORE_DATA;
  if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
  terminate_in_room(type, data, buffer, capacity);
  return ERROR_SUCCESS;
}

struct SubkeyRow {
  std::string name;
  std::int64_t written = 0;
};

// Reads the subkey at `index` in order of upper-cased name and moves the cursor there. The counter
// in `call.state` was read in the same transaction as the row, so the two belong together. A
// failure or the end of the list leaves the cursor where it was.
LSTATUS subkey_at(KeyCall& call, DWORD index, SubkeyRow& row) {
  Cursor& cursor = call.key->subkeys;
  const bool fresh = cursor.generation == call.state.children_gen;
  auto read = [&](Statement& q) -> LSTATUS {
    const int rc = q.step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return call.tx.failed(rc);
    row.name = q.bytes(0);
    row.written = q.integer(2);
    cursor = {call.state.children_gen, index, std::string(q.bytes(1)), 0};
    return ERROR_SUCCESS;
  };
  // The usual loop: after index 4 landed on "D", index 5 is the first name greater than "D", found
  // without counting the rows before it.
  if (fresh && index == cursor.index + 1) {
    Statement q = call.tx.prepare(
        "SELECT name, name_ci, written FROM keys WHERE parent = ? AND name_ci > ? ORDER BY name_ci LIMIT 1");
    q.bind(1, call.key->id).bind(2, cursor.position);
    return read(q);
  }
  // Asking again for the same index is what a caller does after ERROR_MORE_DATA, with a larger
  // buffer. The row is read anew, so a changed write time is seen.
  if (fresh && index == cursor.index) {
    Statement q = call.tx.prepare("SELECT name, name_ci, written FROM keys WHERE parent = ? AND name_ci = ?");
    q.bind(1, call.key->id).bind(2, cursor.position);
    return read(q);
  }
  Statement q = call.tx.prepare(
      "SELECT name, name_ci, written FROM keys WHERE parent = ? ORDER BY name_ci LIMIT 1 OFFSET ?");
  q.bind(1, call.key->id).bind(2, static_cast<std::int64_t>(index));
  return read(q);
}

struct ValueRow {
  std::string name;
  DWORD type = REG_NONE;
  std::string data;
};

// Works as subkey_at does, but in order of `seq`, the order in which values were first set.
// Rewriting a value does not move the counter, so the cursor survives it and the new data is read.
LSTATUS value_at(KeyCall& call, DWORD index, ValueRow& row) {
  Cursor& cursor = call.key->values;
  const bool fresh = cursor.generation == call.state.values_gen;
  auto read = [&](Statement& q) -> LSTATUS {
    const int rc = q.step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return call.tx.failed(rc);
    row.name = q.bytes(0);
    row.type = static_cast<DWORD>(q.integer(1));
    row.data = q.bytes(2);
    cursor = {call.state.values_gen, index, {}, q.integer(3)};
    return ERROR_SUCCESS;
  };
  if (fresh && index == cursor.index + 1) {
    Statement q = call.tx.prepare("SELECT name, type, data, seq FROM vals WHERE key = ? AND seq > ? ORDER BY seq LIMIT 1");
    q.bind(1, call.key->id).bind(2, cursor.seq);
    return read(q);
  }
  if (fresh && index == cursor.index) {
    Statement q = call.tx.prepare("SELECT name, type, data, seq FROM vals WHERE key = ? AND seq = ?");
    q.bind(1, call.key->id).bind(2, cursor.seq);
    return read(q);
  }
  // Gaps that deletions leave in `seq` do not matter here, as OFFSET counts rows: with 1, 2 and 5
  // stored, index 2 is the value with seq 5.
  Statement q = call.tx.prepare("SELECT name, type, data, seq FROM vals WHERE key = ? ORDER BY seq LIMIT 1 OFFSET ?");
  q.bind(1, call.key->id).bind(2, static_cast<std::int64_t>(index));
  return read(q);
}

// A null name and "" both mean the key's unnamed value, stored under an empty name.
std::string_view value_name(LPCSTR name) { return name == nullptr ? std::string_view() : std::string_view(name); }

// Deletes hkey\sub_key within `transaction`, or within the one of `hkey`
// when none is named.
LSTATUS delete_key(HKEY hkey, LPCSTR sub_key, std::shared_ptr<RegistryTransaction> transaction) {
  if (sub_key == nullptr) return ERROR_INVALID_PARAMETER;
  // No right on the base handle is required, only that the key behind it still exists.
  KeyCall call(hkey, 0, true, std::move(transaction));
  if (call.status != ERROR_SUCCESS) return call.status;
  std::int64_t id = 0;
  bool created = false;
  if (const LSTATUS rc = walk(call.tx, call.key->id, sub_key, false, id, created); rc != ERROR_SUCCESS) return rc;
  // The schema gives the predefined keys ids 1 to 3, and they cannot be deleted. An empty path on
  // a root handle arrives here as well.
  if (id <= HIVE_ROOT_LOCAL_MACHINE) return ERROR_ACCESS_DENIED;
  std::int64_t parent = 0;
  {
    // A key that still has subkeys is refused; removing a whole branch is left to RegDeleteTreeA.
    Statement q = call.tx.prepare("SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
    const int rc = q.bind(1, id).step();
    if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
    if (rc != SQLITE_DONE) return call.tx.failed(rc);
  }
  {
    // Nothing in the schema ties a value to its key, so values have to be removed explicitly or
    // their rows would stay behind.
    Statement q = call.tx.prepare("DELETE FROM vals WHERE key = ?");
    if (const int rc = q.bind(1, id).step(); rc != SQLITE_DONE) return call.tx.failed(rc);
  }
  {
    // The statement gives its row back while still active, and SQLite refuses to commit with a
    // writing statement in progress. The block ends it before the commit below.
    Statement q = call.tx.prepare("DELETE FROM keys WHERE id = ? RETURNING parent");
    if (const int rc = q.bind(1, id).step(); rc != SQLITE_ROW) return call.tx.failed(rc);
    parent = q.integer(0);
  }
  if (const LSTATUS rc = touch_key(call.tx, parent, true, false); rc != ERROR_SUCCESS) return rc;
  return call.tx.commit();
}

}  // namespace

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  if (ulOptions != 0) {
    // Cleared on refusal too, so the caller is not left with a stale handle.
    if (phkResult != nullptr) *phkResult = nullptr;
    return ERROR_INVALID_PARAMETER;
  }
  return open_key(hKey, lpSubKey, samDesired, false, phkResult, nullptr);
}

LSTATUS RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  // Opens the key if it is already there; either way the handle gets full access.
  return open_key(hKey, lpSubKey, KEY_ALL_ACCESS, true, phkResult, nullptr);
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD dwOptions, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES*, PHKEY phkResult, LPDWORD lpdwDisposition) {
  // REG_OPTION_VOLATILE is the one option accepted, and it does not change how the key is stored.
  if ((dwOptions & ~REG_OPTION_VOLATILE) != 0) return ERROR_INVALID_PARAMETER;
  return open_key(hKey, lpSubKey, samDesired, true, phkResult, lpdwDisposition);
}

LSTATUS RegEnumKeyA(HKEY hKey, DWORD dwIndex, LPSTR lpName, DWORD cchName) {
  // `cchName` is this function's own copy, so the length written back through its address does not
  // reach the caller.
  return RegEnumKeyExA(hKey, dwIndex, lpName, &cchName, nullptr, nullptr, nullptr, nullptr);
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD, LPSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  if (lpName == nullptr || lpcchName == nullptr) return ERROR_INVALID_PARAMETER;
  KeyCall call(hKey, KEY_ENUMERATE_SUB_KEYS, false);
  if (call.status != ERROR_SUCCESS) return call.status;
  SubkeyRow row;
  // The cursor has moved once this succeeds, even if the name does not fit below; a second call
  // with the same index then seeks straight to the row.
  if (const LSTATUS rc = subkey_at(call, dwIndex, row); rc != ERROR_SUCCESS) return rc;
  if (const LSTATUS rc = put_name(row.name, lpName, lpcchName); rc != ERROR_SUCCESS) return rc;
  if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) {
    lpClass[0] = '\0';
    *lpcchClass = 0;
  }
  if (lpftLastWriteTime != nullptr) {
    // A FILETIME is one 64-bit number in two halves; the high half is shifted as unsigned.
    lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(row.written & 0xFFFFFFFF);
    lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(row.written) >> 32);
  }
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpValueName == nullptr || lpcchValueName == nullptr) return ERROR_INVALID_PARAMETER;
  if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
  KeyCall call(hKey, KEY_QUERY_VALUE, false);
  if (call.status != ERROR_SUCCESS) return call.status;
  ValueRow row;
  if (const LSTATUS rc = value_at(call, dwIndex, row); rc != ERROR_SUCCESS) return rc;
  // Nothing of the name is written unless both it and the data fit; the type
  // and the data's size are reported either way.
  const bool name_fits = *lpcchValueName > row.name.size();
  // The name needs a byte beyond its length for the terminator, hence the strict comparison above;
  // data needs only its own size. Asking without a data buffer always fits.
  const bool data_fits = lpData == nullptr || *lpcbData >= row.data.size();
  if (!name_fits || !data_fits) {
    // The type goes before the size, as in put_data, so that one variable passed for both ends up
    // holding the size.
    if (lpType != nullptr) *lpType = row.type;
    if (lpcbData != nullptr) *lpcbData = static_cast<DWORD>(row.data.size());
    return ERROR_MORE_DATA;
  }
  put_name(row.name, lpValueName, lpcchValueName);
  return put_data(row.type, row.data, lpType, lpData, lpcbData);
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
  KeyCall call(hKey, KEY_QUERY_VALUE, false);
  if (call.status != ERROR_SUCCESS) return call.status;
  Statement q = call.tx.prepare("SELECT type, data FROM vals WHERE key = ? AND name_ci = ?");
  const int rc = q.bind(1, call.key->id).bind(2, upper_copy(value_name(lpValueName))).step();
  if (rc == SQLITE_DONE) {
    // A size query for a missing value reports 0 along with the error; when a buffer was given,
    // its size is left alone.
    if (lpData == nullptr && lpcbData != nullptr) *lpcbData = 0;
    return ERROR_FILE_NOT_FOUND;
  }
  if (rc != SQLITE_ROW) return call.tx.failed(rc);
  // The bytes are a view into the statement's current row, so they must be copied out before `q`
  // goes out of scope.
  return put_data(static_cast<DWORD>(q.integer(0)), q.bytes(1), lpType, lpData, lpcbData);
}

// Stores a value under its upper-cased name, updating the row if there is one and inserting
// otherwise. Both steps and the touch of the key share one write transaction, so no other writer
// can add the name between them.
LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  const std::string_view name = value_name(lpValueName);
  if (name.size() > MAX_VALUE_NAME || (lpData == nullptr && cbData != 0)) return ERROR_INVALID_PARAMETER;
  // Null data is allowed with a count of 0 and stores an empty value.
  std::string data(reinterpret_cast<const char*>(lpData), lpData == nullptr ? 0 : cbData);
  // Text given without its terminator is stored with one, as the text calls
  // convert it; a caller's byte count may or may not include the NUL.
  if ((dwType == REG_SZ || dwType == REG_EXPAND_SZ) && !data.empty() && data.back() != '\0') data.push_back('\0');
  const std::string folded = upper_copy(name);
  KeyCall call(hKey, KEY_SET_VALUE, true);
  if (call.status != ERROR_SUCCESS) return call.status;
  bool inserted = false;
  {
    // A rewrite keeps the value's place and the case of its first name.
    Statement update = call.tx.prepare("UPDATE vals SET type = ?, data = ? WHERE key = ? AND name_ci = ? RETURNING seq");
    // RETURNING makes the outcome visible: SQLITE_ROW means the value existed and was rewritten,
    // SQLITE_DONE that no row matched and one must be inserted.
    int rc = update.bind(1, dwType).bind(2, data).bind(3, call.key->id).bind(4, folded).step();
    if (rc == SQLITE_DONE) {
      // The new value goes last: after seqs 1, 2 and 5 it gets 6, and in a key without values it
      // gets 1. A seq freed by deleting the last value can be used again; the raised counter keeps
      // old cursors from mistaking it.
      Statement insert = call.tx.prepare(
          "INSERT INTO vals(key, name_ci, name, seq, type, data) "
          "VALUES(?1, ?2, ?3, COALESCE((SELECT MAX(seq) FROM vals WHERE key = ?1), 0) + 1, ?4, ?5)");
      rc = insert.bind(1, call.key->id).bind(2, folded).bind(3, name).bind(4, dwType).bind(5, data).step();
      if (rc != SQLITE_DONE) return call.tx.failed(rc);
      inserted = true;
    } else if (rc != SQLITE_ROW) {
      return call.tx.failed(rc);
    }
  }
  // Only an insert changes which values there are or their order, so a rewrite moves just the
  // write time.
  if (const LSTATUS rc = touch_key(call.tx, call.key->id, false, inserted); rc != ERROR_SUCCESS) return rc;
  return call.tx.commit();
}

// Deleting shifts the index of every later value, so the value counter is raised and cursors fall
// back to counting.
LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  KeyCall call(hKey, KEY_SET_VALUE, true);
  if (call.status != ERROR_SUCCESS) return call.status;
  {
    // RETURNING tells a deleted value from one that was not there. The block also ends the
    // statement before the commit, which SQLite would otherwise refuse.
    Statement q = call.tx.prepare("DELETE FROM vals WHERE key = ? AND name_ci = ? RETURNING seq");
    const int rc = q.bind(1, call.key->id).bind(2, upper_copy(value_name(lpValueName))).step();
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return call.tx.failed(rc);
  }
  if (const LSTATUS rc = touch_key(call.tx, call.key->id, false, true); rc != ERROR_SUCCESS) return rc;
  return call.tx.commit();
}

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) { return delete_key(hKey, lpSubKey, nullptr); }

LSTATUS RegOpenKeyTransactedA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult,
                              HANDLE hTransaction, PVOID pExtendedParemeter) {
  // Cleared before the first check, so every refusal leaves a null handle.
  if (phkResult != nullptr) *phkResult = nullptr;
  std::shared_ptr<RegistryTransaction> transaction;
  // Checked first, so a bad transaction handle is reported ahead of bad options. A null one is
  // accepted: the key then follows the transaction of `hKey`, if it has one.
  if (const LSTATUS rc = named_transaction(hTransaction, transaction); rc != ERROR_SUCCESS) return rc;
  if (ulOptions != 0 || pExtendedParemeter != nullptr) return ERROR_INVALID_PARAMETER;
  // A value named after this call in the machine's fault table makes it fail with that code. The
  // table is read through the plain calls, which do not consult it, so this cannot recurse.
  if (const DWORD fault = win32_machine_fault("RegOpenKeyTransactedA"); fault != 0) return static_cast<LSTATUS>(fault);
  return open_key(hKey, lpSubKey, samDesired, false, phkResult, nullptr, std::move(transaction));
}

LSTATUS RegCreateKeyTransactedA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD dwOptions, REGSAM samDesired,
                                const SECURITY_ATTRIBUTES*, PHKEY phkResult, LPDWORD lpdwDisposition,
                                HANDLE hTransaction, PVOID pExtendedParemeter) {
  std::shared_ptr<RegistryTransaction> transaction;
  if (const LSTATUS rc = named_transaction(hTransaction, transaction); rc != ERROR_SUCCESS) return rc;
  if ((dwOptions & ~REG_OPTION_VOLATILE) != 0 || pExtendedParemeter != nullptr) return ERROR_INVALID_PARAMETER;
  // Asked after the argument checks and before open_key, so a configured fault leaves the hive
  // unchanged.
  if (const DWORD fault = win32_machine_fault("RegCreateKeyTransactedA"); fault != 0) {
    if (phkResult != nullptr) *phkResult = nullptr;
    return static_cast<LSTATUS>(fault);
  }
  return open_key(hKey, lpSubKey, samDesired, true, phkResult, lpdwDisposition, std::move(transaction));
}

// The access and reserved arguments are unnamed because they have no effect. The deletion shows
// outside the transaction only once that is committed.
LSTATUS RegDeleteKeyTransactedA(HKEY hKey, LPCSTR lpSubKey, REGSAM, DWORD, HANDLE hTransaction,
                                PVOID pExtendedParameter) {
  std::shared_ptr<RegistryTransaction> transaction;
  if (const LSTATUS rc = named_transaction(hTransaction, transaction); rc != ERROR_SUCCESS) return rc;
  if (pExtendedParameter != nullptr) return ERROR_INVALID_PARAMETER;
  return delete_key(hKey, lpSubKey, std::move(transaction));
}

LSTATUS RegCloseKey(HKEY hKey) {
  // The predefined keys are never in the handle table; closing one succeeds and leaves it usable.
  if (predefined(hKey)) return ERROR_SUCCESS;
  // Closing drops the key's share in its transaction but does not commit anything.
  return remove_handle_as<RegKey>(reinterpret_cast<HANDLE>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  // No subkey names the key itself: the caller gets its own handle back.
  if (lpSubKey == nullptr || *lpSubKey == '\0') {
    std::shared_ptr<RegKey> key;
    // The handle is still checked, so a closed or foreign one is not echoed back as valid. Since
    // the result is `hKey` itself, closing it closes the caller's original handle as well.
    if (const LSTATUS rc = lookup(hKey, 0, key); rc != ERROR_SUCCESS) return rc;
    *phkResult = hKey;
    return ERROR_SUCCESS;
  }
  return open_key(hKey, lpSubKey, MAXIMUM_ALLOWED, false, phkResult, nullptr);
}

namespace {

// For queries that must give exactly one row: an aggregate, or a key already known to exist in
// this transaction. Should no row come, failed() turns SQLITE_DONE into ERROR_REGISTRY_IO_FAILED
// instead of passing it off as success.
LSTATUS query_integer(HiveTransaction& tx, const char* sql, std::int64_t key, std::int64_t& out) {
  Statement q = tx.prepare(sql);
  const int rc = q.bind(1, key).step();
  if (rc != SQLITE_ROW) return tx.failed(rc);
  out = q.integer(0);
  return ERROR_SUCCESS;
}

// Results the caller does not want are passed as null and skipped.
void put_count(LPDWORD out, std::int64_t value) {
  if (out != nullptr) *out = static_cast<DWORD>(value);
}

}  // namespace

LSTATUS RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime) {
  if (lpReserved != nullptr || (lpClass != nullptr && lpcchClass == nullptr)) return ERROR_INVALID_PARAMETER;
  // One read transaction covers all six queries, so the counts, lengths and time describe the same
  // moment even while other processes write.
  KeyCall call(hKey, KEY_QUERY_VALUE, false);
  if (call.status != ERROR_SUCCESS) return call.status;
  std::int64_t subkeys = 0, max_subkey = 0, values = 0, max_name = 0, max_data = 0, written = 0;
  // The outputs are written only after all the queries succeeded, so an error leaves them
  // untouched. COALESCE turns the maximum over no rows, which is NULL, into 0. Names are stored
  // without a terminator and so are measured without one, while data counts whatever NUL was
  // stored with it.
  LSTATUS rc = query_integer(call.tx, "SELECT COUNT(*) FROM keys WHERE parent = ?", call.key->id, subkeys);
  if (rc == ERROR_SUCCESS)
    rc = query_integer(call.tx, "SELECT COALESCE(MAX(LENGTH(name)), 0) FROM keys WHERE parent = ?", call.key->id, max_subkey);
  if (rc == ERROR_SUCCESS) rc = query_integer(call.tx, "SELECT COUNT(*) FROM vals WHERE key = ?", call.key->id, values);
  if (rc == ERROR_SUCCESS)
    rc = query_integer(call.tx, "SELECT COALESCE(MAX(LENGTH(name)), 0) FROM vals WHERE key = ?", call.key->id, max_name);
  if (rc == ERROR_SUCCESS)
    rc = query_integer(call.tx, "SELECT COALESCE(MAX(LENGTH(data)), 0) FROM vals WHERE key = ?", call.key->id, max_data);
  if (rc == ERROR_SUCCESS) rc = query_integer(call.tx, "SELECT written FROM keys WHERE id = ?", call.key->id, written);
  if (rc != ERROR_SUCCESS) return rc;
  // Keys have no class here: an empty one.
  if (lpcchClass != nullptr) {
    if (lpClass != nullptr && *lpcchClass > 0) lpClass[0] = '\0';
    *lpcchClass = 0;
  }
  put_count(lpcSubKeys, subkeys);
  put_count(lpcbMaxSubKeyLen, max_subkey);
  put_count(lpcbMaxClassLen, 0);
  put_count(lpcValues, values);
  put_count(lpcbMaxValueNameLen, max_name);
  put_count(lpcbMaxValueLen, max_data);
  put_count(lpcbSecurityDescriptor, 0);
  if (lpftLastWriteTime != nullptr) {
    lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(written & 0xFFFFFFFF);
    lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(written) >> 32);
  }
  return ERROR_SUCCESS;
}

// Works in two modes: with a subkey it deletes that key and everything below; without one it
// empties `hKey` of subkeys and values but keeps the key, so the handle stays valid.
LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
  const bool itself = lpSubKey == nullptr || *lpSubKey == '\0';
  // Emptying a key deletes its values: it takes the right to set them.
  KeyCall call(hKey, itself ? KEY_SET_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE : 0, true);
  if (call.status != ERROR_SUCCESS) return call.status;
  std::int64_t id = call.key->id;
  bool created = false;
  if (!itself) {
    if (const LSTATUS rc = walk(call.tx, call.key->id, lpSubKey, false, id, created); rc != ERROR_SUCCESS) return rc;
  }
  // The predefined keys can be neither deleted nor emptied.
  if (id <= HIVE_ROOT_LOCAL_MACHINE) return ERROR_ACCESS_DENIED;
  std::int64_t parent = id;  // the key whose children change
  if (!itself) {
    // Read before the deletion, since the row that names the parent is about to go.
    if (const LSTATUS rc = query_integer(call.tx, "SELECT parent FROM keys WHERE id = ?", id, parent); rc != ERROR_SUCCESS)
      return rc;
  }
  // Everything below `id`, and `id` itself unless the key is only emptied.
#define ZEL_TREE                                                    \
  "WITH RECURSIVE tree(id) AS (SELECT id FROM keys WHERE parent = ?1 " \
  "UNION ALL SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
  // `tree` holds the descendants and not ?1 itself, so the key's own values are named separately;
  // they go in both modes.
  static constexpr const char* VALUES = ZEL_TREE "DELETE FROM vals WHERE key IN tree OR key = ?1";
  static constexpr const char* BELOW = ZEL_TREE "DELETE FROM keys WHERE id IN tree";
  static constexpr const char* WHOLE = ZEL_TREE "DELETE FROM keys WHERE id IN tree OR id = ?1";
#undef ZEL_TREE
  // Values first: the tree is computed from `keys`, and once those rows were gone there would be
  // no way to find the values that belonged to them.
  for (const char* sql : {VALUES, itself ? BELOW : WHOLE}) {
    Statement q = call.tx.prepare(sql);
    if (const int rc = q.bind(1, id).step(); rc != SQLITE_DONE) return call.tx.failed(rc);
  }
  // When emptied, the key itself lost subkeys and values, so both its counters move. When deleted,
  // only its parent's list of children changed.
  if (const LSTATUS rc = touch_key(call.tx, parent, true, itself); rc != ERROR_SUCCESS) return rc;
  return call.tx.commit();
}

namespace {

// The value's type and data in one call.
LSTATUS read_value(HKEY hKey, LPCSTR name, DWORD& type, std::string& data) {
  KeyCall call(hKey, KEY_QUERY_VALUE, false);
  if (call.status != ERROR_SUCCESS) return call.status;
  Statement q = call.tx.prepare("SELECT type, data FROM vals WHERE key = ? AND name_ci = ?");
  const int rc = q.bind(1, call.key->id).bind(2, upper_copy(value_name(name))).step();
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  if (rc != SQLITE_ROW) return call.tx.failed(rc);
  type = static_cast<DWORD>(q.integer(0));
  // Copied into a string, because the statement's bytes do not outlive this call.
  data = q.bytes(1);
  return ERROR_SUCCESS;
}

// %NAME% replaced by the process environment's NAME; an unknown name stays.
std::string expand_environment(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t open = text.find('%');
    const std::size_t close = open == std::string_view::npos ? open : text.find('%', open + 1);
    // Fewer than two percent signs are left, so the rest is plain text.
    if (close == std::string_view::npos) break;
    out.append(text.substr(0, open));
    const std::string name(text.substr(open + 1, close - open - 1));
    // "%%" encloses an empty name, which is never looked up and comes out unchanged.
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value != nullptr) {
      out += value;
      // The inserted value is not scanned again, so a percent sign inside it stays as it is.
      text.remove_prefix(close + 1);
    } else {
      out.append(text.substr(open, close - open));
      // The closing sign stays in the text because it may open the next name: with A unset and B
      // set to "x", "%A%B%" gives "%Ax".
      text.remove_prefix(close);
    }
  }
  out.append(text);
  return out;
}

// Each registry type has its own bit in the RRF_RT mask. Other types give 0, so they pass only
// under RRF_RT_ANY.
DWORD type_flag(DWORD type) {
  switch (type) {
    case REG_NONE: return RRF_RT_REG_NONE;
    case REG_SZ: return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY: return RRF_RT_REG_BINARY;
    case REG_DWORD: return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD: return RRF_RT_REG_QWORD;
    default: return 0;
  }
}

// Whether the data fits the restriction: ERROR_SUCCESS, or why not.
LSTATUS restricted(DWORD types, DWORD type, std::size_t size) {
  if (types != RRF_RT_ANY && (types & type_flag(type)) == 0) return ERROR_UNSUPPORTED_TYPE;
  // Checked even under RRF_RT_ANY: a number of the wrong width is never handed out.
  if ((type == REG_DWORD && size != 4) || (type == REG_QWORD && size != 8)) return ERROR_DATATYPE_MISMATCH;
  // RRF_RT_DWORD and RRF_RT_QWORD also admit REG_BINARY, but only when it has the number's width.
  if (type == REG_BINARY && types == RRF_RT_DWORD && size != 4) return ERROR_DATATYPE_MISMATCH;
  if (type == REG_BINARY && types == RRF_RT_QWORD && size != 8) return ERROR_DATATYPE_MISMATCH;
  return ERROR_SUCCESS;
}

// Text as RegGetValueA hands it out: always terminated (a list with its
// closing empty string).
void terminate_text(DWORD type, std::string& data) {
  if (!is_string_type(type)) return;
  // Empty text becomes a single NUL, so even that has something to terminate it.
  if (data.empty() || data.back() != '\0') data.push_back('\0');
  // A list ends in two NULs: "a\0b" first becomes "a\0b\0" and then "a\0b\0\0"; an empty one ends
  // up as two NULs.
  if (type == REG_MULTI_SZ && (data.size() < 2 || data[data.size() - 2] != '\0')) data.push_back('\0');
}

LSTATUS get_value(HKEY hkey, LPCSTR lpSubKey, LPCSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                  LPDWORD pcbData) {
  const DWORD types = dwFlags & RRF_RT_ANY;
  HKEY key = hkey;
  if (lpSubKey != nullptr && *lpSubKey != '\0') {
    // The subkey opens in the transaction of `hkey`, if any, and needs only the right to query.
    // `key` differs from `hkey` from here on, which is how the close below knows the handle is its
    // own.
    if (const LSTATUS rc = RegOpenKeyExA(hkey, lpSubKey, 0, KEY_QUERY_VALUE, &key); rc != ERROR_SUCCESS) return rc;
  }
  DWORD type = REG_NONE;
  std::string data;
  const LSTATUS read = read_value(key, lpValue, type, data);
  if (key != hkey) RegCloseKey(key);
  if (read != ERROR_SUCCESS) return read;
  if (type == REG_EXPAND_SZ && !(dwFlags & RRF_NOEXPAND)) {
    // Expansion stops at the first NUL, so the stored terminator does not land in the middle of
    // the result; terminate_text puts one back. The caller then sees REG_SZ, and the type
    // restriction is tested against that.
    data = expand_environment(std::string_view(data.data(), data.find('\0') == std::string::npos ? data.size() : data.find('\0')));
    type = REG_SZ;
  }
  // Must come before the size is reported, so that the size includes the terminator, and after the
  // expansion, which changes the length.
  terminate_text(type, data);
  if (const LSTATUS rc = restricted(types, type, data.size()); rc != ERROR_SUCCESS) return rc;
  if (pdwType != nullptr) *pdwType = type;
  // Without a size the call only tells whether a value of an allowed type exists, and which type
  // it is.
  if (pcbData == nullptr) return ERROR_SUCCESS;
  const DWORD capacity = *pcbData;
  *pcbData = static_cast<DWORD>(data.size());
  if (pvData == nullptr) return ERROR_SUCCESS;
  // Type and needed size have been reported by now, so the caller can retry with a larger buffer.
  if (capacity < data.size()) return ERROR_MORE_DATA;
  if (!data.empty()) std::memcpy(pvData, data.data(), data.size());
  return ERROR_SUCCESS;
}

}  // namespace

LSTATUS RegGetValueA(HKEY hkey, LPCSTR lpSubKey, LPCSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                     LPDWORD pcbData) {
  const DWORD types = dwFlags & RRF_RT_ANY;
  // Asking for unexpanded text by type alone needs RRF_NOEXPAND.
  if (types == 0 || (pvData != nullptr && pcbData == nullptr) ||
      (types != RRF_RT_ANY && (types & RRF_RT_REG_EXPAND_SZ) != 0 && (dwFlags & RRF_NOEXPAND) == 0))
    return ERROR_INVALID_PARAMETER;
  // Remembered before get_value replaces it with the value's size. Clearing by the new number
  // would overrun the buffer: 8 bytes offered for a 20-byte value would have 20 bytes zeroed.
  const DWORD capacity = pcbData != nullptr ? *pcbData : 0;
  const LSTATUS rc = get_value(hkey, lpSubKey, lpValue, dwFlags, pdwType, pvData, pcbData);
  if (rc != ERROR_SUCCESS && (dwFlags & RRF_ZEROONFAILURE) != 0 && pvData != nullptr) std::memset(pvData, 0, capacity);
  return rc;
}
