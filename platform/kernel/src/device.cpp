// Driver, device init, device, default queue, local I/O target and properties.
#include <algorithm>
#include <cstring>

#include "internal.h"

// Builds the framework objects a driver asks for and links them into one tree, driver above device
// above queue and I/O target. A driver first fills a configuration structure through an INIT
// function, then passes it to a create call, which copies it into the new object. The device takes
// its settings from the init structure prepared beforehand, so the setters must run before
// WdfDeviceCreate. Later calls turn a handle back into its object and read or change what was
// stored there.
void WDF_DRIVER_CONFIG_INIT(WDF_DRIVER_CONFIG* config, PFN_WDF_DRIVER_DEVICE_ADD device_add) {
  *config = {};
  config->Size = sizeof(*config);
  config->EvtDriverDeviceAdd = device_add;
}

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driver_object, PCUNICODE_STRING, PWDF_OBJECT_ATTRIBUTES attributes,
                         WDF_DRIVER_CONFIG* config, WDFDRIVER* driver) {
  // A driver object carries one framework driver, so a second create is refused. The test comes
  // before the allocation, leaving nothing to undo.
  if (!driver_object || !config || driver_object->wdf_driver) return STATUS_INVALID_PARAMETER;
  auto* object = new WDFDRIVER__;
  object->config = *config;
  wdf_init_object(object, attributes, nullptr);
  // Handles carry the address of the WdfObjectBase part, because as<T>() starts from that base
  // when it converts back. Casting the derived pointer directly would skip this step.
  auto handle = reinterpret_cast<WDFDRIVER>(static_cast<WdfObjectBase*>(object));
  driver_object->wdf_driver = handle;
  if (driver) *driver = handle;
  return STATUS_SUCCESS;
}

// Callbacks left null are legal: pnp_call treats a missing one as success.
void WDF_PNPPOWER_EVENT_CALLBACKS_INIT(WDF_PNPPOWER_EVENT_CALLBACKS* callbacks) {
  *callbacks = {};
  callbacks->Size = sizeof(*callbacks);
}

void WDF_FILEOBJECT_CONFIG_INIT(WDF_FILEOBJECT_CONFIG* config, PFN_WDF_DEVICE_FILE_CREATE create,
                                PFN_WDF_FILE_CLOSE close, PFN_WDF_FILE_CLEANUP cleanup) {
  *config = {};
  config->Size = sizeof(*config);
  config->EvtDeviceFileCreate = create;
  config->EvtFileClose = close;
  config->EvtFileCleanup = cleanup;
  config->AutoForwardCleanupClose = WdfUseDefault;
  config->FileObjectClass = WdfFileObjectWdfCanUseFsContext;
}

void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT init, WDF_PNPPOWER_EVENT_CALLBACKS* callbacks) {
  init->pnp = *callbacks;
}
void WdfDeviceInitSetPowerPageable(PWDFDEVICE_INIT init) { init->power_pageable = true; }
void WdfDeviceInitSetIoType(PWDFDEVICE_INIT init, WDF_DEVICE_IO_TYPE type) { init->io_type = type; }
void WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT init, DEVICE_TYPE type) { init->device_type = type; }
void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT init, WDF_FILEOBJECT_CONFIG* config,
                                      PWDF_OBJECT_ATTRIBUTES file_attributes) {
  init->file_config = *config;
  // With null attributes the optional stays empty, and DeviceNode::open then creates file objects
  // without context or callbacks from here.
  if (file_attributes) init->file_attributes = *file_attributes;
}

// The settings are copied, so the device does not depend on the init structure afterwards.
// DeviceNode::add still holds its own pointer to that structure and frees it once the driver's
// callback returns.
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* init, PWDF_OBJECT_ATTRIBUTES attributes, WDFDEVICE* device) {
  *device = nullptr;
  if (!init || !*init) return STATUS_INVALID_PARAMETER;
  auto* object = new WDFDEVICE__;
  object->init = **init;
  // DeviceNode::add recognises the new device among the driver's children by this pointer.
  object->node = (*init)->node;
  wdf_init_object(object, attributes, wdf_object((*init)->driver));
  auto* target = new WDFIOTARGET__;
  wdf_init_object(target, nullptr, object);
  object->local_target = target;
  WDF_DEVICE_PNP_CAPABILITIES_INIT(&object->pnp_caps);
  *device = reinterpret_cast<WDFDEVICE>(static_cast<WdfObjectBase*>(object));
  // The framework owns the init structure from here on.
  *init = nullptr;
  return STATUS_SUCCESS;
}

void WDF_DEVICE_PNP_CAPABILITIES_INIT(WDF_DEVICE_PNP_CAPABILITIES* caps) {
  *caps = {};
  caps->Size = sizeof(*caps);
  caps->LockSupported = caps->EjectSupported = caps->Removable = caps->DockDevice = caps->UniqueID =
      caps->SilentInstall = caps->SurpriseRemovalOK = caps->HardwareDisabled = caps->NoDisplayInUI = WdfUseDefault;
  caps->Address = 0xFFFFFFFF;
  caps->UINumber = 0xFFFFFFFF;
}

void WdfDeviceSetPnpCapabilities(WDFDEVICE device, WDF_DEVICE_PNP_CAPABILITIES* caps) {
  as<WDFDEVICE__>(device)->pnp_caps = *caps;
}

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interface_class, PCUNICODE_STRING) {
  if (!interface_class) return STATUS_INVALID_PARAMETER;
  as<WDFDEVICE__>(device)->interfaces.push_back(*interface_class);
  return STATUS_SUCCESS;
}

WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE device) {
  return reinterpret_cast<WDFIOTARGET>(static_cast<WdfObjectBase*>(as<WDFDEVICE__>(device)->local_target));
}

// The required size is reported even when the buffer is too small, so a caller can ask with length
// 0, allocate and ask again. A location of 3 UTF-16 units needs (3 + 1) * 2 = 8 bytes, terminator
// included.
NTSTATUS WdfDeviceQueryProperty(WDFDEVICE device, DEVICE_REGISTRY_PROPERTY property, ULONG buffer_length,
                                PVOID buffer, ULONG* result_length) {
  *result_length = 0;
  auto* object = as<WDFDEVICE__>(device);
  if (property != DevicePropertyLocationInformation || !object->node) return STATUS_INVALID_PARAMETER;
  const std::u16string& text = object->node->location();
  const ULONG needed = static_cast<ULONG>((text.size() + 1) * sizeof(char16_t));
  *result_length = needed;
  if (buffer_length < needed) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(buffer, text.c_str(), needed);
  return STATUS_SUCCESS;
}

void WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(WDF_IO_QUEUE_CONFIG* config, WDF_IO_QUEUE_DISPATCH_TYPE type) {
  *config = {};
  config->Size = sizeof(*config);
  config->DispatchType = type;
  config->PowerManaged = WdfUseDefault;
  config->DefaultQueue = TRUE;
}

NTSTATUS WdfIoQueueCreate(WDFDEVICE device, WDF_IO_QUEUE_CONFIG* config, PWDF_OBJECT_ATTRIBUTES attributes,
                          WDFQUEUE* queue) {
  auto* dev = as<WDFDEVICE__>(device);
  // Only what the driver needs: one parallel default queue.
  if (!config->DefaultQueue || config->DispatchType != WdfIoQueueDispatchParallel || dev->default_queue)
    return STATUS_INVALID_DEVICE_REQUEST;
  auto* object = new WDFQUEUE__;
  object->config = *config;
  object->device = dev;
  wdf_init_object(object, attributes, dev);
  // Recording the queue makes a second default queue fail the check above, and it is where
  // DeviceNode::ioctl finds the callback to run.
  dev->default_queue = object;
  if (queue) *queue = reinterpret_cast<WDFQUEUE>(static_cast<WdfObjectBase*>(object));
  return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue) {
  return reinterpret_cast<WDFDEVICE>(static_cast<WdfObjectBase*>(as<WDFQUEUE__>(queue)->device));
}

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT file) {
  return reinterpret_cast<WDFDEVICE>(static_cast<WdfObjectBase*>(as<WDFFILEOBJECT__>(file)->device));
}

// The call is virtual: a plain target just succeeds, while a USB pipe runs its own start.
NTSTATUS WdfIoTargetStart(WDFIOTARGET target) { return as<WDFIOTARGET__>(target)->start(); }

void WdfIoTargetStop(WDFIOTARGET target, WDF_IO_TARGET_SENT_IO_ACTION action) { as<WDFIOTARGET__>(target)->stop(action); }
