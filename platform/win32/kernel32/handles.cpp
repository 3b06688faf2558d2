#include "handles.h"

#include "win32/machine.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace win32_internal {
namespace {

struct Table {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, std::shared_ptr<HandleObject>> objects;
  std::uintptr_t next = 4;
};

Table& table() {
  static Table t;
  return t;
}

}  // namespace

HANDLE insert_handle(std::shared_ptr<HandleObject> object) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  // Multiples of four and never reused, as Windows hands them out; far below
  // the predefined registry keys and INVALID_HANDLE_VALUE.
  const std::uintptr_t value = t.next;
  t.next += 4;
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> find_handle(HANDLE handle) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : it->second;
}

bool remove_handle(HANDLE handle, const std::function<bool(const HandleObject&)>& is_kind) {
  std::shared_ptr<HandleObject> doomed;  // destroyed after the lock is left
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == t.objects.end() || !is_kind(*it->second)) return false;
  doomed = std::move(it->second);
  t.objects.erase(it);
  return true;
}

// Stands for an object kept outside the layer: a HandleObject but no KernelObject.
struct ReservedHandle : HandleObject {};

}  // namespace win32_internal

HANDLE win32_reserve_handle() { return win32_internal::insert_handle(std::make_shared<win32_internal::ReservedHandle>()); }

bool win32_release_handle(HANDLE handle) {
  return win32_internal::remove_handle_as<win32_internal::ReservedHandle>(handle);
}

std::size_t win32_open_handles() {
  auto& t = win32_internal::table();
  std::lock_guard lock(t.mutex);
  return t.objects.size();
}
