// Plain windows: a tree of windows of any class, with no procedure and never
// drawn, owned by the thread that made them. Messages posted to one wait in
// its thread's queue. They stand for other programs' windows (the taskbar's
// notification area) that a caller looks for by class.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"
#include "win32/process.h"
#include "win32/window.h"
#include "window_post.h"

using win32_internal::fail;

namespace {

struct PlainWindow {
  HWND parent;
  std::string class_name;
  std::string title;
  DWORD thread;
};

struct Tree {
  std::mutex mutex;
  std::map<HWND, PlainWindow> windows;  // in order of creation, by ever-growing handles
  std::uintptr_t next = 0x10000;
};

Tree& tree() {
  static Tree t;
  return t;
}

bool matches(const PlainWindow& w, LPCSTR class_name, LPCSTR title) {
  return (class_name == nullptr || win32_internal::equal_nocase(w.class_name, class_name)) &&
         (title == nullptr || w.title == title);
}

// Removes `window` and everything below it; the caller holds the mutex.
void remove_tree(Tree& t, HWND window) {
  std::vector<HWND> children;
  for (const auto& [hwnd, w] : t.windows)
    if (w.parent == window) children.push_back(hwnd);
  for (HWND child : children) remove_tree(t, child);
  t.windows.erase(window);
}

}  // namespace

namespace win32_internal {

HWND find_plain_window(HWND parent, HWND after, LPCSTR class_name, LPCSTR title) {
  Tree& t = tree();
  std::lock_guard lock(t.mutex);
  auto it = after == nullptr ? t.windows.begin() : t.windows.upper_bound(after);
  for (; it != t.windows.end(); ++it)
    if (it->second.parent == parent && matches(it->second, class_name, title)) return it->first;
  return nullptr;
}

bool post_to_plain_window(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  DWORD thread = 0;
  {
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    const auto it = t.windows.find(window);
    if (it == t.windows.end()) return false;
    thread = it->second.thread;
  }
  return post_to_thread(thread, window, message, wParam, lParam);
}

}  // namespace win32_internal

HWND CreateWindowExA(DWORD, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD, int, int, int, int, HWND hWndParent,
                     HMENU, HINSTANCE, LPVOID) {
  if (lpClassName == nullptr || *lpClassName == '\0') return fail(ERROR_INVALID_PARAMETER, static_cast<HWND>(nullptr));
  // Messages posted to the window wait in its thread's queue from now on.
  win32_internal::make_own_queue();
  Tree& t = tree();
  std::lock_guard lock(t.mutex);
  if (hWndParent != nullptr && t.windows.count(hWndParent) == 0)
    return fail(ERROR_INVALID_WINDOW_HANDLE, static_cast<HWND>(nullptr));
  const HWND window = reinterpret_cast<HWND>(t.next);
  t.next += 4;
  t.windows[window] = {hWndParent, lpClassName, lpWindowName == nullptr ? "" : lpWindowName, GetCurrentThreadId()};
  return window;
}

BOOL DestroyWindow(HWND hWnd) {
  Tree& t = tree();
  std::lock_guard lock(t.mutex);
  if (t.windows.count(hWnd) == 0) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  remove_tree(t, hWnd);
  return TRUE;
}
