// libusb's answers as the driver reads them.
#include <gtest/gtest.h>

#include "status.h"

namespace {

// A row holds libusb's outcome, whether the device has departed, and the status expected. Only the
// cancelled outcome stands with both values of `gone`: the same answer from libusb must give
// USBD_STATUS_CANCELED for false and USBD_STATUS_DEVICE_GONE for true.
TEST(UsbStatus, EveryTransferOutcomeHasTheStatusTheDriverHandles) {
  struct Case {
    libusb_transfer_status status;
    bool gone;
    USBD_STATUS expected;
  };
  // The loop below sees only what is listed, so an outcome left out of the table goes untested
  // without any failure.
  const Case cases[] = {
      {LIBUSB_TRANSFER_COMPLETED, false, USBD_STATUS_SUCCESS},
      {LIBUSB_TRANSFER_STALL, false, USBD_STATUS_STALL_PID},
      {LIBUSB_TRANSFER_NO_DEVICE, false, USBD_STATUS_DEVICE_GONE},
      {LIBUSB_TRANSFER_TIMED_OUT, false, USBD_STATUS_TIMEOUT},
      {LIBUSB_TRANSFER_CANCELLED, false, USBD_STATUS_CANCELED},
      // What a departure cancelled is the device gone, not an abort.
      {LIBUSB_TRANSFER_CANCELLED, true, USBD_STATUS_DEVICE_GONE},
      {LIBUSB_TRANSFER_ERROR, false, USBD_STATUS_DEV_NOT_RESPONDING},
      {LIBUSB_TRANSFER_OVERFLOW, false, USBD_STATUS_DEV_NOT_RESPONDING},
  };
  for (const Case& c : cases)
    EXPECT_EQ(static_cast<std::uint32_t>(usb::status_of_transfer(c.status, c.gone)),
              static_cast<std::uint32_t>(c.expected))
        << libusb_error_name(c.status) << (c.gone ? " after the departure" : "");
}

TEST(UsbStatus, ACallThatFailsBeforeAnythingMovesIsMappedTheSameWay) {
  EXPECT_EQ(usb::status_of_error(LIBUSB_SUCCESS), USBD_STATUS_SUCCESS);
  EXPECT_EQ(usb::status_of_error(LIBUSB_ERROR_PIPE), USBD_STATUS_STALL_PID);
  EXPECT_EQ(usb::status_of_error(LIBUSB_ERROR_NO_DEVICE), USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(usb::status_of_error(LIBUSB_ERROR_TIMEOUT), USBD_STATUS_TIMEOUT);
  // Errors with no status of their own must all fall on the same one, while the stall, the
  // departure and the timeout above keep theirs apart.
  for (int error : {LIBUSB_ERROR_IO, LIBUSB_ERROR_BUSY, LIBUSB_ERROR_OVERFLOW, LIBUSB_ERROR_NO_MEM, LIBUSB_ERROR_OTHER})
    EXPECT_EQ(usb::status_of_error(error), USBD_STATUS_DEV_NOT_RESPONDING) << libusb_error_name(error);
  // The values the driver's transfer path compares against.
  EXPECT_EQ(static_cast<std::uint32_t>(USBD_STATUS_STALL_PID), 0xC0000004u);
  // Literal numbers pin the constants themselves; the checks by name would still pass if a
  // definition changed on both sides.
  EXPECT_EQ(static_cast<std::uint32_t>(USBD_STATUS_DEVICE_GONE), 0xC0007000u);
  EXPECT_EQ(static_cast<std::uint32_t>(USBD_STATUS_CANCELED), 0xC0010000u);
}

}  // namespace
