// The entry the system loader calls for zel7200dios.
#pragma once
#include "kernel/wdf.h"

NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PCUNICODE_STRING registry_path);
