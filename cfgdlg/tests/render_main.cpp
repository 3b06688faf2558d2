// Shows the download page on the display it is given and saves what the X
// server shows of it: `cfgdlg_render OUT.png FIRMWARE_FILE`. Exit 0 once saved.
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPixmap>
#include <QScreen>
#include <cstdio>

#include "fw_download_widget.h"
#include "recording_device.h"
#include "widgets_without_gl.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: cfgdlg_render OUT.png FIRMWARE_FILE\n");
    return 2;
  }
  widgets_without_gl();
  QApplication app(argc, argv);
  cfgdlg_test::RecordingDevice device;
  const SharedDeviceBlock block = cfgdlg_test::device_block("MXR-7250", 0x01000300);
  FwDownloadWidget window(&device, &block);
  window.findChild<QLineEdit*>(QStringLiteral("edt_file_path"))->setText(QString::fromLocal8Bit(argv[2]));
  window.move(0, 0);
  window.show();
  QElapsedTimer shown;
  shown.start();
  while (shown.elapsed() < 1000) app.processEvents(QEventLoop::AllEvents, 20);
  const QPixmap shot = window.screen()->grabWindow(window.winId());
  if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "cfgdlg_render: no screenshot\n");
    return 1;
  }
  return 0;
}
