// USB target objects of the framework and the transfer request block the driver
// fills itself. Behind them stands a UsbBackend (usb_backend.h).
#pragma once
#include "kernel/usb_backend.h"
#include "kernel/wdf.h"

// ---- transfer request blocks
struct USBD_PIPE_HANDLE__;
using USBD_PIPE_HANDLE = USBD_PIPE_HANDLE__*;

// Drivers write one of these codes into Hdr.Function of the transfer block. Both name transfers
// that belong in a block of type URB.
inline constexpr USHORT URB_FUNCTION_CONTROL_TRANSFER = 0x0008;
inline constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
// The direction is bit 0 and the short-transfer permission is bit 1, so they combine with OR: a
// read that may end early is 1 | 2 = 3. OUT is zero and cannot be tested with a mask; a write is
// recognised by the IN bit being clear.
inline constexpr ULONG USBD_TRANSFER_DIRECTION_OUT = 0;
inline constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 1;
inline constexpr ULONG USBD_SHORT_TRANSFER_OK = 2;

// Every layout in URB begins with this header, so its fields can be read through either union
// member.
struct _URB_HEADER {
  USHORT Length;
  USHORT Function;
  USBD_STATUS Status;
  PVOID UsbdDeviceHandle;
  ULONG UsbdFlags;
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
  _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  void* UrbLink;
  PVOID HcdReserved[8];
};

// The union occupies the size of its largest member, so a caller that fills only the header still
// provides the full block.
union URB {
  _URB_HEADER UrbHeader;
  _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
};
using PURB = URB*;
// With 8-byte pointers the header takes 24 bytes including 4 of tail padding. The handle, two
// ULONGs, three pointers and eight reserved pointers add 8 + 8 + 24 + 64, giving 128. Adding or
// reordering a field can break this sum and stop the build.
static_assert(sizeof(URB) == 128, "the transfer block is 128 bytes");

// ---- target device, interfaces, pipes
enum WDF_USB_PIPE_TYPE { WdfUsbPipeTypeInvalid = 0, WdfUsbPipeTypeControl, WdfUsbPipeTypeIsochronous, WdfUsbPipeTypeBulk, WdfUsbPipeTypeInterrupt };
struct WDF_USB_PIPE_INFORMATION {
  ULONG Size;
  ULONG MaximumPacketSize;
  // As in the USB endpoint descriptor, bit 7 is the direction and the low four bits are the
  // number: 0x81 is IN endpoint 1, 0x02 is OUT endpoint 2.
  UCHAR EndpointAddress;
  UCHAR Interval;
  UCHAR SettingIndex;
  WDF_USB_PIPE_TYPE PipeType;
  ULONG MaximumTransferSize;
};
void WDF_USB_PIPE_INFORMATION_INIT(WDF_USB_PIPE_INFORMATION* info);

NTSTATUS WdfUsbTargetDeviceCreate(WDFDEVICE device, PWDF_OBJECT_ATTRIBUTES attributes, WDFUSBDEVICE* usb_device);
UCHAR WdfUsbTargetDeviceGetNumInterfaces(WDFUSBDEVICE usb_device);
void WdfUsbTargetDeviceGetDeviceDescriptor(WDFUSBDEVICE usb_device, USB_DEVICE_DESCRIPTOR* descriptor);

enum WdfUsbTargetDeviceSelectConfigType { WdfUsbTargetDeviceSelectConfigTypeInvalid = 0, WdfUsbTargetDeviceSelectConfigTypeDeconfig, WdfUsbTargetDeviceSelectConfigTypeSingleInterface, WdfUsbTargetDeviceSelectConfigTypeMultiInterface };
struct WDF_USB_DEVICE_SELECT_CONFIG_PARAMS {
  ULONG Size;
  WdfUsbTargetDeviceSelectConfigType Type;
  UCHAR NumberInterfaces;
  void* Pairs;  // nullptr: every interface at alternate setting 0
  UCHAR NumberOfConfiguredInterfaces;
};
void WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_MULTIPLE_INTERFACES(WDF_USB_DEVICE_SELECT_CONFIG_PARAMS* params,
                                                                  UCHAR number_interfaces, void* pairs);
// In WDF the configuration must be selected before interface and pipe handles are asked for:
// device, then interface by index, then pipe by index.
NTSTATUS WdfUsbTargetDeviceSelectConfig(WDFUSBDEVICE usb_device, PWDF_OBJECT_ATTRIBUTES attributes,
                                        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS* params);
WDFUSBINTERFACE WdfUsbTargetDeviceGetInterface(WDFUSBDEVICE usb_device, UCHAR index);
UCHAR WdfUsbInterfaceGetNumConfiguredPipes(WDFUSBINTERFACE iface);
WDFUSBPIPE WdfUsbInterfaceGetConfiguredPipe(WDFUSBINTERFACE iface, UCHAR index, WDF_USB_PIPE_INFORMATION* info);
// In WDF a read buffer must be a multiple of the pipe's maximum packet size unless this check is
// turned off. With 512-byte packets, a 1000-byte read needs this call first.
void WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(WDFUSBPIPE pipe);
void WdfUsbTargetPipeGetInformation(WDFUSBPIPE pipe, WDF_USB_PIPE_INFORMATION* info);
// The result has the type of PipeHandle in the bulk or interrupt block; a WDFUSBPIPE is a
// different handle and does not belong there.
USBD_PIPE_HANDLE WdfUsbTargetPipeWdmGetPipeHandle(WDFUSBPIPE pipe);
// A pipe object derives from the I/O target object, so WdfIoTargetStart and WdfIoTargetStop on
// this target reach the pipe's own start and stop.
WDFIOTARGET WdfUsbTargetPipeGetIoTarget(WDFUSBPIPE pipe);

NTSTATUS WdfUsbTargetDeviceSendUrbSynchronously(WDFUSBDEVICE usb_device, WDFREQUEST request,
                                                PWDF_REQUEST_SEND_OPTIONS options, PURB urb);
NTSTATUS WdfUsbTargetDeviceIsConnectedSynchronous(WDFUSBDEVICE usb_device);
NTSTATUS WdfUsbTargetPipeAbortSynchronously(WDFUSBPIPE pipe, WDFREQUEST request, PWDF_REQUEST_SEND_OPTIONS options);
NTSTATUS WdfUsbTargetPipeResetSynchronously(WDFUSBPIPE pipe, WDFREQUEST request, PWDF_REQUEST_SEND_OPTIONS options);

// ---- control transfers on the default pipe
enum WDF_USB_BMREQUEST_DIRECTION { BmRequestHostToDevice = 0, BmRequestDeviceToHost = 1 };
enum WDF_USB_BMREQUEST_RECIPIENT { BmRequestToDevice = 0, BmRequestToInterface = 1, BmRequestToEndpoint = 2, BmRequestToOther = 3 };
// The fields add up to 1 + 1 + 2 + 2 + 2 = 8 bytes without padding, which is the size and order of
// a USB setup packet, so they must not be rearranged.
struct WDF_USB_CONTROL_SETUP_PACKET {
  // USB puts the direction in bit 7, the request type in bits 5 and 6 and the recipient in the low
  // bits. A vendor read from the device is 0x80 | 0x40 | 0 = 0xC0.
  UCHAR bmRequestType;
  UCHAR bRequest;
  USHORT wValue;
  USHORT wIndex;
  USHORT wLength;
};
void WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(WDF_USB_CONTROL_SETUP_PACKET* packet,
                                              WDF_USB_BMREQUEST_DIRECTION direction,
                                              WDF_USB_BMREQUEST_RECIPIENT recipient, UCHAR request, USHORT value,
                                              USHORT index);
// This holds only a raw pointer and a length, so the caller keeps ownership of the buffer and must
// keep it alive until the transfer returns.
struct WDF_MEMORY_DESCRIPTOR {
  PVOID Buffer;
  ULONG Length;
};
void WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(WDF_MEMORY_DESCRIPTOR* descriptor, PVOID buffer, ULONG length);
NTSTATUS WdfUsbTargetDeviceSendControlTransferSynchronously(WDFUSBDEVICE usb_device, WDFREQUEST request,
                                                            PWDF_REQUEST_SEND_OPTIONS options,
                                                            WDF_USB_CONTROL_SETUP_PACKET* setup,
                                                            WDF_MEMORY_DESCRIPTOR* memory, ULONG* bytes_transferred);

// ---- the continuous reader
using PFN_WDF_USB_READER_COMPLETION_ROUTINE = void (*)(WDFUSBPIPE pipe, WDFMEMORY buffer,
                                                       std::size_t bytes_transferred, void* context);
using PFN_WDF_USB_READERS_FAILED = BOOLEAN (*)(WDFUSBPIPE pipe, NTSTATUS status, USBD_STATUS usbd_status);
struct WDF_USB_CONTINUOUS_READER_CONFIG {
  ULONG Size;
  std::size_t TransferLength;
  // In WDF each read buffer has room for header, transfer and trailer, and the device's data lands
  // after the header: 16 + 512 + 0 makes a 528-byte buffer with data at offset 16.
  std::size_t HeaderLength;
  std::size_t TrailerLength;
  UCHAR NumPendingReads;
  PWDF_OBJECT_ATTRIBUTES BufferAttributes;
  PFN_WDF_USB_READER_COMPLETION_ROUTINE EvtUsbTargetPipeReadComplete;
  void* EvtUsbTargetPipeReadCompleteContext;
  // In WDF, returning TRUE asks the framework to reset the pipe and restart the reads; FALSE
  // leaves the reader stopped.
  PFN_WDF_USB_READERS_FAILED EvtUsbTargetPipeReadersFailed;
};
void WDF_USB_CONTINUOUS_READER_CONFIG_INIT(WDF_USB_CONTINUOUS_READER_CONFIG* config,
                                          PFN_WDF_USB_READER_COMPLETION_ROUTINE completion, void* context,
                                          std::size_t transfer_length);
// In WDF configuring does not begin reading; the reads start when the pipe's I/O target is
// started, so this comes first.
NTSTATUS WdfUsbTargetPipeConfigContinuousReader(WDFUSBPIPE pipe, WDF_USB_CONTINUOUS_READER_CONFIG* config);
