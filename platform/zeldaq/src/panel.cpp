// zeldaq panel: the live test panel of a device, in a window.
#include <QApplication>
#include <cstdio>

#include "commands.h"
#include "panel/window.h"
#include "window_loop.h"

int run_panel(const cli::Invocation& inv) {
  std::uint32_t number = 0;
  if (int rc = inv.device_number(number); rc != cli::EXIT_OK) return rc;
  if (inv.args.size() != 1) return inv.usage_error("takes only DEV");
  // Tested before the application is made, because QApplication ends the process when it cannot
  // reach a display.
  if (!has_display()) return inv.fail("no display: the panel needs one (DISPLAY is not set)");
  const auto app = window_application();
  panel::Session session(inv.root, number);
  QString why;
  if (!session.open(why)) return inv.fail("device " + std::to_string(number) + ": " + why.toStdString());
  // Not deleted here: run_window_loop deletes the top-level windows after the loop, while the
  // session handed to this one still exists.
  auto* window = new panel::Window(session);
  window->show();
  std::fprintf(stderr, "zeldaq: panel: the panel of device %u is shown; closing it ends zeldaq\n", number);
  run_window_loop(*app);
  return cli::EXIT_OK;
}
