// The node tree: locating, walking, status, ids and registry properties.
//
// DEVINST numbers name instance ids for this process (1 is the root); a number
// stays valid while the process lives, and a node removed meanwhile answers
// CR_NO_SUCH_DEVNODE. The root's children are the present nodes, in
// instance-id order.
#include <cstring>
#include <mutex>

#include "devinst.h"
#include "devtree.h"
#include "internal.h"
#include "properties.h"
#include "win32/cfgmgr32.h"
#include "win32/pnp.h"
#include "win32/setupapi.h"

using namespace win32_internal;
using namespace win32_internal::devtree;

namespace win32_internal::devtree {

namespace {
// Position gives the number: ids[0] is the root, and ids[i] belongs to DEVINST i + 1. Entries are
// appended and never erased or reordered, which is what keeps a number valid. The mutex guards
// each access to ids.
struct Table {
  std::mutex mutex;
  std::vector<std::string> ids{ROOT_ID};
};
// The table is built on the first call, and the language makes that initialization thread-safe.
Table& table() {
  static Table t;
  return t;
}
}  // namespace

// Returns the number an id already has, ignoring case, or appends the id and returns the new size:
// the first id added after the root gets 2. Search and append share one lock, so two threads
// cannot give the same id two numbers. It does not check that the node exists.
DEVINST devinst_of(const std::string& id) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  for (std::size_t i = 0; i < t.ids.size(); ++i)
    if (equal_nocase(t.ids[i], id)) return static_cast<DEVINST>(i + 1);
  t.ids.push_back(id);
  return static_cast<DEVINST>(t.ids.size());
}

// Returns a copy made under the lock, since a later push_back may move the strings. Zero and
// numbers not yet given out yield an empty string. A non-empty result proves only that the number
// was assigned, so callers that need a live node go through existing().
std::string id_of(DEVINST devinst) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  return devinst >= 1 && devinst <= t.ids.size() ? t.ids[devinst - 1] : std::string();
}

}  // namespace win32_internal::devtree

namespace {

// The id of a node that exists (or the root); empty otherwise.
std::string existing(DEVINST devinst) {
  std::string id = id_of(devinst);
  // The root is answered here without asking find_node.
  if (id.empty() || equal_nocase(id, ROOT_ID)) return id;
  return find_node(id);
}

// The first present node after `after` in id order (from the start when
// `after` is empty).
CONFIGRET next_present(const std::string& after, PDEVINST out) {
  // Read once so that the whole walk judges presence against the same session.
  const std::string session = manager_session();
  const std::string after_upper = upper_copy(after);
  for (const std::string& id : all_nodes()) {
    // Position is found by comparison, not by looking for `after` itself, so the walk can resume
    // even if that node has since disappeared. It relies on all_nodes() being ordered the same way
    // as the upper-cased ids.
    if (!after.empty() && upper_copy(id) <= after_upper) continue;
    if (node_state(id, session).present) {
      *out = devinst_of(id);
      return CR_SUCCESS;
    }
  }
  return CR_NO_SUCH_DEVNODE;
}

// The checks the tree walks share: the out pointer, no flags, an existing
// node, whose id goes to `id`.
CONFIGRET walk_from(PDEVINST out, DEVINST node, ULONG flags, std::string& id) {
  // The pointer is checked before the zero is stored through it. Failures after the flag check
  // therefore leave the caller with 0.
  if (out == nullptr) return CR_INVALID_POINTER;
  if (flags != 0) return CR_INVALID_FLAG;
  *out = 0;
  id = existing(node);
  return id.empty() ? CR_INVALID_DEVNODE : CR_SUCCESS;
}

}  // namespace

CONFIGRET CM_Locate_DevNodeA(PDEVINST pdnDevInst, DEVINSTID_A pDeviceID, ULONG ulFlags) {
  if (pdnDevInst == nullptr) return CR_INVALID_POINTER;
  // Of the three accepted flags only PHANTOM changes the result below; the other two are let
  // through without effect.
  if (ulFlags & ~(CM_LOCATE_DEVNODE_PHANTOM | CM_LOCATE_DEVNODE_CANCELREMOVE | CM_LOCATE_DEVNODE_NOVALIDATION))
    return CR_INVALID_FLAG;
  *pdnDevInst = 0;
  // A null or empty id means the root, which skips the syntax and presence checks.
  if (pDeviceID == nullptr || *pDeviceID == '\0' || equal_nocase(pDeviceID, ROOT_ID)) {
    *pdnDevInst = devinst_of(ROOT_ID);
    return CR_SUCCESS;
  }
  if (!valid_instance_id(pDeviceID)) return CR_INVALID_DEVICE_ID;
  const std::string id = find_node(pDeviceID);
  if (id.empty()) return CR_NO_SUCH_DEVNODE;
  // Without PHANTOM, a node that is known but not present gets the same answer as an unknown one.
  if (!(ulFlags & CM_LOCATE_DEVNODE_PHANTOM) && !node_state(id, manager_session()).present) return CR_NO_SUCH_DEVNODE;
  *pdnDevInst = devinst_of(id);
  return CR_SUCCESS;
}

CONFIGRET CM_Reenumerate_DevNode(DEVINST dnDevInst, ULONG ulFlags) {
  if (ulFlags & ~(CM_REENUMERATE_SYNCHRONOUS | CM_REENUMERATE_RETRY_INSTALLATION | CM_REENUMERATE_ASYNCHRONOUS))
    return CR_INVALID_FLAG;
  if (existing(dnDevInst).empty()) return CR_INVALID_DEVNODE;
  const DWORD count = win32_pnp_reenumerations() + 1;
  if (write_dword(PNP_KEY, "Reenumerations", count) != ERROR_SUCCESS) return CR_REGISTRY_ERROR;
  notify_manager("");
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Child(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags) {
  std::string id;
  if (const CONFIGRET rc = walk_from(pdnDevInst, dnDevInst, ulFlags, id); rc != CR_SUCCESS) return rc;
  // The tree is two levels deep, so only the root can have a child. CM_Get_Child on the root
  // followed by repeated CM_Get_Sibling visits the present nodes until CR_NO_SUCH_DEVNODE.
  if (!equal_nocase(id, ROOT_ID)) return CR_NO_SUCH_DEVNODE;
  return next_present({}, pdnDevInst);
}

CONFIGRET CM_Get_Sibling(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags) {
  std::string id;
  if (const CONFIGRET rc = walk_from(pdnDevInst, dnDevInst, ulFlags, id); rc != CR_SUCCESS) return rc;
  if (equal_nocase(id, ROOT_ID)) return CR_NO_SUCH_DEVNODE;
  return next_present(id, pdnDevInst);
}

CONFIGRET CM_Get_Parent(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags) {
  std::string id;
  if (const CONFIGRET rc = walk_from(pdnDevInst, dnDevInst, ulFlags, id); rc != CR_SUCCESS) return rc;
  if (equal_nocase(id, ROOT_ID)) return CR_NO_SUCH_DEVNODE;
  *pdnDevInst = devinst_of(ROOT_ID);
  return CR_SUCCESS;
}

CONFIGRET CM_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblemNumber, DEVINST dnDevInst, ULONG ulFlags) {
  if (pulStatus == nullptr || pulProblemNumber == nullptr) return CR_INVALID_POINTER;
  if (ulFlags != 0) return CR_INVALID_FLAG;
  const std::string id = existing(dnDevInst);
  // Both cases have an empty id, so the table is asked again: a number never given out is
  // CR_INVALID_DEVNODE, while a known number whose node is gone is CR_NO_SUCH_DEVNODE.
  if (id.empty()) return id_of(dnDevInst).empty() ? CR_INVALID_DEVNODE : CR_NO_SUCH_DEVNODE;
  const NodeState state = node_state(id, manager_session());
  if (!state.present) return CR_NO_SUCH_DEVNODE;
  *pulStatus = state.status;
  *pulProblemNumber = state.problem;
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_IDA(DEVINST dnDevInst, PSTR Buffer, ULONG BufferLen, ULONG ulFlags) {
  if (Buffer == nullptr) return CR_INVALID_POINTER;
  if (ulFlags != 0) return CR_INVALID_FLAG;
  // Uses the table alone, so the id of a removed node can still be read.
  const std::string id = id_of(dnDevInst);
  if (id.empty()) return CR_INVALID_DEVNODE;
  // As on Windows: the id without its NUL still fits "exactly"; a shorter
  // buffer is CR_BUFFER_SMALL.
  if (BufferLen < id.size()) return CR_BUFFER_SMALL;
  std::memcpy(Buffer, id.data(), id.size());
  // For a 20-character id, a length of 20 copies the characters without a terminator, and 21 or
  // more adds it.
  if (BufferLen > id.size()) Buffer[id.size()] = '\0';
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_ID_Size(PULONG pulLen, DEVINST dnDevInst, ULONG ulFlags) {
  if (pulLen == nullptr) return CR_INVALID_POINTER;
  if (ulFlags != 0) return CR_INVALID_FLAG;
  const std::string id = id_of(dnDevInst);
  if (id.empty()) return CR_INVALID_DEVNODE;
  *pulLen = static_cast<ULONG>(id.size());
  return CR_SUCCESS;
}

CONFIGRET CM_Get_DevNode_Registry_PropertyA(DEVINST dnDevInst, ULONG ulProperty, PULONG pulRegDataType, PVOID Buffer,
                                            PULONG pulLength, ULONG ulFlags) {
  // A null buffer is accepted only with a length of 0, which is how a caller asks for the size.
  if (pulLength == nullptr || (Buffer == nullptr && *pulLength != 0)) return CR_INVALID_POINTER;
  if (ulFlags != 0) return CR_INVALID_FLAG;
  if (ulProperty < CM_DRP_MIN || ulProperty > CM_DRP_MAX) return CR_INVALID_PROPERTY;
  const std::string id = existing(dnDevInst);
  if (id.empty()) return CR_INVALID_DEVNODE;
  DWORD type = 0;
  std::string data;
  // CM_DRP numbers are one above the SPDRP numbers used by the property table: CM_DRP_DEVICEDESC
  // is 1 and SPDRP_DEVICEDESC is 0.
  switch (read_property(id, ulProperty - 1, type, data)) {
    case ERROR_SUCCESS: break;
    case ERROR_INVALID_REG_PROPERTY: return CR_INVALID_PROPERTY;
    default: return CR_NO_SUCH_VALUE;
  }
  if (pulRegDataType != nullptr) *pulRegDataType = type;
  // The caller's capacity must be saved before the same variable receives the needed size. With 12
  // bytes of data and a length of 0, the caller gets 12 and CR_BUFFER_SMALL; the type is already
  // set by then.
  const ULONG room = *pulLength;
  *pulLength = static_cast<ULONG>(data.size());
  if (room < data.size()) return CR_BUFFER_SMALL;
  std::memcpy(Buffer, data.data(), data.size());
  return CR_SUCCESS;
}

CONFIGRET CM_Set_DevNode_Registry_PropertyA(DEVINST dnDevInst, ULONG ulProperty, PCVOID Buffer, ULONG ulLength,
                                            ULONG ulFlags) {
  if (Buffer == nullptr && ulLength != 0) return CR_INVALID_POINTER;
  if (ulFlags != 0) return CR_INVALID_FLAG;
  if (ulProperty < CM_DRP_MIN || ulProperty > CM_DRP_MAX) return CR_INVALID_PROPERTY;
  const std::string id = existing(dnDevInst);
  // The root is readable through the getter's checks but is refused for writing.
  if (id.empty() || equal_nocase(id, ROOT_ID)) return CR_INVALID_DEVNODE;
  // A length of 0 deletes the value instead of storing an empty one.
  switch (write_property(id, ulProperty - 1, static_cast<const BYTE*>(Buffer), ulLength)) {
    case ERROR_SUCCESS: return CR_SUCCESS;
    case ERROR_INVALID_REG_PROPERTY: return CR_INVALID_PROPERTY;
    case ERROR_INVALID_DATA: return CR_INVALID_DATA;
    default: return CR_REGISTRY_ERROR;
  }
}
