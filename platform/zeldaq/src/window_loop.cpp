/*
 * Looks for a display in the environment, builds the application and runs its loop until the
 * windows close. Signal handlers may do very little, so theirs only sets a flag, which a timer
 * reads every 100 ms to close the windows from the loop itself.
 */
#include "window_loop.h"

#include "widgets_without_gl.h"

#include <signal.h>

#include <QTimer>
#include <QWidget>
#include <cstdlib>

namespace {

volatile sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

}  // namespace

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return true;
  return false;
}

std::unique_ptr<QApplication> window_application() {
  // Static because QApplication keeps referring to argc and argv for its whole life.
  static int argc = 1;
  static char name[] = "zeldaq";
  static char* argv[] = {name, nullptr};
  widgets_without_gl();
  return std::make_unique<QApplication>(argc, argv);
}

void run_window_loop(QApplication& app) {
  struct sigaction action{};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  QTimer stop_poll;
  QObject::connect(&stop_poll, &QTimer::timeout, [&app] {
    if (stop_requested) app.closeAllWindows();
  });
  stop_poll.start(100);
  app.exec();
  for (QWidget* window : QApplication::topLevelWidgets()) delete window;
}
