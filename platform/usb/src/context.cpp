#include "context.h"

namespace usb {

std::shared_ptr<Context> Context::create(std::string& why) {
  libusb_context* context = nullptr;
  if (int error = libusb_init(&context); error != LIBUSB_SUCCESS) {
    why = "libusb cannot start: " + error_text(error);
    return nullptr;
  }
  return std::shared_ptr<Context>(new Context(context));
}

Context::Context(libusb_context* context) : context_(context), thread_([this] { run(); }) {}

Context::~Context() {
  stopping_ = 1;
  libusb_interrupt_event_handler(context_);
  thread_.join();
  libusb_exit(context_);
}

// Sleeps in libusb's poll until a completion, a timeout, a hot-plug event or
// the interruption of the destructor: never a busy loop. The interruption
// stays pending until handled, so one sent before the poll is not lost.
void Context::run() {
  while (!stopping_) libusb_handle_events(context_);
}

std::string error_text(int error) {
  return std::string(libusb_error_name(error)) + " (" + libusb_strerror(error) + ")";
}

}  // namespace usb
