// One table for every handle the layer gives out (keys, events, find handles,
// modules). A handle is a number, never a pointer, so a stale or forged handle
// is refused with ERROR_INVALID_HANDLE instead of being dereferenced, and the
// object stays alive while a call that looked it up still uses it.
#pragma once
#include <functional>
#include <memory>

#include "win32/types.h"

namespace win32_internal {

struct HandleObject {
  virtual ~HandleObject() = default;
};

// What CloseHandle closes and the wait functions wait on.
struct KernelObject : HandleObject {
  // A descriptor that polls readable while the object is signalled; -1 when
  // the object cannot be waited on.
  virtual int wait_fd() const { return -1; }
  // Takes the signal once wait_fd polled readable; false when another waiter
  // took it first.
  virtual bool acquire() { return true; }
  // Gives back a signal taken by acquire.
  virtual void release() {}
};

HANDLE insert_handle(std::shared_ptr<HandleObject> object);
std::shared_ptr<HandleObject> find_handle(HANDLE handle);

// Removes the handle when its object passes `is_kind`; false when the handle
// is unknown or of another kind.
bool remove_handle(HANDLE handle, const std::function<bool(const HandleObject&)>& is_kind);

template <typename T>
std::shared_ptr<T> find_handle_as(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(find_handle(handle));
}

template <typename T>
bool remove_handle_as(HANDLE handle) {
  return remove_handle(handle, [](const HandleObject& o) { return dynamic_cast<const T*>(&o) != nullptr; });
}

}  // namespace win32_internal
