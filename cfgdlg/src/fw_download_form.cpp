#include "fw_download_form.h"

#include <QCoreApplication>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

namespace {

QString text(const char* source) { return QCoreApplication::translate("FwDownloadWidget", source); }

template <typename W>
W* place(QWidget* window, const char* name, int x, int y, int width, int height) {
  auto* widget = new W(window);
  widget->setObjectName(QString::fromLatin1(name));
  widget->setGeometry(QRect(x, y, width, height));
  return widget;
}

QFrame* sunken_line(QWidget* window, const char* name, int x, int y, int width, int height) {
  auto* line = place<QFrame>(window, name, x, y, width, height);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

QLabel* label(QWidget* window, const char* name, int x, int y, int width, int height, const char* source) {
  auto* widget = place<QLabel>(window, name, x, y, width, height);
  widget->setText(text(source));
  return widget;
}

QPushButton* button(QWidget* window, const char* name, int x, int y, int width, int height, const char* source) {
  auto* widget = place<QPushButton>(window, name, x, y, width, height);
  widget->setText(text(source));
  return widget;
}

// The face the form's geometry was drawn for: an 8-point sans dialog font,
// as narrow as the dialog faces of the platform the form comes from. A host's
// default face is larger and wider, and would not fit the fixed places.
// Family names are built on the heap: Qt's font cache keeps them past the
// page, and a literal's text would leave with this library when the
// framework unloads it.
QFont dialog_font() {
  QFont font(QString::fromLatin1("Sans Serif"), 8);
  font.setStyleHint(QFont::SansSerif);
  font.setStretch(QFont::SemiCondensed);
  return font;
}

constexpr const char* NOTE =
    "Note:\n"
    "       Do not close the device before the download process is finished. \n"
    "       Entering system sleep mode during download process could make the firmware abnormal, and it's needed "
    "to execute the download process again.";

}  // namespace

void FwDownloadForm::setup(QWidget* window) {
  if (window->objectName().isEmpty()) window->setObjectName(QStringLiteral("FwDownloadWidget"));
  window->setFont(dialog_font());
  window->resize(412, 300);
  window->setWindowTitle(text("Form"));

  line = sunken_line(window, "line", 130, 1, 271, 20);
  label = ::label(window, "label", 10, 0, 121, 21, "Selecting Firmware File");
  label_2 = ::label(window, "label_2", 20, 26, 31, 21, "File:");
  edt_file_path = place<QLineEdit>(window, "edt_file_path", 60, 26, 251, 20);
  edt_file_path->setText(text("pcie****_v****.bin"));
  btn_browse = button(window, "btn_browse", 320, 24, 71, 23, "Browse ...");
  label_3 = ::label(window, "label_3", 20, 50, 161, 21, "Firmware version in file:");
  label_4 = ::label(window, "label_4", 20, 70, 171, 21, "Firmware version in device:");
  label_fw_ver_in_file = ::label(window, "label_fw_ver_in_file", 190, 50, 91, 21, "<unknown>");
  label_fw_ver_in_dev = ::label(window, "label_fw_ver_in_dev", 190, 70, 91, 21, "1.0.0.1");
  line_2 = sunken_line(window, "line_2", 110, 100, 291, 20);
  label_5 = ::label(window, "label_5", 10, 99, 101, 21, "Updating Firmware ");
  prog_update_proc = place<QProgressBar>(window, "prog_update_proc", 20, 126, 291, 23);
  prog_update_proc->setValue(0);
  btn_download = button(window, "btn_download", 320, 125, 71, 23, "Download");
  btn_download->setEnabled(false);
  label_6 = ::label(window, "label_6", 20, 180, 361, 91, NOTE);
  QFont font;
  font.setFamily(QString::fromLatin1("Arial"));
  font.setPointSize(8);
  label_6->setFont(font);
  label_6->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
  label_6->setWordWrap(true);
}
