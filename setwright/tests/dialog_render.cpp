// Shows the legacy board's configuration dialog, as its installation does, on
// the display it is given, saves what the X server shows of it and cancels:
// `setwright_dialog_render OUT.png` on the machine root of ZELDAQ_ROOT. Prints
// the dialog's size ("WxH") and exits 0 once the picture is saved.
#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <cstdio>

#include "legacy_support.h"
#include "setwright/legacy.h"
#include "widgets_without_gl.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: setwright_dialog_render OUT.png\n");
    return 2;
  }
  widgets_without_gl();
  QApplication app(argc, argv);
  if (!legacy_test::WriteInf()) return 1;
  bool saved = false;
  QElapsedTimer waiting;
  waiting.start();
  QElapsedTimer shown;
  QTimer poll;
  // Once the dialog has been up long enough to be drawn, or after 20 s
  // without one, the installation is cancelled through the dialog's own button.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    QWidget* dialog = QApplication::activeModalWidget();
    if (dialog == nullptr) {
      if (waiting.elapsed() > 20000) app.exit(1);
      return;
    }
    if (!shown.isValid()) shown.start();
    if (shown.elapsed() < 1000) return;
    poll.stop();
    const QPixmap shot = dialog->screen()->grabWindow(dialog->winId());
    saved = !shot.isNull() && shot.save(QString::fromLocal8Bit(argv[1]), "PNG");
    std::printf("%dx%d\n", dialog->width(), dialog->height());
    for (auto* button : dialog->findChildren<QPushButton*>())
      if (button->text() == "Cancel") button->click();
  });
  poll.start(50);
  InstallIsaDevice(legacy_test::INF_PATH, "ZELISA1710");
  if (!saved) std::fprintf(stderr, "setwright_dialog_render: no screenshot\n");
  return saved ? 0 : 1;
}
