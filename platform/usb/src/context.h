// One libusb context and the one thread that handles its events: transfer
// completions, timeouts and hot-plug. Whatever was opened on the context
// holds it, so the context ends only after its last device is closed.
#pragma once
#include <libusb.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace usb {

class Context {
 public:
  // A started context; null, with why, when libusb cannot start.
  static std::shared_ptr<Context> create(std::string& why);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  libusb_context* get() const { return context_; }

 private:
  explicit Context(libusb_context* context);
  void run();

  libusb_context* context_;
  std::atomic<int> stopping_{0};
  std::thread thread_;
};

// "LIBUSB_ERROR_ACCESS (Access denied (insufficient permissions))".
std::string error_text(int error);

}  // namespace usb
