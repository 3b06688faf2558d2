// The fourteen child widgets of the download page, laid out at fixed places.
#pragma once

class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QWidget;

struct FwDownloadForm {
  QFrame* line;
  QLabel* label;
  QLabel* label_2;
  QLineEdit* edt_file_path;
  QPushButton* btn_browse;
  QLabel* label_3;
  QLabel* label_4;
  QLabel* label_fw_ver_in_file;
  QLabel* label_fw_ver_in_dev;
  QFrame* line_2;
  QLabel* label_5;
  QProgressBar* prog_update_proc;
  QPushButton* btn_download;
  QLabel* label_6;

  // Builds the widgets as children of `window` and gives every text.
  void setup(QWidget* window);
};
