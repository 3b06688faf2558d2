// How libusb's answers read to the driver: the USBD statuses it already
// handles for a pipe that stalls, times out, is aborted or loses its device.
#pragma once
#include <libusb.h>

#include "kernel/usb_backend.h"

namespace usb {

// A transfer that completed; `gone` when the module has left, whose departure
// cancels what was pending on it.
USBD_STATUS status_of_transfer(libusb_transfer_status status, bool gone);

// A libusb call that failed before anything moved (a submit, a control request).
USBD_STATUS status_of_error(int error);

}  // namespace usb
