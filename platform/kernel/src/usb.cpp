// USB target device, interfaces and pipes over the UsbBackend.
#include <algorithm>
#include <chrono>

#include "internal.h"
#include "kernel/diagnostics.h"

namespace {
// A synchronous send without a timeout option still gets a bound, so that a
// silent device cannot hold a thread for ever.
std::atomic<int> g_default_send_bound_ms{5000};
// Zero or less means no cap.
std::atomic<int> g_send_bound_cap_ms{0};

std::chrono::milliseconds asked_timeout(const WDF_REQUEST_SEND_OPTIONS* options) {
  // A missing options struct, a missing flag and a timeout of 0 all lead to the default bound.
  if (!options || !(options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) || options->Timeout == 0) return std::chrono::milliseconds(g_default_send_bound_ms.load());
  // The sign is dropped and units of 100 ns become milliseconds: -20000000 gives 2000 ms. Anything
  // below 10000 units would round down to 0 and is raised to 1 ms.
  LONGLONG units = options->Timeout < 0 ? -options->Timeout : options->Timeout;
  return std::chrono::milliseconds(std::max<LONGLONG>(1, units / 10000));
}

std::chrono::milliseconds send_timeout(const WDF_REQUEST_SEND_OPTIONS* options) {
  const std::chrono::milliseconds asked = asked_timeout(options);
  const int cap = g_send_bound_cap_ms.load();
  // The cap also limits the default: with a cap of 200, the default of 5000 becomes 200, while a
  // request for 50 stays at 50.
  return cap > 0 ? std::min(asked, std::chrono::milliseconds(cap)) : asked;
}

// Failures without a case of their own become STATUS_UNSUCCESSFUL, so a caller that needs the
// exact cause of a failed URB must read the URB's own status.
NTSTATUS status_of(USBD_STATUS usbd) {
  if (USBD_SUCCESS(usbd)) return STATUS_SUCCESS;
  if (usbd == USBD_STATUS_TIMEOUT) return STATUS_IO_TIMEOUT;
  if (usbd == USBD_STATUS_CANCELED) return STATUS_CANCELLED;
  if (usbd == USBD_STATUS_DEVICE_GONE) return STATUS_NO_SUCH_DEVICE;
  return STATUS_UNSUCCESSFUL;
}

// Undoes the cast in WdfUsbTargetPipeWdmGetPipeHandle. Nothing is verified, so the handle must
// come from there and its pipe must still exist.
WDFUSBPIPE__* pipe_of(USBD_PIPE_HANDLE handle) { return reinterpret_cast<WDFUSBPIPE__*>(handle); }

// Taking a WdfObjectBase pointer makes the compiler convert a derived object to its base first, so
// the handle carries the base address that wdf_object expects.
template <class H>
H handle_of(WdfObjectBase* object) {
  return reinterpret_cast<H>(object);
}

void fill_pipe_information(const WDFUSBPIPE__* pipe, WDF_USB_PIPE_INFORMATION* info) {
  // Clears whatever the caller left in the struct and sets Size, so callers need not initialize it
  // themselves.
  WDF_USB_PIPE_INFORMATION_INIT(info);
  info->MaximumPacketSize = pipe->endpoint.max_packet_size;
  info->EndpointAddress = pipe->endpoint.address;
  info->MaximumTransferSize = 0x400000;
  switch (pipe->endpoint.type) {
    case UsbEndpointType::Bulk: info->PipeType = WdfUsbPipeTypeBulk; break;
    case UsbEndpointType::Interrupt: info->PipeType = WdfUsbPipeTypeInterrupt; break;
    case UsbEndpointType::Isochronous: info->PipeType = WdfUsbPipeTypeIsochronous; break;
    case UsbEndpointType::Control: info->PipeType = WdfUsbPipeTypeControl; break;
  }
}
}  // namespace

// The bound is read when a send begins, so a change affects later sends and not one already
// waiting.
void set_default_send_bound_ms(int milliseconds) { g_default_send_bound_ms = milliseconds; }
void cap_send_bounds_ms(int milliseconds) { g_send_bound_cap_ms = milliseconds; }

void WDF_USB_PIPE_INFORMATION_INIT(WDF_USB_PIPE_INFORMATION* info) {
  *info = {};
  info->Size = sizeof(*info);
}

NTSTATUS WdfUsbTargetDeviceCreate(WDFDEVICE device, PWDF_OBJECT_ATTRIBUTES attributes, WDFUSBDEVICE* usb_device) {
  *usb_device = nullptr;
  auto* dev = as<WDFDEVICE__>(device);
  if (!dev->node) return STATUS_INVALID_DEVICE_STATE;
  UsbBackend& backend = dev->node->usb();
  if (!backend.connected()) return STATUS_DEVICE_NOT_CONNECTED;
  auto* object = new WDFUSBDEVICE__;
  object->backend = dev->node->usb_ptr();
  // Descriptor and interface list are stored once at creation. Later queries answer from these,
  // even after the device has been unplugged.
  object->descriptor = backend.device_descriptor();
  object->interface_info = backend.interfaces();
  // Unless the attributes name another parent, the USB device becomes a child of the device and is
  // deleted with it.
  wdf_init_object(object, attributes, dev);
  *usb_device = handle_of<WDFUSBDEVICE>(object);
  return STATUS_SUCCESS;
}

UCHAR WdfUsbTargetDeviceGetNumInterfaces(WDFUSBDEVICE usb_device) {
  // Counts the interfaces the device reported, whether or not a configuration has been selected.
  return static_cast<UCHAR>(as<WDFUSBDEVICE__>(usb_device)->interface_info.size());
}

void WdfUsbTargetDeviceGetDeviceDescriptor(WDFUSBDEVICE usb_device, USB_DEVICE_DESCRIPTOR* descriptor) {
  *descriptor = as<WDFUSBDEVICE__>(usb_device)->descriptor;
}

void WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_MULTIPLE_INTERFACES(WDF_USB_DEVICE_SELECT_CONFIG_PARAMS* params,
                                                                  UCHAR number_interfaces, void* pairs) {
  *params = {};
  params->Size = sizeof(*params);
  params->Type = WdfUsbTargetDeviceSelectConfigTypeMultiInterface;
  params->NumberInterfaces = number_interfaces;
  params->Pairs = pairs;
}

// An endpoint the backend reports with a zero packet size cannot be configured:
// the interface counts it, but no pipe comes back for it.
NTSTATUS WdfUsbTargetDeviceSelectConfig(WDFUSBDEVICE usb_device, PWDF_OBJECT_ATTRIBUTES,
                                        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS* params) {
  auto* dev = as<WDFUSBDEVICE__>(usb_device);
  if (!params || params->Type != WdfUsbTargetDeviceSelectConfigTypeMultiInterface) return STATUS_INVALID_PARAMETER;
  if (!dev->backend->connected()) return STATUS_DEVICE_NOT_CONNECTED;
  // Pipes are children of their interface and go with it, so interface and pipe handles from an
  // earlier selection are dead after this. The checks above come first, so a refused call leaves
  // the old configuration in place.
  for (auto* old : dev->interfaces) WdfObjectDelete(old);
  // Deleting an object takes it out of its parent's child list but not out of this vector, which
  // would otherwise keep dangling pointers.
  dev->interfaces.clear();
  // Each reported interface is configured, whatever number the caller put into the parameters.
  for (const auto& info : dev->interface_info) {
    auto* iface = new WDFUSBINTERFACE__;
    wdf_init_object(iface, nullptr, dev);
    for (const auto& endpoint : info.endpoints) {
      WDFUSBPIPE__* pipe = nullptr;
      if (endpoint.max_packet_size != 0) {
        pipe = new WDFUSBPIPE__;
        pipe->usb_device = dev;
        pipe->endpoint = endpoint;
        wdf_init_object(pipe, nullptr, iface);
      }
      // The null keeps pipe indexes in step with endpoint indexes. For packet sizes 512, 0 and 64
      // the interface counts three pipes; index 1 returns null and index 2 is still the third
      // endpoint.
      iface->pipes.push_back(pipe);
    }
    dev->interfaces.push_back(iface);
  }
  params->NumberOfConfiguredInterfaces = static_cast<UCHAR>(dev->interfaces.size());
  return STATUS_SUCCESS;
}

WDFUSBINTERFACE WdfUsbTargetDeviceGetInterface(WDFUSBDEVICE usb_device, UCHAR index) {
  auto* dev = as<WDFUSBDEVICE__>(usb_device);
  // Also the answer for index 0 before a configuration has been selected, when the list is empty.
  if (index >= dev->interfaces.size()) return nullptr;
  return handle_of<WDFUSBINTERFACE>(dev->interfaces[index]);
}

UCHAR WdfUsbInterfaceGetNumConfiguredPipes(WDFUSBINTERFACE iface) {
  // Includes endpoints without a pipe, so a caller that loops up to this count must expect null
  // from WdfUsbInterfaceGetConfiguredPipe.
  return static_cast<UCHAR>(as<WDFUSBINTERFACE__>(iface)->pipes.size());
}

WDFUSBPIPE WdfUsbInterfaceGetConfiguredPipe(WDFUSBINTERFACE iface, UCHAR index, WDF_USB_PIPE_INFORMATION* info) {
  auto* i = as<WDFUSBINTERFACE__>(iface);
  if (index >= i->pipes.size() || !i->pipes[index]) return nullptr;
  if (info) fill_pipe_information(i->pipes[index], info);
  return handle_of<WDFUSBPIPE>(i->pipes[index]);
}

void WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(WDFUSBPIPE pipe) { as<WDFUSBPIPE__>(pipe)->no_max_packet_check = true; }

void WdfUsbTargetPipeGetInformation(WDFUSBPIPE pipe, WDF_USB_PIPE_INFORMATION* info) {
  fill_pipe_information(as<WDFUSBPIPE__>(pipe), info);
}

// The result is a plain pointer to the pipe, meant for the PipeHandle field of a URB. It takes no
// reference and goes stale when the pipe is deleted, for instance by a new selection.
USBD_PIPE_HANDLE WdfUsbTargetPipeWdmGetPipeHandle(WDFUSBPIPE pipe) {
  return reinterpret_cast<USBD_PIPE_HANDLE>(as<WDFUSBPIPE__>(pipe));
}

// The target is the pipe object itself under another handle type, so a request created on it is by
// default a child of the pipe and is deleted along with it.
WDFIOTARGET WdfUsbTargetPipeGetIoTarget(WDFUSBPIPE pipe) {
  return handle_of<WDFIOTARGET>(static_cast<WdfObjectBase*>(as<WDFUSBPIPE__>(pipe)));
}

NTSTATUS WdfUsbTargetDeviceSendUrbSynchronously(WDFUSBDEVICE usb_device, WDFREQUEST, PWDF_REQUEST_SEND_OPTIONS options,
                                                PURB urb) {
  // A synchronous send waits; above PASSIVE_LEVEL that would stop the system.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_DEVICE_STATE;
  auto* dev = as<WDFUSBDEVICE__>(usb_device);
  // Taken before the URB is examined: an armed fault is used up even by a malformed URB, and the
  // URB is left unchanged. A call refused for its IRQL does not use one up.
  if (auto fault = take_urb_send_fault()) return *fault;
  auto& transfer = urb->UrbBulkOrInterruptTransfer;
  // A transfer of length 0 may come without a buffer; any other length needs one.
  if (urb->UrbHeader.Function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ||
      urb->UrbHeader.Length != sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) || !transfer.PipeHandle ||
      (transfer.TransferBufferLength && !transfer.TransferBuffer))
    return STATUS_INVALID_PARAMETER;
  WDFUSBPIPE__* pipe = pipe_of(transfer.PipeHandle);
  const bool in = transfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN;
  // The flag and the endpoint's top bit must agree: the IN flag fits 0x81 but is refused for 0x02.
  // This is the one parameter error that is also written into the URB.
  if (in != bool(pipe->endpoint.address & 0x80)) {
    urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
    return STATUS_INVALID_PARAMETER;
  }
  // The span refers to the caller's buffer without copying, so the buffer must stay valid until
  // the call returns.
  std::span<std::uint8_t> buffer(static_cast<std::uint8_t*>(transfer.TransferBuffer), transfer.TransferBufferLength);
  std::size_t transferred = 0;
  USBD_STATUS usbd = dev->backend->transfer(pipe->endpoint.address, buffer, transferred, send_timeout(options));
  // A send that ran out of time is cancelled by the framework.
  urb->UrbHeader.Status = usbd == USBD_STATUS_TIMEOUT ? USBD_STATUS_CANCELED : usbd;
  // For IN transfers the requested length is replaced by the received count, also on failure.
  // After asking for 512 and getting 64 the field holds 64, so a reused URB needs its length set
  // again.
  if (in) transfer.TransferBufferLength = static_cast<ULONG>(transferred);
  // On a timeout the two results differ on purpose: the URB says canceled, while the return value
  // is STATUS_IO_TIMEOUT.
  return status_of(usbd);
}

NTSTATUS WdfUsbTargetDeviceIsConnectedSynchronous(WDFUSBDEVICE usb_device) {
  return as<WDFUSBDEVICE__>(usb_device)->backend->connected() ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED;
}

NTSTATUS WdfUsbTargetPipeAbortSynchronously(WDFUSBPIPE pipe, WDFREQUEST, PWDF_REQUEST_SEND_OPTIONS) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_DEVICE_STATE;
  auto* p = as<WDFUSBPIPE__>(pipe);
  // Sent without a connection check, so at PASSIVE_LEVEL the call reports success even for a
  // device that is gone.
  p->usb_device->backend->abort_endpoint(p->endpoint.address);
  return STATUS_SUCCESS;
}

NTSTATUS WdfUsbTargetPipeResetSynchronously(WDFUSBPIPE pipe, WDFREQUEST, PWDF_REQUEST_SEND_OPTIONS) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_DEVICE_STATE;
  auto* p = as<WDFUSBPIPE__>(pipe);
  // Unlike the abort above, a reset is refused once the device has been disconnected.
  if (!p->usb_device->backend->connected()) return STATUS_NO_SUCH_DEVICE;
  p->usb_device->backend->reset_endpoint(p->endpoint.address);
  return STATUS_SUCCESS;
}

void WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(WDF_USB_CONTROL_SETUP_PACKET* packet,
                                              WDF_USB_BMREQUEST_DIRECTION direction,
                                              WDF_USB_BMREQUEST_RECIPIENT recipient, UCHAR request, USHORT value,
                                              USHORT index) {
  *packet = {};
  // Bit 7 is the direction, bits 5 and 6 hold type 2 for vendor requests, and the low bits are the
  // recipient. Direction 1 with recipient 0 gives 0xC0; direction 0 with recipient 1 gives 0x41.
  packet->bmRequestType = static_cast<UCHAR>((direction << 7) | (2 << 5) | recipient);
  packet->bRequest = request;
  packet->wValue = value;
  packet->wIndex = index;
}

// The descriptor only points at the buffer, which must stay valid until the transfer that uses it
// has returned.
void WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(WDF_MEMORY_DESCRIPTOR* descriptor, PVOID buffer, ULONG length) {
  descriptor->Buffer = buffer;
  descriptor->Length = length;
}

// Takes the same time bounds as a URB send but does not draw on the armed URB faults.
NTSTATUS WdfUsbTargetDeviceSendControlTransferSynchronously(WDFUSBDEVICE usb_device, WDFREQUEST,
                                                            PWDF_REQUEST_SEND_OPTIONS options,
                                                            WDF_USB_CONTROL_SETUP_PACKET* setup,
                                                            WDF_MEMORY_DESCRIPTOR* memory, ULONG* bytes_transferred) {
  // Zeroed before the checks, so an early return does not leave an old count with the caller.
  if (bytes_transferred) *bytes_transferred = 0;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_DEVICE_STATE;
  if (!setup) return STATUS_INVALID_PARAMETER;
  // Without a memory descriptor the span stays empty, and the setup packet then carries a length
  // of 0, a request with no data stage.
  std::span<std::uint8_t> buffer;
  if (memory) buffer = {static_cast<std::uint8_t*>(memory->Buffer), memory->Length};
  UsbSetupPacket packet{setup->bmRequestType, setup->bRequest, setup->wValue, setup->wIndex,
                        static_cast<std::uint16_t>(buffer.size())};
  std::size_t transferred = 0;
  USBD_STATUS usbd =
      as<WDFUSBDEVICE__>(usb_device)->backend->control_transfer(packet, buffer, transferred, send_timeout(options));
  // Reported before the status is looked at, so a failed transfer still shows how many bytes the
  // backend counted.
  if (bytes_transferred) *bytes_transferred = static_cast<ULONG>(transferred);
  return status_of(usbd);
}
