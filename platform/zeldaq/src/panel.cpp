// zeldaq panel: the live test panel of a device, in a window.
#include <QApplication>
#include <cstdio>

#include "commands.h"
#include "panel/window.h"
#include "widgets_without_gl.h"
#include "window_loop.h"
#include "zeldaq/zeldaq.h"

int run_panel(const cli::Invocation& inv) {
  if (inv.args.size() != 1) return inv.usage_error(inv.args.empty() ? "expected DEV" : "takes only DEV");
  std::uint32_t number = 0;
  if (!cli::parse_number(inv.args[0], ZELDAQ_NO_NUMBER - 1, number)) {
    if (const zeldaq_status code = zeldaq_resolve_serial(inv.root.c_str(), inv.args[0].c_str(), &number); code != ZELDAQ_OK)
      return inv.fail(inv.args[0] + ": " + zeldaq_strerror(code));
  }
  if (!has_display()) return inv.fail("no display: the panel needs one (DISPLAY is not set)");
  int argc = 1;
  char name[] = "zeldaq";
  char* argv[] = {name, nullptr};
  widgets_without_gl();
  QApplication app(argc, argv);
  panel::Session session(inv.root, number);
  QString why;
  if (!session.open(why)) return inv.fail("device " + std::to_string(number) + ": " + why.toStdString());
  auto* window = new panel::Window(session);
  window->show();
  std::fprintf(stderr, "zeldaq: panel: the panel of device %u is shown; closing it ends zeldaq\n", number);
  run_window_loop(app);
  return cli::EXIT_OK;
}
