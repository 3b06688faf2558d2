// What the screenshot tests share: a renderer program run on an X server of
// its own, and a look at the picture it kept.
#pragma once
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace test_support {

inline bool xvfb_available() { return std::system("command -v xvfb-run >/dev/null 2>&1") == 0; }

// Runs `program` with `args` under xvfb-run (a free display, one screen of
// `screen`, 640x480 unless given) on the X platform, with `env` added; bounded
// to a minute.
inline ProgramRun run_under_xvfb(const std::string& program, const std::vector<std::string>& args,
                                 std::vector<std::pair<std::string, std::string>> env = {},
                                 const std::string& screen = "640x480") {
  RunOptions options;
  // The X libraries are not built for the thread checker, which then reports
  // their own locking; the pictures are not the subject of the race tests (the
  // offscreen tests are).
  env.emplace_back("QT_QPA_PLATFORM", "xcb");
  env.emplace_back("TSAN_OPTIONS", "report_bugs=0");
  options.env = std::move(env);
  options.limit = std::chrono::seconds(60);
  std::vector<std::string> command{"-a", "-s", "-screen 0 " + screen + "x24", program};
  command.insert(command.end(), args.begin(), args.end());
  return run_program("xvfb-run", command, options);
}

// For a renderer: shows `window` at the screen's corner, lets it draw for a
// second and saves what the X server shows of it as PNG at `path`. The
// picture's size, or an empty one when none could be saved.
inline QSize show_and_save(QWidget& window, const char* path) {
  window.move(0, 0);
  window.show();
  QElapsedTimer shown;
  shown.start();
  while (shown.elapsed() < 1000) QApplication::processEvents(QEventLoop::AllEvents, 20);
  const QPixmap shot = window.screen()->grabWindow(window.winId());
  if (shot.isNull() || !shot.save(QString::fromLocal8Bit(path), "PNG")) return {};
  return shot.size();
}

// How many colours a grid of every third pixel finds: a drawn window has its
// face, its text and its fields; an empty or black one has one or two.
inline std::size_t sampled_colours(const QImage& image) {
  std::set<QRgb> colours;
  for (int y = 0; y < image.height(); y += 3)
    for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
  return colours.size();
}

}  // namespace test_support
