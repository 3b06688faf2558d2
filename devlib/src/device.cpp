// The factory, the device interface and the object's lifetime.
#include <new>

#include "common/ioctl.h"
#include "common/models.h"
#include "driver.h"
#include "win32/sync.h"
#include "zeldaqutil/zeldaqutil.h"

namespace {

// Membership in the model table decides: a product id without an entry there is refused when the
// object is created.
bool is_family_product(std::uint32_t product_id) { return find_model_by_product_id(product_id) != nullptr; }

}  // namespace

// The object is handed out only when the open and the product check have both succeeded; on every
// failure *object stays null and the caller has nothing to release.
extern "C" DWORD ZDaqDeviceObjectCreate(DWORD deviceNumber, DWORD accessMode, DeviceInterface** object) {
  if (!object) return code(ZEL_E_NULL_POINTER);
  *object = nullptr;
  // With nothrow a failed allocation comes back as null and becomes a result code, instead of an
  // exception crossing this C entry point.
  auto* created = new (std::nothrow) DeviceObject;
  if (!created) return code(ZEL_E_NO_RESOURCES);
  HANDLE handle = INVALID_HANDLE_VALUE;
  PVOID view = nullptr;
  DWORD status = DeviceOpenKernDevice(deviceNumber, accessMode, SHARED_BLOCK_SIZE, &handle, &view);
  if (status == 0) {
    created->device_number = deviceNumber;
    created->access_mode = accessMode;
    created->handle = handle;
    created->block = static_cast<SharedDeviceBlock*>(view);
    // The product id is read from the shared block, so this check has to follow the open. Handle
    // and block are stored beforehand so that the delete below closes them through the base
    // destructor.
    if (!is_family_product(created->block->product_id)) status = code(ZEL_E_NOT_FAMILY_PRODUCT);
  }
  if (status != 0) {
    delete created;
    return status;
  }
  // DioModule's methods reach the handle, the block and the access mode through this pointer, so
  // it must be set before the caller gets the object.
  created->module.kern = created;
  *object = created;
  return 0;
}

// Each part releases what it owns, in this order: the device's event here,
// the module's events in the member's destructor, then the driver in the
// base's, also when the open failed.
DeviceObject::~DeviceObject() {
  if (device_event) CloseHandle(device_event);
}

KernDevice::~KernDevice() { DeviceCloseKernDevice(SHARED_BLOCK_SIZE, handle, block); }

DWORD DeviceObject::InterfaceVersion() { return INTERFACE_VERSION; }
DWORD DeviceObject::ModuleKind() { return ZDAQ_MODULE_KIND_DEVICE; }
DWORD DeviceObject::Number() { return device_number; }
DWORD DeviceObject::AccessMode() { return access_mode; }
DWORD DeviceObject::Reserved5() { return code(ZEL_E_NOT_SUPPORTED); }

DWORD DeviceObject::EventHandle(DWORD eventId, HANDLE* event) {
  if (eventId != EVENT_ID_DEVICE_CHANGE) {
    // A refused event id also clears the caller's handle, so a stale value is not taken for an
    // event.
    if (event) *event = nullptr;
    return code(ZEL_E_EVENT_NOT_SUPPORTED);
  }
  return provide_event(*this, eventId, device_event, event);
}

// The device's event has no latch of its own to report here: its module
// reports and clears it.
DWORD DeviceObject::EventStatus(DWORD eventId, ZDaqEventStatus*) {
  return eventId == EVENT_ID_DEVICE_CHANGE ? 0 : code(ZEL_E_EVENT_NOT_SUPPORTED);
}
DWORD DeviceObject::ClearEventStatus(DWORD eventId) { return EventStatus(eventId, nullptr); }

DWORD DeviceObject::Release() {
  // The module that QueryModule hands out is a member and ends here too, and the event handles are
  // closed: nothing obtained from the object may be used afterwards.
  delete this;
  return 0;
}

DWORD DeviceObject::Reserved10() { return 0; }
DWORD DeviceObject::Reserved11() { return 0; }

DWORD DeviceObject::QueryModule(DWORD kind, DWORD index, ZDaqInterface** found) {
  if (!found) return code(ZEL_E_NULL_POINTER);
  if (index != 0) return code(ZEL_E_NOT_SUPPORTED);
  *found = kind == ZDAQ_MODULE_KIND_DIO ? &module : nullptr;
  return *found ? 0 : code(ZEL_E_NOT_SUPPORTED);
}

DWORD DeviceObject::Reserved13() { return code(ZEL_E_NOT_SUPPORTED); }
DWORD DeviceObject::Reserved14() { return code(ZEL_E_NOT_SUPPORTED); }
DWORD DeviceObject::Reserved17() { return code(ZEL_E_NOT_SUPPORTED); }

// The result is a plain double with no room for a status code, so a null pointer is answered with
// NaN.
double DeviceObject::PassValue(const double* value) { return value ? *value : __builtin_nan(""); }

DWORD DeviceObject::FirmwareTransfer(const FwTransferRecord* record, DWORD length, DWORD* reply) {
  if (!reply) return code(ZEL_E_NULL_POINTER);
  return send(*this, IOCTL_DAQ_FIRMWARE_TRANSFER, record, length, reply, sizeof *reply);
}
