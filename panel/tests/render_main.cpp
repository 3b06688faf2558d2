// Shows the panel of a device on the display it is given and saves what the
// X server shows of it: `panel_render OUT.png DEVICE default|large` on the
// machine root of ZELDAQ_ROOT. Exits 1, naming them, when a text does not fit
// its widget or two widgets of one group overlap.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <cstdio>
#include <cstdlib>

#include "panel/window.h"
#include "widgets_without_gl.h"
#include "xvfb_support.h"

namespace {

// What a widget needs to show its whole text: a label its size hint; a button
// its text with a little room (the style's minimum button width is a wish, not
// a need).
QSize needed(const QWidget& w) {
  if (const auto* button = qobject_cast<const QPushButton*>(&w))
    return {w.fontMetrics().horizontalAdvance(button->text()) + 8, w.fontMetrics().height() + 4};
  return w.minimumSizeHint();
}

int misfits(const QWidget& window) {
  int found = 0;
  for (const QWidget* w : window.findChildren<QWidget*>()) {
    if (!w->isVisible() || !(qobject_cast<const QLabel*>(w) || qobject_cast<const QPushButton*>(w))) continue;
    if (const QSize need = needed(*w); w->width() < need.width() || w->height() < need.height()) {
      std::fprintf(stderr, "clipped: %s %dx%d, needs %dx%d\n", qPrintable(w->objectName()), w->width(), w->height(),
                   need.width(), need.height());
      ++found;
    }
    for (const QObject* other : w->parentWidget()->children()) {
      const auto* o = qobject_cast<const QWidget*>(other);
      if (o == nullptr || o == w || !o->isVisible() || o->isWindow()) continue;
      if (o < w && w->geometry().intersects(o->geometry()) && !w->geometry().contains(o->geometry()) &&
          !o->geometry().contains(w->geometry())) {
        std::fprintf(stderr, "overlapping: %s and %s\n", qPrintable(w->objectName()), qPrintable(o->objectName()));
        ++found;
      }
    }
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: panel_render OUT.png DEVICE default|large\n");
    return 2;
  }
  widgets_without_gl();
  QApplication app(argc, argv);
  if (std::string(argv[3]) == "large") {
    QFont font = QApplication::font();
    font.setPointSizeF(font.pointSizeF() * 1.6);
    QApplication::setFont(font);
  }
  panel::Session session("", static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)));
  QString why;
  if (!session.open(why)) {
    std::fprintf(stderr, "panel_render: %s\n", qPrintable(why));
    return 1;
  }
  panel::Window window(session);
  const QSize size = test_support::show_and_save(window, argv[1]);
  if (size.isEmpty()) {
    std::fprintf(stderr, "panel_render: no screenshot\n");
    return 1;
  }
  std::printf("%dx%d\n", size.width(), size.height());
  return misfits(window) == 0 ? 0 : 1;
}
