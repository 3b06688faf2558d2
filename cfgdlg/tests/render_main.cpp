// Shows the download page on the display it is given and saves what the X
// server shows of it: `cfgdlg_render OUT.png FIRMWARE_FILE`. Exit 0 once saved.
#include <QApplication>
#include <QLineEdit>
#include <cstdio>

#include "fw_download_widget.h"
#include "recording_device.h"
#include "widgets_without_gl.h"
#include "xvfb_support.h"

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
  if (test_support::show_and_save(window, argv[1]).isEmpty()) {
    std::fprintf(stderr, "cfgdlg_render: no screenshot\n");
    return 1;
  }
  return 0;
}
