// Logical configurations, resource descriptors, machines and conflict lists.
//
// A node keeps at most one configuration of each kind, as the binary value
// "<Kind>Config" of its LogConf key: a run of descriptors, each a resource id
// (4 bytes), a length (4 bytes) and the descriptor's bytes as the caller gave
// them (IO_RESOURCE, IRQ_RESOURCE, ...). Handles are the layer's handles, so a
// stale one is refused.
#include <algorithm>
#include <cstring>
#include <memory>

#include "devinst.h"
#include "devtree.h"
#include "handles.h"
#include "internal.h"
#include "win32/cfgmgr32.h"

using namespace win32_internal;
using namespace win32_internal::devtree;

namespace {

// Indexed by the configuration kind, so the order must follow the *_LOG_CONF constants:
// ALLOC_LOG_CONF is 2 and selects "AllocConfig". The public calls reject kinds above
// OVERRIDE_LOG_CONF before indexing.
constexpr const char* KIND_VALUES[] = {"BasicConfig", "FilteredConfig", "AllocConfig",
                                       "BootConfig",  "ForcedConfig",   "OverrideConfig"};
// Upper limit in bytes for one added descriptor; header_size also uses it to mean "no shorter
// header".
constexpr ULONG MAX_DESCRIPTOR = 4096;

struct Descriptor {
  RESOURCEID type;
  std::string data;
};

// Names a configuration without holding its contents. Each call reads the registry again, so a
// handle sees later changes.
struct LogConfObject : HandleObject {
  std::string id;
  ULONG kind = 0;
};

// Identifies a descriptor by its position in the configuration. Descriptors are only appended
// here, so the index holds until the configuration is emptied or deleted.
struct ResDesObject : HandleObject {
  std::string id;
  ULONG kind = 0;
  std::size_t index = 0;
};

// Carries no data; its type alone tells a machine handle from the others.
struct MachineObject : HandleObject {};

struct Conflict {
  DEVINST devinst;
  std::string description;
};

// A snapshot taken by the query. Count and details read it without looking for conflicts again.
struct ConflictListObject : HandleObject {
  std::vector<Conflict> conflicts;
};

// Callers treat a null result as an invalid handle.
template <typename T>
std::shared_ptr<T> object(DWORD_PTR handle) {
  return find_handle_as<T>(reinterpret_cast<HANDLE>(handle));
}

template <typename T>
DWORD_PTR insert(std::shared_ptr<T> o) {
  return reinterpret_cast<DWORD_PTR>(insert_handle(std::move(o)));
}

std::uint32_t get32(const std::string& s, std::size_t at) {
  std::uint32_t v;
  // Copied rather than cast, because descriptors of arbitrary length leave later fields unaligned.
  // The caller must ensure that four bytes exist at `at`.
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// Writes host byte order, matching get32.
void put32(std::string& s, std::uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

// The descriptors of one configuration; false when it does not exist.
bool load(const std::string& id, ULONG kind, std::vector<Descriptor>& out) {
  DWORD type = 0;
  std::string blob;
  // On failure `out` is left as it was. A configuration that exists but is empty returns true with
  // no descriptors.
  if (read_value(log_conf_path(id), KIND_VALUES[kind], type, blob) != ERROR_SUCCESS) return false;
  out.clear();
  // Each record has an 8-byte header, so one with 12 bytes of data at offset 0 puts the next at
  // 20. Fewer than 8 remaining bytes end the loop.
  for (std::size_t at = 0; at + 8 <= blob.size();) {
    const std::uint32_t length = get32(blob, at + 4);
    // The loop condition keeps this subtraction from wrapping, whereas adding an untrusted length
    // to the offset could overflow where size_t is 32 bits.
    if (length > blob.size() - at - 8) break;  // a damaged tail is dropped, never read past
    out.push_back({get32(blob, at), blob.substr(at + 8, length)});
    at += 8 + length;
  }
  return true;
}

// Rewrites the whole value. An empty list still writes a value, which load() reports as an
// existing configuration.
bool save(const std::string& id, ULONG kind, const std::vector<Descriptor>& descriptors) {
  std::string blob;
  for (const Descriptor& d : descriptors) {
    put32(blob, d.type);
    put32(blob, static_cast<std::uint32_t>(d.data.size()));
    blob += d.data;
  }
  return write_value(log_conf_path(id), KIND_VALUES[kind], REG_BINARY, blob) == ERROR_SUCCESS;
}

// Each call creates a new handle, even for the same configuration; the caller releases it with
// CM_Free_Log_Conf_Handle.
CONFIGRET log_conf_handle(const std::string& id, ULONG kind, PLOG_CONF out) {
  auto lc = std::make_shared<LogConfObject>();
  lc->id = id;
  lc->kind = kind;
  *out = insert(std::move(lc));
  return CR_SUCCESS;
}

// Turns the root into an empty id as well, so the root cannot own configurations.
std::string existing_node(DEVINST devinst) {
  const std::string id = id_of(devinst);
  return id.empty() || equal_nocase(id, ROOT_ID) ? std::string() : find_node(id);
}

// The inclusive range a descriptor occupies, for the three kinds that can
// conflict; false for anything else or a descriptor too short to read.
bool occupied(RESOURCEID type, const std::string& data, ULONGLONG& first, ULONGLONG& last) {
  // The size check comes before the copy, and the copy gives the structure proper alignment. Extra
  // bytes after the header are ignored.
  if (type == ResType_IO && data.size() >= sizeof(IO_DES)) {
    IO_DES d;
    std::memcpy(&d, data.data(), sizeof d);
    first = d.IOD_Alloc_Base;
    last = d.IOD_Alloc_End;
    // A reversed range is refused, since the overlap test needs first <= last.
    return first <= last;
  }
  if (type == ResType_IRQ && data.size() >= sizeof(IRQ_DES)) {
    IRQ_DES d;
    std::memcpy(&d, data.data(), sizeof d);
    // A single number is a range of one, so the same overlap test serves all three kinds.
    first = last = d.IRQD_Alloc_Num;
    return true;
  }
  if (type == ResType_DMA && data.size() >= sizeof(DMA_DES)) {
    DMA_DES d;
    std::memcpy(&d, data.data(), sizeof d);
    first = last = d.DD_Alloc_Chan;
    return true;
  }
  return false;
}

std::size_t header_size(RESOURCEID type) {
  switch (type) {
    case ResType_IO: return sizeof(IO_DES);
    case ResType_IRQ: return sizeof(IRQ_DES);
    case ResType_DMA: return sizeof(DMA_DES);
    // No stored descriptor added here exceeds this limit, so the minimum taken in
    // CM_Get_Res_Des_Data becomes the full data size and other kinds must be read whole.
    default: return MAX_DESCRIPTOR;
  }
}

// The first non-empty text wins; the id is the fallback for a node with neither value.
std::string description_of(const std::string& id) {
  for (const char* name : {"FriendlyName", "DeviceDesc"})
    if (std::string text = read_string(node_path(id), name); !text.empty()) return text;
  return id;
}

}  // namespace

CONFIGRET CM_Get_First_Log_Conf(PLOG_CONF plcLogConf, DEVINST dnDevInst, ULONG ulFlags) {
  // The flags are the kind itself and later index KIND_VALUES, so this is also the bounds check.
  if (ulFlags > OVERRIDE_LOG_CONF) return CR_INVALID_FLAG;
  const std::string id = existing_node(dnDevInst);
  if (id.empty()) return CR_INVALID_DEVNODE;
  std::vector<Descriptor> descriptors;
  if (!load(id, ulFlags, descriptors)) return CR_NO_MORE_LOG_CONF;
  if (plcLogConf == nullptr) return CR_SUCCESS;  // allowed: only asks whether one exists
  return log_conf_handle(id, ulFlags, plcLogConf);
}

CONFIGRET CM_Get_Next_Log_Conf(PLOG_CONF plcLogConf, LOG_CONF lcLogConf, ULONG ulFlags) {
  if (ulFlags != 0) return CR_INVALID_FLAG;
  if (!object<LogConfObject>(lcLogConf)) return CR_INVALID_LOG_CONF;
  // The handle is validated first, then the output is cleared so that the caller is not left with
  // an old value.
  if (plcLogConf != nullptr) *plcLogConf = 0;
  return CR_NO_MORE_LOG_CONF;  // one configuration per kind
}

CONFIGRET CM_Add_Empty_Log_Conf(PLOG_CONF plcLogConf, DEVINST dnDevInst, PRIORITY Priority, ULONG ulFlags) {
  (void)Priority;
  if (plcLogConf == nullptr) return CR_INVALID_POINTER;
  // Staying inside the mask is not enough, because its three bits also allow 6 and 7, which have
  // no entry in KIND_VALUES.
  if ((ulFlags & ~LOG_CONF_BITS) != 0 || (ulFlags & LOG_CONF_BITS) > OVERRIDE_LOG_CONF) return CR_INVALID_FLAG;
  const std::string id = existing_node(dnDevInst);
  if (id.empty()) return CR_INVALID_DEVNODE;
  // An existing configuration of this kind is replaced by an empty one, so descriptor handles into
  // it stop resolving until enough descriptors are added again.
  if (!save(id, ulFlags, {})) return CR_REGISTRY_ERROR;
  return log_conf_handle(id, ulFlags, plcLogConf);
}

CONFIGRET CM_Free_Log_Conf(LOG_CONF lcLogConfToBeFreed, ULONG ulFlags) {
  if (ulFlags != 0) return CR_INVALID_FLAG;
  auto lc = object<LogConfObject>(lcLogConfToBeFreed);
  if (!lc) return CR_INVALID_LOG_CONF;
  // Deletes the stored configuration but leaves the handle open; CM_Free_Log_Conf_Handle does the
  // reverse. A value already gone counts as success.
  const LONG e = delete_value(log_conf_path(lc->id), KIND_VALUES[lc->kind]);
  return e == ERROR_SUCCESS || e == ERROR_FILE_NOT_FOUND ? CR_SUCCESS : CR_REGISTRY_ERROR;
}

CONFIGRET CM_Free_Log_Conf_Handle(LOG_CONF lcLogConf) {
  return remove_handle_as<LogConfObject>(reinterpret_cast<HANDLE>(lcLogConf)) ? CR_SUCCESS : CR_INVALID_LOG_CONF;
}

CONFIGRET CM_Get_Next_Res_Des(PRES_DES prdResDes, RES_DES rdResDes, RESOURCEID ForResource, PRESOURCEID pResourceID,
                              ULONG ulFlags) {
  if (prdResDes == nullptr) return CR_INVALID_POINTER;
  if (ulFlags != 0) return CR_INVALID_FLAG;
  if (ForResource > ResType_IRQ) return CR_INVALID_RESOURCEID;
  std::string id;
  ULONG kind = 0;
  std::size_t from = 0;
  // The starting handle may be of either type. A configuration starts the search at index 0, a
  // descriptor just after its own index.
  if (auto lc = object<LogConfObject>(rdResDes)) {
    id = lc->id, kind = lc->kind;
  } else if (auto rd = object<ResDesObject>(rdResDes)) {
    id = rd->id, kind = rd->kind, from = rd->index + 1;
  } else {
    return CR_INVALID_RES_DES;
  }
  std::vector<Descriptor> descriptors;
  if (!load(id, kind, descriptors)) return CR_NO_MORE_RES_DES;
  for (std::size_t i = from; i < descriptors.size(); ++i) {
    // With stored types IO, IRQ, IO and ForResource IO, the first call yields index 0, the next
    // skips 1 and yields 2, and a third ends with CR_NO_MORE_RES_DES.
    if (ForResource != ResType_All && descriptors[i].type != ForResource) continue;
    // The result is a new handle, and the one passed in stays open; a caller walking the list must
    // free each of them.
    auto rd = std::make_shared<ResDesObject>();
    rd->id = id, rd->kind = kind, rd->index = i;
    if (pResourceID != nullptr) *pResourceID = descriptors[i].type;
    *prdResDes = insert(std::move(rd));
    return CR_SUCCESS;
  }
  return CR_NO_MORE_RES_DES;
}

namespace {
// The descriptor behind a handle, or a CONFIGRET why not.
CONFIGRET descriptor_of(RES_DES handle, Descriptor& out) {
  auto rd = object<ResDesObject>(handle);
  if (!rd) return CR_INVALID_RES_DES;
  std::vector<Descriptor> descriptors;
  // The handle may outlive its data: a deleted or emptied configuration makes it invalid rather
  // than reading past the list.
  if (!load(rd->id, rd->kind, descriptors) || rd->index >= descriptors.size()) return CR_INVALID_RES_DES;
  out = descriptors[rd->index];
  return CR_SUCCESS;
}
}  // namespace

CONFIGRET CM_Get_Res_Des_Data(RES_DES rdResDes, PVOID Buffer, ULONG BufferLen, ULONG ulFlags) {
  if (Buffer == nullptr) return CR_INVALID_POINTER;
  if (ulFlags != 0) return CR_INVALID_FLAG;
  Descriptor d;
  if (CONFIGRET r = descriptor_of(rdResDes, d); r != CR_SUCCESS) return r;
  // A buffer for the descriptor's header alone gets the header: callers that
  // only want the allocated values read them so.
  if (BufferLen < std::min<std::size_t>(d.data.size(), header_size(d.type))) return CR_BUFFER_SMALL;
  // Copies the smaller of the two sizes: a larger buffer is filled only up to the descriptor's
  // length, and a header-sized one gets a truncated copy.
  std::memcpy(Buffer, d.data.data(), std::min<std::size_t>(BufferLen, d.data.size()));
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Res_Des_Data_Size(PULONG pulSize, RES_DES rdResDes, ULONG ulFlags) {
  if (pulSize == nullptr) return CR_INVALID_POINTER;
  if (ulFlags != 0) return CR_INVALID_FLAG;
  Descriptor d;
  if (CONFIGRET r = descriptor_of(rdResDes, d); r != CR_SUCCESS) return r;
  *pulSize = static_cast<ULONG>(d.data.size());
  return CR_SUCCESS;
}

CONFIGRET CM_Add_Res_Des(PRES_DES prdResDes, LOG_CONF lcLogConf, RESOURCEID ResourceID, PCVOID ResourceData,
                         ULONG ResourceLen, ULONG ulFlags) {
  if (ResourceData == nullptr) return CR_INVALID_POINTER;
  if (ulFlags != 0) return CR_INVALID_FLAG;
  if (ResourceID == ResType_All || ResourceID > ResType_IRQ) return CR_INVALID_RESOURCEID;
  if (ResourceLen == 0 || ResourceLen > MAX_DESCRIPTOR) return CR_INVALID_DATA;
  auto lc = object<LogConfObject>(lcLogConf);
  if (!lc) return CR_INVALID_LOG_CONF;
  std::vector<Descriptor> descriptors;
  // The result is ignored on purpose of flow: with no stored configuration the list stays empty,
  // and the save below creates one holding just this descriptor.
  load(lc->id, lc->kind, descriptors);
  descriptors.push_back({ResourceID, std::string(static_cast<const char*>(ResourceData), ResourceLen)});
  if (!save(lc->id, lc->kind, descriptors)) return CR_REGISTRY_ERROR;
  if (prdResDes != nullptr) {
    auto rd = std::make_shared<ResDesObject>();
    // The new descriptor was appended last, so a third one gets index 2.
    rd->id = lc->id, rd->kind = lc->kind, rd->index = descriptors.size() - 1;
    *prdResDes = insert(std::move(rd));
  }
  return CR_SUCCESS;
}

CONFIGRET CM_Free_Res_Des_Handle(RES_DES rdResDes) {
  return remove_handle_as<ResDesObject>(reinterpret_cast<HANDLE>(rdResDes)) ? CR_SUCCESS : CR_INVALID_RES_DES;
}

CONFIGRET CM_Connect_MachineA(PCSTR UNCServerName, PHMACHINE phMachine) {
  if (phMachine == nullptr) return CR_INVALID_POINTER;
  // Only the local machine can be connected to, named by a null or empty string.
  if (UNCServerName != nullptr && *UNCServerName != '\0') return CR_INVALID_MACHINENAME;
  *phMachine = insert_handle(std::make_shared<MachineObject>());
  return CR_SUCCESS;
}

CONFIGRET CM_Disconnect_Machine(HMACHINE hMachine) {
  if (hMachine == nullptr) return CR_SUCCESS;  // the local machine without a connection
  return remove_handle_as<MachineObject>(hMachine) ? CR_SUCCESS : CR_INVALID_POINTER;
}

CONFIGRET CM_Query_Resource_Conflict_List(PCONFLICT_LIST pclConflictList, DEVINST dnDevInst, RESOURCEID ResourceID,
                                          PCVOID ResourceData, ULONG ResourceLen, ULONG ulFlags, HMACHINE hMachine) {
  if (pclConflictList == nullptr || ResourceData == nullptr) return CR_INVALID_POINTER;
  if (ulFlags != 0) return CR_INVALID_FLAG;
  // The machine handle is only validated; the search below covers the local nodes either way.
  if (hMachine != nullptr && !find_handle_as<MachineObject>(hMachine)) return CR_INVALID_POINTER;
  const std::string self = existing_node(dnDevInst);
  if (self.empty()) return CR_INVALID_DEVNODE;
  ULONGLONG first = 0, last = 0;
  const std::string wanted(static_cast<const char*>(ResourceData), ResourceLen);
  // A kind above ResType_IRQ is an invalid id. A known kind without a readable range, a short
  // descriptor or a reversed range is invalid data.
  if (!occupied(ResourceID, wanted, first, last)) return ResourceID > ResType_IRQ ? CR_INVALID_RESOURCEID : CR_INVALID_DATA;
  auto list = std::make_shared<ConflictListObject>();
  const std::string session = manager_session();
  for (const std::string& id : all_nodes()) {
    // The node's own allocation is no conflict, and nodes that are not present are left out.
    if (equal_nocase(id, self) || !node_state(id, session).present) continue;
    std::vector<Descriptor> allocated;
    if (!load(id, ALLOC_LOG_CONF, allocated)) continue;
    for (const Descriptor& d : allocated) {
      ULONGLONG a = 0, b = 0;
      // Both ends are inclusive. Asking for 0x3F8-0x3FF conflicts with 0x3FF-0x400, as 0x3FF <=
      // 0x3FF and 0x3F8 <= 0x400, but not with 0x400-0x407.
      if (d.type == ResourceID && occupied(d.type, d.data, a, b) && a <= last && first <= b) {
        list->conflicts.push_back({devinst_of(id), description_of(id)});
        // One overlap is enough, so the count is of nodes, not descriptors. With no overlap the
        // caller still gets a handle, to an empty list.
        break;
      }
    }
  }
  *pclConflictList = insert(std::move(list));
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Resource_Conflict_Count(CONFLICT_LIST clConflictList, PULONG pulCount) {
  if (pulCount == nullptr) return CR_INVALID_POINTER;
  auto list = object<ConflictListObject>(clConflictList);
  if (!list) return CR_INVALID_CONFLICT_LIST;
  *pulCount = static_cast<ULONG>(list->conflicts.size());
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Resource_Conflict_DetailsA(CONFLICT_LIST clConflictList, ULONG ulIndex,
                                            PCONFLICT_DETAILS_A pConflictDetails) {
  if (pConflictDetails == nullptr) return CR_INVALID_POINTER;
  // The caller must set CD_ulSize and CD_ulMask before the call.
  if (pConflictDetails->CD_ulSize != sizeof(CONFLICT_DETAILS_A)) return CR_INVALID_STRUCTURE_SIZE;
  auto list = object<ConflictListObject>(clConflictList);
  if (!list) return CR_INVALID_CONFLICT_LIST;
  if (ulIndex >= list->conflicts.size()) return CR_INVALID_INDEX;
  // The reference stays valid because the local shared_ptr keeps the list alive.
  const Conflict& c = list->conflicts[ulIndex];
  const ULONG mask = pConflictDetails->CD_ulMask;
  if (mask & CM_CDMASK_DEVINST) pConflictDetails->CD_dnDevInst = c.devinst;
  // The list records nodes only, so a request for the descriptor or the flags is answered with
  // zero. Fields outside the mask are left untouched.
  if (mask & CM_CDMASK_RESDES) pConflictDetails->CD_rdResDes = 0;
  if (mask & CM_CDMASK_FLAGS) pConflictDetails->CD_ulFlags = 0;
  if (mask & CM_CDMASK_DESCRIPTION) {
    // A longer description is cut to MAX_PATH - 1 characters, leaving room for the NUL.
    const std::size_t n = std::min<std::size_t>(c.description.size(), MAX_PATH - 1);
    std::memcpy(pConflictDetails->CD_szDescription, c.description.data(), n);
    pConflictDetails->CD_szDescription[n] = '\0';
  }
  return CR_SUCCESS;
}

CONFIGRET CM_Free_Resource_Conflict_Handle(CONFLICT_LIST clConflictList) {
  // Frees the snapshot's handle; the nodes and their configurations are not touched.
  return remove_handle_as<ConflictListObject>(reinterpret_cast<HANDLE>(clConflictList)) ? CR_SUCCESS
                                                                                        : CR_INVALID_CONFLICT_LIST;
}
