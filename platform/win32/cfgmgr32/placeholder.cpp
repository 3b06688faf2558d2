// Placeholders until the library is implemented: every call fails.
#include "win32/cfgmgr32.h"

CONFIGRET CM_Locate_DevNodeA(PDEVINST /*pdnDevInst*/, DEVINSTID_A /*pDeviceID*/, ULONG /*ulFlags*/) {
  return CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET CM_Reenumerate_DevNode(DEVINST /*dnDevInst*/, ULONG /*ulFlags*/) {
  return CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET CM_Get_Child(PDEVINST /*pdnDevInst*/, DEVINST /*dnDevInst*/, ULONG /*ulFlags*/) {
  return CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET CM_Get_Sibling(PDEVINST /*pdnDevInst*/, DEVINST /*dnDevInst*/, ULONG /*ulFlags*/) {
  return CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET CM_Get_Parent(PDEVINST /*pdnDevInst*/, DEVINST /*dnDevInst*/, ULONG /*ulFlags*/) {
  return CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET CM_Get_DevNode_Status(PULONG /*pulStatus*/, PULONG /*pulProblemNumber*/, DEVINST /*dnDevInst*/, ULONG /*ulFlags*/) {
  return CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET CM_Get_Device_IDA(DEVINST /*dnDevInst*/, PSTR /*Buffer*/, ULONG /*BufferLen*/, ULONG /*ulFlags*/) {
  return CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET CM_Get_Device_ID_Size(PULONG /*pulLen*/, DEVINST /*dnDevInst*/, ULONG /*ulFlags*/) {
  return CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET CM_Get_DevNode_Registry_PropertyA(DEVINST /*dnDevInst*/, ULONG /*ulProperty*/, PULONG /*pulRegDataType*/, PVOID /*Buffer*/, PULONG /*pulLength*/, ULONG /*ulFlags*/) {
  return CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET CM_Set_DevNode_Registry_PropertyA(DEVINST /*dnDevInst*/, ULONG /*ulProperty*/, PCVOID /*Buffer*/, ULONG /*ulLength*/, ULONG /*ulFlags*/) {
  return CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET CM_Get_First_Log_Conf(PLOG_CONF /*plcLogConf*/, DEVINST /*dnDevInst*/, ULONG /*ulFlags*/) {
  return CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET CM_Get_Next_Log_Conf(PLOG_CONF /*plcLogConf*/, LOG_CONF /*lcLogConf*/, ULONG /*ulFlags*/) {
  return CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET CM_Add_Empty_Log_Conf(PLOG_CONF /*plcLogConf*/, DEVINST /*dnDevInst*/, PRIORITY /*Priority*/, ULONG /*ulFlags*/) {
  return CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET CM_Free_Log_Conf(LOG_CONF /*lcLogConfToBeFreed*/, ULONG /*ulFlags*/) {
  return CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET CM_Free_Log_Conf_Handle(LOG_CONF /*lcLogConf*/) {
  return CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET CM_Get_Next_Res_Des(PRES_DES /*prdResDes*/, RES_DES /*rdResDes*/, RESOURCEID /*ForResource*/, PRESOURCEID /*pResourceID*/, ULONG /*ulFlags*/) {
  return CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET CM_Get_Res_Des_Data(RES_DES /*rdResDes*/, PVOID /*Buffer*/, ULONG /*BufferLen*/, ULONG /*ulFlags*/) {
  return CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET CM_Get_Res_Des_Data_Size(PULONG /*pulSize*/, RES_DES /*rdResDes*/, ULONG /*ulFlags*/) {
  return CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET CM_Add_Res_Des(PRES_DES /*prdResDes*/, LOG_CONF /*lcLogConf*/, RESOURCEID /*ResourceID*/, PCVOID /*ResourceData*/, ULONG /*ResourceLen*/, ULONG /*ulFlags*/) {
  return CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET CM_Free_Res_Des_Handle(RES_DES /*rdResDes*/) {
  return CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET CM_Connect_MachineA(PCSTR /*UNCServerName*/, PHMACHINE /*phMachine*/) {
  return CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET CM_Disconnect_Machine(HMACHINE /*hMachine*/) {
  return CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET CM_Query_Resource_Conflict_List(PCONFLICT_LIST /*pclConflictList*/, DEVINST /*dnDevInst*/, RESOURCEID /*ResourceID*/, PCVOID /*ResourceData*/, ULONG /*ResourceLen*/, ULONG /*ulFlags*/, HMACHINE /*hMachine*/) {
  return CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET CM_Get_Resource_Conflict_Count(CONFLICT_LIST /*clConflictList*/, PULONG /*pulCount*/) {
  return CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET CM_Get_Resource_Conflict_DetailsA(CONFLICT_LIST /*clConflictList*/, ULONG /*ulIndex*/, PCONFLICT_DETAILS_A /*pConflictDetails*/) {
  return CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET CM_Free_Resource_Conflict_Handle(CONFLICT_LIST /*clConflictList*/) {
  return CR_CALL_NOT_IMPLEMENTED;
}
