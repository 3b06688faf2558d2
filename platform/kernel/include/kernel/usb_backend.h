// What stands behind the USB target objects: one attached USB device, seen the
// way the host controller sees it. The simulated module implements it; a real
// backend would sit on a USB host library.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

using USBD_STATUS = std::int32_t;

inline constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0;
inline constexpr USBD_STATUS USBD_STATUS_STALL_PID = static_cast<USBD_STATUS>(0xC0000004u);
inline constexpr USBD_STATUS USBD_STATUS_DEV_NOT_RESPONDING = static_cast<USBD_STATUS>(0xC0000005u);
inline constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER = static_cast<USBD_STATUS>(0x80000300u);
inline constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = static_cast<USBD_STATUS>(0xC0007000u);
inline constexpr USBD_STATUS USBD_STATUS_CANCELED = static_cast<USBD_STATUS>(0xC0010000u);
inline constexpr USBD_STATUS USBD_STATUS_TIMEOUT = static_cast<USBD_STATUS>(0xC0006000u);

constexpr bool USBD_SUCCESS(USBD_STATUS s) { return (static_cast<std::uint32_t>(s) >> 28) == 0; }

enum class UsbEndpointType : std::uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

#pragma pack(push, 1)
struct USB_DEVICE_DESCRIPTOR {
  std::uint8_t bLength;
  std::uint8_t bDescriptorType;
  std::uint16_t bcdUSB;
  std::uint8_t bDeviceClass;
  std::uint8_t bDeviceSubClass;
  std::uint8_t bDeviceProtocol;
  std::uint8_t bMaxPacketSize0;
  std::uint16_t idVendor;
  std::uint16_t idProduct;
  std::uint16_t bcdDevice;
  std::uint8_t iManufacturer;
  std::uint8_t iProduct;
  std::uint8_t iSerialNumber;
  std::uint8_t bNumConfigurations;
};
#pragma pack(pop)
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);

struct UsbEndpointInfo {
  std::uint8_t address;  // bit 7 set for an in endpoint
  UsbEndpointType type;
  std::uint16_t max_packet_size;
};

struct UsbInterfaceInfo {
  std::vector<UsbEndpointInfo> endpoints;  // the configured pipes, in the order the framework reports them
};

struct UsbSetupPacket {
  std::uint8_t request_type;
  std::uint8_t request;
  std::uint16_t value;
  std::uint16_t index;
  std::uint16_t length;
};

class UsbBackend {
 public:
  virtual ~UsbBackend() = default;

  virtual USB_DEVICE_DESCRIPTOR device_descriptor() = 0;
  virtual std::vector<UsbInterfaceInfo> interfaces() = 0;
  virtual bool connected() = 0;

  // Moves one transfer on a bulk or interrupt endpoint. An out transfer sends all
  // of `buffer`; an in transfer fills at most `buffer.size()` bytes and reports the
  // count in `transferred`. Returns no later than `timeout` (USBD_STATUS_TIMEOUT),
  // or earlier with USBD_STATUS_CANCELED when the endpoint is aborted meanwhile.
  virtual USBD_STATUS transfer(std::uint8_t endpoint, std::span<std::uint8_t> buffer, std::size_t& transferred,
                               std::chrono::milliseconds timeout) = 0;

  // A control transfer on the default pipe; the direction is bit 7 of request_type.
  virtual USBD_STATUS control_transfer(const UsbSetupPacket& setup, std::span<std::uint8_t> buffer,
                                       std::size_t& transferred, std::chrono::milliseconds timeout) = 0;

  // Ends every transfer pending on the endpoint with USBD_STATUS_CANCELED.
  virtual void abort_endpoint(std::uint8_t endpoint) = 0;
  // Clears a halt on the endpoint.
  virtual void reset_endpoint(std::uint8_t endpoint) = 0;
};
