// The kernel-mode driver framework subset the driver is written against:
// objects and typed contexts, driver and device, file objects, the default queue,
// requests, memory objects, object locks, work items, I/O targets and properties.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel/devioctl.h"
#include <guiddef.h>
#include "kernel/ntddk.h"

// Handles. Every framework handle converts to WDFOBJECT, as in the framework.
using WDFOBJECT = void*;
// Gives each handle a pointer to its own incomplete struct, so passing a WDFQUEUE where a
// WDFREQUEST is expected does not compile. Conversion to WDFOBJECT is implicit because that is a
// void pointer; the way back needs a cast, which nothing checks.
#define ZEL_WDF_HANDLE(name) \
  struct name##__;           \
  using name = name##__*
ZEL_WDF_HANDLE(WDFDRIVER);
ZEL_WDF_HANDLE(WDFDEVICE);
ZEL_WDF_HANDLE(WDFQUEUE);
ZEL_WDF_HANDLE(WDFREQUEST);
ZEL_WDF_HANDLE(WDFFILEOBJECT);
ZEL_WDF_HANDLE(WDFMEMORY);
ZEL_WDF_HANDLE(WDFWORKITEM);
ZEL_WDF_HANDLE(WDFIOTARGET);
ZEL_WDF_HANDLE(WDFUSBDEVICE);
ZEL_WDF_HANDLE(WDFUSBINTERFACE);
ZEL_WDF_HANDLE(WDFUSBPIPE);
#undef ZEL_WDF_HANDLE
struct WDFDEVICE_INIT;
using PWDFDEVICE_INIT = WDFDEVICE_INIT*;

struct DRIVER_OBJECT;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
struct UNICODE_STRING;
using PCUNICODE_STRING = const UNICODE_STRING*;


// ---- objects and typed contexts
using PFN_WDF_OBJECT_CONTEXT_CLEANUP = void (*)(WDFOBJECT);
using PFN_WDF_OBJECT_CONTEXT_DESTROY = void (*)(WDFOBJECT);

struct WDF_OBJECT_CONTEXT_TYPE_INFO {
  const char* ContextName;
  std::size_t ContextSize;
};

enum WDF_EXECUTION_LEVEL { WdfExecutionLevelInvalid, WdfExecutionLevelInheritFromParent, WdfExecutionLevelPassive, WdfExecutionLevelDispatch };
enum WDF_SYNCHRONIZATION_SCOPE { WdfSynchronizationScopeInvalid, WdfSynchronizationScopeInheritFromParent, WdfSynchronizationScopeDevice, WdfSynchronizationScopeQueue, WdfSynchronizationScopeNone };

struct WDF_OBJECT_ATTRIBUTES {
  ULONG Size;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
  PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
  WDF_EXECUTION_LEVEL ExecutionLevel;
  WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
  WDFOBJECT ParentObject;
  std::size_t ContextSizeOverride;
  const WDF_OBJECT_CONTEXT_TYPE_INFO* ContextTypeInfo;
};
using PWDF_OBJECT_ATTRIBUTES = WDF_OBJECT_ATTRIBUTES*;
#define WDF_NO_OBJECT_ATTRIBUTES nullptr
#define WDF_NO_HANDLE nullptr

void WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES attributes);
void* WdfObjectGetTypedContextWorker(WDFOBJECT object, const WDF_OBJECT_CONTEXT_TYPE_INFO* type);

#define WDF_TYPE_INFO_NAME(T) zel_wdf_type_info_##T
// Use at namespace scope, with a plain type name, since T is pasted into an identifier and a
// qualified name would break it. The type info is an inline variable, so every translation unit
// passes the same address to the worker. The getter casts whatever the worker returns to T, so the
// type info and T must stay paired as they are here.
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(T, getter)                                        \
  inline const WDF_OBJECT_CONTEXT_TYPE_INFO WDF_TYPE_INFO_NAME(T){#T, sizeof(T)};           \
  inline T* getter(WDFOBJECT object) {                                                      \
    return static_cast<T*>(WdfObjectGetTypedContextWorker(object, &WDF_TYPE_INFO_NAME(T))); \
  }
// Resets the attributes before setting the context type, so a parent or callback must be assigned
// after this macro, not before it. The do/while makes it one statement under an unbraced if. The
// attributes argument is evaluated twice and should have no side effects.
#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(attributes, T) \
  do {                                                         \
    WDF_OBJECT_ATTRIBUTES_INIT(attributes);                    \
    (attributes)->ContextTypeInfo = &WDF_TYPE_INFO_NAME(T);    \
  } while (0)
// Unlike the macro above, leaves the other fields alone, so it suits attributes that are already
// initialised and partly filled in.
#define WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(attributes, T) \
  ((attributes)->ContextTypeInfo = &WDF_TYPE_INFO_NAME(T))

void WdfObjectDelete(WDFOBJECT object);
// The object's spin lock; the holder runs at DISPATCH_LEVEL until it releases it.
void WdfObjectAcquireLock(WDFOBJECT object);
// Must follow WdfObjectAcquireLock on the same object. Anything that may block, such as a
// synchronous USB send, has to wait until after this call, because the holder is still at
// DISPATCH_LEVEL.
void WdfObjectReleaseLock(WDFOBJECT object);

// ---- driver
using PFN_WDF_DRIVER_DEVICE_ADD = NTSTATUS (*)(WDFDRIVER, PWDFDEVICE_INIT);
using PFN_WDF_DRIVER_UNLOAD = void (*)(WDFDRIVER);
struct WDF_DRIVER_CONFIG {
  ULONG Size;
  PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
  PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
  ULONG DriverInitFlags;
  ULONG DriverPoolTag;
};
void WDF_DRIVER_CONFIG_INIT(WDF_DRIVER_CONFIG* config, PFN_WDF_DRIVER_DEVICE_ADD device_add);
NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driver_object, PCUNICODE_STRING registry_path,
                         PWDF_OBJECT_ATTRIBUTES attributes, WDF_DRIVER_CONFIG* config, WDFDRIVER* driver);

// ---- device init and device
using WDFCMRESLIST = void*;
// D0 has the value 1 because 0 is the invalid state, so these values are not the D-state numbers.
enum WDF_POWER_DEVICE_STATE { WdfPowerDeviceInvalid = 0, WdfPowerDeviceD0, WdfPowerDeviceD1, WdfPowerDeviceD2, WdfPowerDeviceD3, WdfPowerDeviceD3Final };
using PFN_WDF_DEVICE_PREPARE_HARDWARE = NTSTATUS (*)(WDFDEVICE, WDFCMRESLIST, WDFCMRESLIST);
using PFN_WDF_DEVICE_RELEASE_HARDWARE = NTSTATUS (*)(WDFDEVICE, WDFCMRESLIST);
using PFN_WDF_DEVICE_D0_ENTRY = NTSTATUS (*)(WDFDEVICE, WDF_POWER_DEVICE_STATE);
using PFN_WDF_DEVICE_D0_EXIT = NTSTATUS (*)(WDFDEVICE, WDF_POWER_DEVICE_STATE);
using PFN_WDF_DEVICE_SURPRISE_REMOVAL = void (*)(WDFDEVICE);
// Start runs prepare hardware and then D0 entry; unplugging runs surprise removal, D0 exit and
// then release hardware. What prepare sets up must therefore last until release, after D0 exit has
// finished with it.
struct WDF_PNPPOWER_EVENT_CALLBACKS {
  ULONG Size;
  PFN_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
  PFN_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
  PFN_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
  PFN_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
  PFN_WDF_DEVICE_SURPRISE_REMOVAL EvtDeviceSurpriseRemoval;
};
void WDF_PNPPOWER_EVENT_CALLBACKS_INIT(WDF_PNPPOWER_EVENT_CALLBACKS* callbacks);

enum WDF_DEVICE_IO_TYPE { WdfDeviceIoUndefined = 0, WdfDeviceIoNeither, WdfDeviceIoBuffered, WdfDeviceIoDirect };
using PFN_WDF_DEVICE_FILE_CREATE = void (*)(WDFDEVICE, WDFREQUEST, WDFFILEOBJECT);
using PFN_WDF_FILE_CLOSE = void (*)(WDFFILEOBJECT);
using PFN_WDF_FILE_CLEANUP = void (*)(WDFFILEOBJECT);
// WdfUseDefault is 2 and so counts as true in a plain condition; compare with WdfTrue instead.
enum WDF_TRI_STATE { WdfFalse = 0, WdfTrue = 1, WdfUseDefault = 2 };
enum WDF_FILEOBJECT_CLASS { WdfFileObjectInvalid = 0, WdfFileObjectNotRequired, WdfFileObjectWdfCanUseFsContext, WdfFileObjectWdfCanUseFsContext2, WdfFileObjectWdfCannotUseFsContexts };
// The create callback receives a request and decides the open by the status it completes that
// request with. Close and cleanup receive just the file object and return nothing, so they cannot
// refuse.
struct WDF_FILEOBJECT_CONFIG {
  ULONG Size;
  PFN_WDF_DEVICE_FILE_CREATE EvtDeviceFileCreate;
  PFN_WDF_FILE_CLOSE EvtFileClose;
  PFN_WDF_FILE_CLEANUP EvtFileCleanup;
  WDF_TRI_STATE AutoForwardCleanupClose;
  WDF_FILEOBJECT_CLASS FileObjectClass;
};
void WDF_FILEOBJECT_CONFIG_INIT(WDF_FILEOBJECT_CONFIG* config, PFN_WDF_DEVICE_FILE_CREATE create,
                                PFN_WDF_FILE_CLOSE close, PFN_WDF_FILE_CLEANUP cleanup);

// This and the other WdfDeviceInit setters act on the init structure, so they have to run before
// WdfDeviceCreate uses it up.
void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT init, WDF_PNPPOWER_EVENT_CALLBACKS* callbacks);
void WdfDeviceInitSetPowerPageable(PWDFDEVICE_INIT init);
void WdfDeviceInitSetIoType(PWDFDEVICE_INIT init, WDF_DEVICE_IO_TYPE type);
void WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT init, DEVICE_TYPE type);
void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT init, WDF_FILEOBJECT_CONFIG* config,
                                      PWDF_OBJECT_ATTRIBUTES file_attributes);
// Takes the address of the init pointer because a successful create clears it; the driver must not
// use the structure afterwards.
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* init, PWDF_OBJECT_ATTRIBUTES attributes, WDFDEVICE* device);

struct WDF_DEVICE_PNP_CAPABILITIES {
  ULONG Size;
  WDF_TRI_STATE LockSupported, EjectSupported, Removable, DockDevice, UniqueID, SilentInstall, SurpriseRemovalOK,
      HardwareDisabled, NoDisplayInUI;
  ULONG Address;
  ULONG UINumber;
};
void WDF_DEVICE_PNP_CAPABILITIES_INIT(WDF_DEVICE_PNP_CAPABILITIES* caps);
void WdfDeviceSetPnpCapabilities(WDFDEVICE device, WDF_DEVICE_PNP_CAPABILITIES* caps);
NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interface_class, PCUNICODE_STRING reference);
WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE device);

// The values are sparse, jumping from 1 to 13, so they cannot be looped over or used as indexes
// into a packed table.
enum DEVICE_REGISTRY_PROPERTY { DevicePropertyDeviceDescription = 0, DevicePropertyHardwareID = 1, DevicePropertyLocationInformation = 13 };
NTSTATUS WdfDeviceQueryProperty(WDFDEVICE device, DEVICE_REGISTRY_PROPERTY property, ULONG buffer_length, PVOID buffer,
                                ULONG* result_length);

// ---- queue
enum WDF_IO_QUEUE_DISPATCH_TYPE { WdfIoQueueDispatchInvalid = 0, WdfIoQueueDispatchSequential, WdfIoQueueDispatchParallel, WdfIoQueueDispatchManual };
using PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL = void (*)(WDFQUEUE, WDFREQUEST, std::size_t output_length,
                                                     std::size_t input_length, ULONG code);
// Called for each request the driver still holds when its queue stops: with
// Suspend when the device leaves D0, with Purge when it is removed.
using PFN_WDF_IO_QUEUE_IO_STOP = void (*)(WDFQUEUE, WDFREQUEST, ULONG action_flags);
// The action sits in the low bits and the cancelable mark in bit 28, so the two can arrive
// together: 0x10000001 is a suspend of a cancelable request. Test with a bitwise and, not for
// equality.
enum WDF_REQUEST_STOP_ACTION_FLAGS : ULONG {
  WdfRequestStopActionInvalid = 0,
  WdfRequestStopActionSuspend = 0x01,
  WdfRequestStopActionPurge = 0x02,
  WdfRequestStopRequestCancelable = 0x10000000,
};
// With parallel dispatch the device-control callback can run for several requests at once, so
// state the requests share needs a lock.
struct WDF_IO_QUEUE_CONFIG {
  ULONG Size;
  WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
  WDF_TRI_STATE PowerManaged;
  BOOLEAN AllowZeroLengthRequests;
  BOOLEAN DefaultQueue;
  PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
  PFN_WDF_IO_QUEUE_IO_STOP EvtIoStop;
};
void WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(WDF_IO_QUEUE_CONFIG* config, WDF_IO_QUEUE_DISPATCH_TYPE type);
NTSTATUS WdfIoQueueCreate(WDFDEVICE device, WDF_IO_QUEUE_CONFIG* config, PWDF_OBJECT_ATTRIBUTES attributes,
                          WDFQUEUE* queue);
WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue);

// ---- requests
enum WDF_REQUEST_TYPE { WdfRequestTypeCreate = 0x00, WdfRequestTypeClose = 0x02, WdfRequestTypeDeviceControl = 0x0E, WdfRequestTypeOther = 0xFF };
struct IO_SECURITY_CONTEXT {
  ACCESS_MASK DesiredAccess;
};
// Type tells which union member is valid: Create for WdfRequestTypeCreate, DeviceIoControl for
// WdfRequestTypeDeviceControl. The members overlap, so reading the wrong one would take a buffer
// length for the SecurityContext pointer.
struct WDF_REQUEST_PARAMETERS {
  ULONG Size;
  UCHAR MinorFunction;
  WDF_REQUEST_TYPE Type;
  union {
    struct {
      IO_SECURITY_CONTEXT* SecurityContext;
      ULONG Options;
    } Create;
    struct {
      std::size_t OutputBufferLength;
      std::size_t InputBufferLength;
      ULONG IoControlCode;
    } DeviceIoControl;
  } Parameters;
};
void WDF_REQUEST_PARAMETERS_INIT(WDF_REQUEST_PARAMETERS* params);
void WdfRequestGetParameters(WDFREQUEST request, WDF_REQUEST_PARAMETERS* params);
// For a buffered request, input and output can be the same memory, so copy out what is still
// needed from the input before writing any output.
NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, std::size_t minimum, PVOID* buffer, std::size_t* length);
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, std::size_t minimum, PVOID* buffer, std::size_t* length);
// Ends the driver's ownership of the request. Complete each request once, and do not touch its
// handle or buffers afterwards.
void WdfRequestComplete(WDFREQUEST request, NTSTATUS status);
// For an I/O control, information is the number of output bytes handed back to the caller.
void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information);
void WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information);
WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST request);
// Pass this mode on when referencing a handle taken from the request, so that a user-mode caller's
// handle is checked against its granted access.
KPROCESSOR_MODE WdfRequestGetRequestorMode(WDFREQUEST request);
NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES attributes, WDFIOTARGET target, WDFREQUEST* request);

// Single bits, to be combined: a synchronous send with a timeout is 0x3. A synchronous USB send
// without the timeout bit falls back to the default send bound.
enum WDF_REQUEST_SEND_OPTIONS_FLAGS : ULONG {
  WDF_REQUEST_SEND_OPTION_TIMEOUT = 0x1,
  WDF_REQUEST_SEND_OPTION_SYNCHRONOUS = 0x2,
  WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE = 0x4,
  WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET = 0x8,
};
struct WDF_REQUEST_SEND_OPTIONS {
  ULONG Size;
  ULONG Flags;
  LONGLONG Timeout;  // 100 ns units; negative is relative
};
using PWDF_REQUEST_SEND_OPTIONS = WDF_REQUEST_SEND_OPTIONS*;
#define WDF_NO_SEND_OPTIONS nullptr
void WDF_REQUEST_SEND_OPTIONS_INIT(WDF_REQUEST_SEND_OPTIONS* options, ULONG flags);
void WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(WDF_REQUEST_SEND_OPTIONS* options, LONGLONG timeout);
// One millisecond is 10,000 units of 100 ns, and the minus sign makes the time relative: 500 gives
// -5,000,000. Zero stays 0, which is not a relative time.
constexpr LONGLONG WDF_REL_TIMEOUT_IN_MS(ULONGLONG ms) { return -static_cast<LONGLONG>(ms * 10000); }

// ---- file objects
WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT file);

// ---- memory
NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES attributes, POOL_TYPE pool, ULONG tag, std::size_t size,
                         WDFMEMORY* memory, PVOID* buffer);
PVOID WdfMemoryGetBuffer(WDFMEMORY memory, std::size_t* size);

// ---- work items
using PFN_WDF_WORKITEM = void (*)(WDFWORKITEM);
// The callback runs on a system thread, whose current process is the system process. User mappings
// and handle lookups that depend on the requesting process therefore belong in the request's own
// context, not here.
struct WDF_WORKITEM_CONFIG {
  ULONG Size;
  PFN_WDF_WORKITEM EvtWorkItemFunc;
  BOOLEAN AutomaticSerialization;
};
void WDF_WORKITEM_CONFIG_INIT(WDF_WORKITEM_CONFIG* config, PFN_WDF_WORKITEM func);
NTSTATUS WdfWorkItemCreate(WDF_WORKITEM_CONFIG* config, PWDF_OBJECT_ATTRIBUTES attributes, WDFWORKITEM* item);
// Enqueuing an item that is already waiting to run does not add a second run, so the callback
// should handle all the work pending, not one unit for each call.
void WdfWorkItemEnqueue(WDFWORKITEM item);
WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM item);
// Waits for a queued callback to finish, so calling it from that same callback would deadlock, as
// would holding a lock the callback needs.
void WdfWorkItemFlush(WDFWORKITEM item);

// ---- I/O targets
enum WDF_IO_TARGET_SENT_IO_ACTION { WdfIoTargetSentIoUndefined = 0, WdfIoTargetCancelSentIo, WdfIoTargetWaitForSentIoToComplete, WdfIoTargetLeaveSentIoPending };
NTSTATUS WdfIoTargetStart(WDFIOTARGET target);
// The action settles what happens to requests already sent: cancelling ends them early, waiting
// can last as long as the device takes to answer, and leaving them pending means they may still
// complete after the stop.
void WdfIoTargetStop(WDFIOTARGET target, WDF_IO_TARGET_SENT_IO_ACTION action);
