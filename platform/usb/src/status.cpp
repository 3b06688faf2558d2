#include "status.h"

namespace usb {

USBD_STATUS status_of_transfer(libusb_transfer_status status, bool gone) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return USBD_STATUS_SUCCESS;
    case LIBUSB_TRANSFER_STALL: return USBD_STATUS_STALL_PID;
    case LIBUSB_TRANSFER_NO_DEVICE: return USBD_STATUS_DEVICE_GONE;
    case LIBUSB_TRANSFER_TIMED_OUT: return USBD_STATUS_TIMEOUT;
    // The departure of a module cancels what was pending on it; the driver
    // must read that as the device gone, not as an abort it asked for.
    case LIBUSB_TRANSFER_CANCELLED: return gone ? USBD_STATUS_DEVICE_GONE : USBD_STATUS_CANCELED;
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_OVERFLOW: break;
  }
  return USBD_STATUS_DEV_NOT_RESPONDING;
}

USBD_STATUS status_of_error(int error) {
  switch (error) {
    case LIBUSB_SUCCESS: return USBD_STATUS_SUCCESS;
    case LIBUSB_ERROR_PIPE: return USBD_STATUS_STALL_PID;
    case LIBUSB_ERROR_NO_DEVICE: return USBD_STATUS_DEVICE_GONE;
    case LIBUSB_ERROR_TIMEOUT: return USBD_STATUS_TIMEOUT;
    case LIBUSB_ERROR_INTERRUPTED: return USBD_STATUS_CANCELED;
    default: return USBD_STATUS_DEV_NOT_RESPONDING;
  }
}

}  // namespace usb
