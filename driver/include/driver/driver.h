// The entry the system loader calls for zel7200dios.
#pragma once
#include "kernel/wdf.h"

// Unmangled, as the loader finds it by name in the image file.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PCUNICODE_STRING registry_path);
