// The layer's own calls for the Plug and Play manager (zeldaqd) and for tools
// that stage device trees (zeldevtree); no Windows program calls these. They
// live in zel_cfgmgr32.
//
// Presence: a root-enumerated node is present while it exists (unless staged
// absent); any other node is present while it is marked present, and a mark
// made within a manager session lasts only as long as that session: when the
// manager stops or dies, its nodes are absent at once, because the session is
// an advisory lock the system drops with the process.
#pragma once
#include <string>

#include "win32/cfgmgr32.h"
#include "win32/types.h"

// Begins this process's manager session on the root; false (ERROR_BUSY) when
// another process holds one. Ends when the process exits or on
// win32_pnp_end_session.
bool win32_pnp_begin_session();
void win32_pnp_end_session();

// The number of tree changes other processes announced; a manager that has
// acted on them acknowledges the number it saw, which releases the writers
// waiting for it.
DWORD win32_pnp_changes();
void win32_pnp_acknowledge(DWORD changes);
// The number of re-enumeration requests (CM_Reenumerate_DevNode): the
// manager puts the nodes of attached devices back into the tree.
DWORD win32_pnp_reenumerations();

// Marks a node present (within the session when `in_session`, else until
// changed) or absent. CR_NO_SUCH_DEVNODE when there is no such node.
CONFIGRET win32_pnp_set_present(const char* instance_id, bool present, bool in_session);
// The problem the manager (or a staging tool) reports for a present node
// whose driver is installed and enabled; 0 when it runs.
CONFIGRET win32_pnp_set_problem(const char* instance_id, ULONG problem);
// Creates a node with its hardware ids (a multi-string) if there is none;
// CR_ALREADY_SUCH_DEVNODE when it exists, CR_INVALID_DEVICE_ID for a bad id.
CONFIGRET win32_pnp_create_node(const char* instance_id, const char* hardware_ids, ULONG ids_length);
// Removes a node and its software key.
CONFIGRET win32_pnp_remove_node(const char* instance_id);

// Whether the node's device may run: neither disabled, nor stopped in the
// current hardware profile, nor asked to be removed.
bool win32_pnp_may_start(const char* instance_id);
// Whether an installer asked for the node's removal while this manager serves
// it (SetupDiRemoveDevice): the manager stops the device and removes the node
// (win32_pnp_remove_node), or, while handles are open on the device, vetoes
// (win32_pnp_set_restart_pending) and removes the node at the device's next
// start.
bool win32_pnp_removal_requested(const char* instance_id);
// How many times the node's device was asked to stop and start again
// (DICS_PROPCHANGE); the manager restarts it when the number moves.
DWORD win32_pnp_restart_requests(const char* instance_id);
// Marks that the manager vetoed stopping the node's device for a change (its
// handles were open): it runs on as it was until it is next started, and the
// callers that made the change are told a restart is needed.
CONFIGRET win32_pnp_set_restart_pending(const char* instance_id, bool pending);

// Publishes a device interface of the node (its path "\\?\...#{class}"),
// enabled while the node's driver serves it: SetupDiGetClassDevsA with
// DIGCF_DEVICEINTERFACE lists it, as present while it is enabled and its node
// is present. CR_NO_SUCH_DEVNODE without the node, CR_INVALID_DATA for a path
// that does not end in its class.
CONFIGRET win32_pnp_set_interface(const char* instance_id, const char* path, bool enabled);
