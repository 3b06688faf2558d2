// The configuration manager (cfgmgr32.dll): the device-node tree as the Plug
// and Play manager sees it, node status and problem, device ids, registry
// properties, logical configurations with their resource descriptors, and
// resource conflict lists.
//
// The tree holds the present nodes under one root node ("HTREE\ROOT\0");
// absent nodes are reached only with CM_LOCATE_DEVNODE_PHANTOM. DEVINST
// numbers are this process's names for nodes, as on Windows. The calls return
// a CONFIGRET and leave the last error alone.
#pragma once
#include "win32/errors.h"
#include "win32/types.h"

using CONFIGRET = DWORD;
using DEVINST = DWORD;
using DEVNODE = DWORD;
using PDEVINST = DEVINST*;
using PDEVNODE = DEVNODE*;
using DEVINSTID_A = CHAR*;
using HMACHINE = HANDLE;
using PHMACHINE = HMACHINE*;
using LOG_CONF = DWORD_PTR;
using PLOG_CONF = LOG_CONF*;
using RES_DES = DWORD_PTR;
using PRES_DES = RES_DES*;
using RESOURCEID = ULONG;
using PRESOURCEID = RESOURCEID*;
using PRIORITY = ULONG;
using CONFLICT_LIST = ULONG_PTR;
using PCONFLICT_LIST = CONFLICT_LIST*;
using PCVOID = const void*;

inline constexpr CONFIGRET CR_SUCCESS = 0x00;
inline constexpr CONFIGRET CR_DEFAULT = 0x01;
inline constexpr CONFIGRET CR_OUT_OF_MEMORY = 0x02;
inline constexpr CONFIGRET CR_INVALID_POINTER = 0x03;
inline constexpr CONFIGRET CR_INVALID_FLAG = 0x04;
inline constexpr CONFIGRET CR_INVALID_DEVNODE = 0x05;
inline constexpr CONFIGRET CR_INVALID_DEVINST = CR_INVALID_DEVNODE;
inline constexpr CONFIGRET CR_INVALID_RES_DES = 0x06;
inline constexpr CONFIGRET CR_INVALID_LOG_CONF = 0x07;
inline constexpr CONFIGRET CR_INVALID_RESOURCEID = 0x0B;
inline constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0D;
inline constexpr CONFIGRET CR_NO_SUCH_DEVINST = CR_NO_SUCH_DEVNODE;
inline constexpr CONFIGRET CR_NO_MORE_LOG_CONF = 0x0E;
inline constexpr CONFIGRET CR_NO_MORE_RES_DES = 0x0F;
inline constexpr CONFIGRET CR_ALREADY_SUCH_DEVNODE = 0x10;
inline constexpr CONFIGRET CR_FAILURE = 0x13;
inline constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;
inline constexpr CONFIGRET CR_REGISTRY_ERROR = 0x1D;
inline constexpr CONFIGRET CR_INVALID_DEVICE_ID = 0x1E;
inline constexpr CONFIGRET CR_INVALID_DATA = 0x1F;
inline constexpr CONFIGRET CR_NO_SUCH_VALUE = 0x25;
inline constexpr CONFIGRET CR_INVALID_MACHINENAME = 0x2F;
inline constexpr CONFIGRET CR_ACCESS_DENIED = 0x33;
inline constexpr CONFIGRET CR_CALL_NOT_IMPLEMENTED = 0x34;
inline constexpr CONFIGRET CR_INVALID_PROPERTY = 0x35;
inline constexpr CONFIGRET CR_INVALID_CONFLICT_LIST = 0x39;
inline constexpr CONFIGRET CR_INVALID_INDEX = 0x3A;
inline constexpr CONFIGRET CR_INVALID_STRUCTURE_SIZE = 0x3B;

// CM_Locate_DevNodeA flags.
inline constexpr ULONG CM_LOCATE_DEVNODE_NORMAL = 0x0;
inline constexpr ULONG CM_LOCATE_DEVNODE_PHANTOM = 0x1;
inline constexpr ULONG CM_LOCATE_DEVNODE_CANCELREMOVE = 0x2;
inline constexpr ULONG CM_LOCATE_DEVNODE_NOVALIDATION = 0x4;

// CM_Reenumerate_DevNode flags.
inline constexpr ULONG CM_REENUMERATE_NORMAL = 0x0;
inline constexpr ULONG CM_REENUMERATE_SYNCHRONOUS = 0x1;
inline constexpr ULONG CM_REENUMERATE_RETRY_INSTALLATION = 0x2;
inline constexpr ULONG CM_REENUMERATE_ASYNCHRONOUS = 0x4;

// Node status bits.
inline constexpr ULONG DN_ROOT_ENUMERATED = 0x00000001;
inline constexpr ULONG DN_DRIVER_LOADED = 0x00000002;
inline constexpr ULONG DN_ENUM_LOADED = 0x00000004;
inline constexpr ULONG DN_STARTED = 0x00000008;
inline constexpr ULONG DN_NEED_RESTART = 0x00000100;
inline constexpr ULONG DN_HAS_PROBLEM = 0x00000400;
inline constexpr ULONG DN_DISABLEABLE = 0x00002000;
inline constexpr ULONG DN_REMOVABLE = 0x00004000;
inline constexpr ULONG DN_NT_ENUMERATOR = 0x00800000;
inline constexpr ULONG DN_NT_DRIVER = 0x01000000;

// Problem numbers.
inline constexpr ULONG CM_PROB_NOT_CONFIGURED = 0x01;
inline constexpr ULONG CM_PROB_FAILED_START = 0x0A;
inline constexpr ULONG CM_PROB_NORMAL_CONFLICT = 0x0C;
inline constexpr ULONG CM_PROB_NEED_RESTART = 0x0E;
inline constexpr ULONG CM_PROB_REINSTALL = 0x12;
inline constexpr ULONG CM_PROB_DISABLED = 0x16;
inline constexpr ULONG CM_PROB_DEVICE_NOT_THERE = 0x18;
inline constexpr ULONG CM_PROB_FAILED_INSTALL = 0x1C;
inline constexpr ULONG CM_PROB_FAILED_ADD = 0x1F;
inline constexpr ULONG CM_PROB_DRIVER_FAILED_LOAD = 0x27;
inline constexpr ULONG CM_PROB_PHANTOM = 0x2D;

// Registry properties (the setup property numbers plus one).
inline constexpr ULONG CM_DRP_DEVICEDESC = 0x01;
inline constexpr ULONG CM_DRP_HARDWAREID = 0x02;
inline constexpr ULONG CM_DRP_COMPATIBLEIDS = 0x03;
inline constexpr ULONG CM_DRP_SERVICE = 0x05;
inline constexpr ULONG CM_DRP_CLASS = 0x08;
inline constexpr ULONG CM_DRP_CLASSGUID = 0x09;
inline constexpr ULONG CM_DRP_DRIVER = 0x0A;
inline constexpr ULONG CM_DRP_CONFIGFLAGS = 0x0B;
inline constexpr ULONG CM_DRP_MFG = 0x0C;
inline constexpr ULONG CM_DRP_FRIENDLYNAME = 0x0D;
inline constexpr ULONG CM_DRP_LOCATION_INFORMATION = 0x0E;
inline constexpr ULONG CM_DRP_CAPABILITIES = 0x10;
inline constexpr ULONG CM_DRP_MIN = 0x01;
inline constexpr ULONG CM_DRP_MAX = 0x25;

// Device capabilities (the Capabilities property), as the bus reports them.
inline constexpr ULONG CM_DEVCAP_RAWDEVICEOK = 0x00000040;

// Logical configuration kinds and priorities.
inline constexpr ULONG BASIC_LOG_CONF = 0x0;
inline constexpr ULONG FILTERED_LOG_CONF = 0x1;
inline constexpr ULONG ALLOC_LOG_CONF = 0x2;
inline constexpr ULONG BOOT_LOG_CONF = 0x3;
inline constexpr ULONG FORCED_LOG_CONF = 0x4;
inline constexpr ULONG OVERRIDE_LOG_CONF = 0x5;
inline constexpr ULONG LOG_CONF_BITS = 0x7;
inline constexpr PRIORITY LCPRI_FORCECONFIG = 0x0;
inline constexpr PRIORITY LCPRI_BOOTCONFIG = 0x1;
inline constexpr PRIORITY LCPRI_NORMAL = 0x3000;

// Resource types.
inline constexpr RESOURCEID ResType_All = 0x0;
inline constexpr RESOURCEID ResType_None = 0x0;
inline constexpr RESOURCEID ResType_Mem = 0x1;
inline constexpr RESOURCEID ResType_IO = 0x2;
inline constexpr RESOURCEID ResType_DMA = 0x3;
inline constexpr RESOURCEID ResType_IRQ = 0x4;

// I/O descriptor.
inline constexpr DWORD IOType_Range = 0x1;
inline constexpr DWORD fIOD_PortType = 0x1;
inline constexpr DWORD fIOD_Memory = 0x0;
inline constexpr DWORD fIOD_IO = 0x1;
inline constexpr DWORD fIOD_10_BIT_DECODE = 0x4;
inline constexpr DWORD fIOD_16_BIT_DECODE = 0x8;
inline constexpr DWORDLONG IO_ALIAS_10_BIT_DECODE = 0x4;
inline constexpr DWORDLONG IO_ALIAS_16_BIT_DECODE = 0x10;

struct IO_DES {
  DWORD IOD_Count;
  DWORD IOD_Type;
  DWORDLONG IOD_Alloc_Base;
  DWORDLONG IOD_Alloc_End;
  DWORD IOD_DesFlags;
};
using PIO_DES = IO_DES*;

struct IO_RANGE {
  DWORDLONG IOR_Align;
  DWORD IOR_nPorts;
  DWORDLONG IOR_Min;
  DWORDLONG IOR_Max;
  DWORD IOR_RangeFlags;
  DWORDLONG IOR_Alias;
};
using PIO_RANGE = IO_RANGE*;

struct IO_RESOURCE {
  IO_DES IO_Header;
  IO_RANGE IO_Data[1];
};
using PIO_RESOURCE = IO_RESOURCE*;

// IRQ descriptor.
inline constexpr DWORD IRQType_Range = 0x1;
inline constexpr DWORD fIRQD_Exclusive = 0x0;
inline constexpr DWORD fIRQD_Share = 0x1;
inline constexpr DWORD fIRQD_Level = 0x0;
inline constexpr DWORD fIRQD_Edge = 0x2;

struct IRQ_DES {
  DWORD IRQD_Count;
  DWORD IRQD_Type;
  DWORD IRQD_Flags;
  ULONG IRQD_Alloc_Num;
  ULONG_PTR IRQD_Affinity;
};
using PIRQ_DES = IRQ_DES*;

struct IRQ_RANGE {
  ULONG IRR_Min;
  ULONG IRR_Max;
  ULONG IRR_Flags;
};
using PIRQ_RANGE = IRQ_RANGE*;

struct IRQ_RESOURCE {
  IRQ_DES IRQ_Header;
  IRQ_RANGE IRQ_Data[1];
};
using PIRQ_RESOURCE = IRQ_RESOURCE*;

// DMA descriptor.
inline constexpr DWORD DType_Range = 0x1;
inline constexpr DWORD fDD_BYTE = 0x0;
inline constexpr DWORD fDD_WORD = 0x1;

struct DMA_DES {
  DWORD DD_Count;
  DWORD DD_Type;
  DWORD DD_Flags;
  ULONG DD_Alloc_Chan;
};
using PDMA_DES = DMA_DES*;

struct DMA_RANGE {
  ULONG DR_Min;
  ULONG DR_Max;
  ULONG DR_Flags;
};
using PDMA_RANGE = DMA_RANGE*;

struct DMA_RESOURCE {
  DMA_DES DMA_Header;
  DMA_RANGE DMA_Data[1];
};
using PDMA_RESOURCE = DMA_RESOURCE*;

// Conflict details.
inline constexpr ULONG CM_CDMASK_DEVINST = 0x1;
inline constexpr ULONG CM_CDMASK_RESDES = 0x2;
inline constexpr ULONG CM_CDMASK_FLAGS = 0x4;
inline constexpr ULONG CM_CDMASK_DESCRIPTION = 0x8;
inline constexpr ULONG CM_CDFLAGS_DRIVER = 0x1;

struct CONFLICT_DETAILS_A {
  ULONG CD_ulSize;
  ULONG CD_ulMask;
  DEVINST CD_dnDevInst;
  RES_DES CD_rdResDes;
  ULONG CD_ulFlags;
  CHAR CD_szDescription[MAX_PATH];
};
using PCONFLICT_DETAILS_A = CONFLICT_DETAILS_A*;

extern "C" {

// The node of a device instance id; a null or empty id is the root. Without
// CM_LOCATE_DEVNODE_PHANTOM an absent node is CR_NO_SUCH_DEVNODE.
CONFIGRET CM_Locate_DevNodeA(PDEVINST pdnDevInst, DEVINSTID_A pDeviceID, ULONG ulFlags);
// Asks the Plug and Play manager to enumerate again below the node; with
// CM_REENUMERATE_SYNCHRONOUS waits (bounded) until it has.
CONFIGRET CM_Reenumerate_DevNode(DEVINST dnDevInst, ULONG ulFlags);
CONFIGRET CM_Get_Child(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
CONFIGRET CM_Get_Sibling(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
CONFIGRET CM_Get_Parent(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
// CR_NO_SUCH_DEVNODE for a node that is not present.
CONFIGRET CM_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblemNumber, DEVINST dnDevInst, ULONG ulFlags);
CONFIGRET CM_Get_Device_IDA(DEVINST dnDevInst, PSTR Buffer, ULONG BufferLen, ULONG ulFlags);
CONFIGRET CM_Get_Device_ID_Size(PULONG pulLen, DEVINST dnDevInst, ULONG ulFlags);
// CR_NO_SUCH_VALUE when the node lacks the property; CR_BUFFER_SMALL with
// *pulLength set when the buffer is too small.
CONFIGRET CM_Get_DevNode_Registry_PropertyA(DEVINST dnDevInst, ULONG ulProperty, PULONG pulRegDataType,
                                            PVOID Buffer, PULONG pulLength, ULONG ulFlags);
CONFIGRET CM_Set_DevNode_Registry_PropertyA(DEVINST dnDevInst, ULONG ulProperty, PCVOID Buffer, ULONG ulLength,
                                            ULONG ulFlags);

// Logical configurations of a node (ulFlags: ALLOC_LOG_CONF, BOOT_LOG_CONF,
// ...) and their resource descriptors; CR_NO_MORE_LOG_CONF when the node has
// none of that kind. Handles are freed with the *_Handle calls.
CONFIGRET CM_Get_First_Log_Conf(PLOG_CONF plcLogConf, DEVINST dnDevInst, ULONG ulFlags);
CONFIGRET CM_Get_Next_Log_Conf(PLOG_CONF plcLogConf, LOG_CONF lcLogConf, ULONG ulFlags);
CONFIGRET CM_Add_Empty_Log_Conf(PLOG_CONF plcLogConf, DEVINST dnDevInst, PRIORITY Priority, ULONG ulFlags);
CONFIGRET CM_Free_Log_Conf(LOG_CONF lcLogConfToBeFreed, ULONG ulFlags);
CONFIGRET CM_Free_Log_Conf_Handle(LOG_CONF lcLogConf);
// rdResDes is a LOG_CONF for the first descriptor, else a RES_DES.
CONFIGRET CM_Get_Next_Res_Des(PRES_DES prdResDes, RES_DES rdResDes, RESOURCEID ForResource,
                              PRESOURCEID pResourceID, ULONG ulFlags);
CONFIGRET CM_Get_Res_Des_Data(RES_DES rdResDes, PVOID Buffer, ULONG BufferLen, ULONG ulFlags);
CONFIGRET CM_Get_Res_Des_Data_Size(PULONG pulSize, RES_DES rdResDes, ULONG ulFlags);
CONFIGRET CM_Add_Res_Des(PRES_DES prdResDes, LOG_CONF lcLogConf, RESOURCEID ResourceID, PCVOID ResourceData,
                         ULONG ResourceLen, ULONG ulFlags);
CONFIGRET CM_Free_Res_Des_Handle(RES_DES rdResDes);

// Only the local machine (a null or empty name) can be connected.
CONFIGRET CM_Connect_MachineA(PCSTR UNCServerName, PHMACHINE phMachine);
CONFIGRET CM_Disconnect_Machine(HMACHINE hMachine);

// The allocated resources of other present nodes that the described resource
// (an IO_RESOURCE, IRQ_RESOURCE or DMA_RESOURCE) would overlap.
CONFIGRET CM_Query_Resource_Conflict_List(PCONFLICT_LIST pclConflictList, DEVINST dnDevInst,
                                          RESOURCEID ResourceID, PCVOID ResourceData, ULONG ResourceLen,
                                          ULONG ulFlags, HMACHINE hMachine);
CONFIGRET CM_Get_Resource_Conflict_Count(CONFLICT_LIST clConflictList, PULONG pulCount);
CONFIGRET CM_Get_Resource_Conflict_DetailsA(CONFLICT_LIST clConflictList, ULONG ulIndex,
                                            PCONFLICT_DETAILS_A pConflictDetails);
CONFIGRET CM_Free_Resource_Conflict_Handle(CONFLICT_LIST clConflictList);
}
