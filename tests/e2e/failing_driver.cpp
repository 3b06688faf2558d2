// A driver image whose devices never start: its add-device callback fails, as
// a driver's does when it finds its hardware unusable. Installed under the
// family's image name by the tests of failed starts.
#include "kernel/wdf.h"
#include "kernel/wdfbind.h"

WDF_BIND_RECORD const WDF_BIND_INFO ZelWdfBindInfo = {"KmdfLibrary", 1, 5, 6000, 387};

namespace {
NTSTATUS refuse_device(WDFDRIVER, PWDFDEVICE_INIT) { return STATUS_UNSUCCESSFUL; }
}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object,
                                                                       PCUNICODE_STRING registry_path) {
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, refuse_device);
  return WdfDriverCreate(driver_object, registry_path, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}
