// A client of the daemon as the kernel layer sees it: its handle table holds
// the event objects that came with its current request, under the handle
// values the client uses, and the device's page is mapped by the client itself.
#pragma once
#include <atomic>
#include <string>

#include "kernel/process.h"

class ClientProcess final : public KProcess {
 public:
  ClientProcess(std::string name, int socket) : KProcess(std::move(name)), socket_(socket) {}

  // Hands the page to the client and returns the address the client reports,
  // so the driver's user_block is the client's own view.
  PVOID map_user(PMDL mdl) override;
  // The client unmaps its view when it closes the handle (or its memory goes
  // with it); nothing of it lives here.
  void unmap_user(PVOID, PMDL) override {}

  // True once the client failed the mapping exchange; its connection ends.
  bool broken() const { return broken_.load(); }

 private:
  int socket_;
  std::atomic<bool> broken_{false};
};

// The bound on the client's answer to a mapping.
inline constexpr int MAP_ANSWER_BOUND_MS = 5000;
