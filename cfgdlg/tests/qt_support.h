// What the page's tests share: waiting while Qt runs, answering the modal
// boxes the page opens as a user would, and reaching the page's children.
#pragma once
#include <sys/stat.h>

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <string>
#include <functional>
#include <vector>

#include "fw_download_widget.h"

// The tests' seam into the page: the product never shortens its pacing.
struct FwDownloadWidgetTestAccess {
  static void set_pacing(FwDownloadWidget& window, const fwdownload::Pacing& pacing) { window.pacing_ = pacing; }
  static void set_message_box(FwDownloadWidget& window, FwDownloadWidget::MessageBoxFn box) {
    window.message_box_ = std::move(box);
  }
};

namespace cfgdlg_test {

// Whatever Qt keeps for a user (runtime folder, the file dialog's settings) goes
// to `home`, the run's own folder, never to the user's.
inline void give_qt_a_home(const std::string& home) {
  chmod(home.c_str(), 0700);
  for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"})
    setenv(name, home.c_str(), 1);
}

// Runs Qt's events until `done` or the bound; whether `done` came true.
inline bool run_until(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

struct BoxSeen {
  QMessageBox::Icon icon;
  QString title;
  QString text;
  QMessageBox::StandardButtons buttons;
  QMessageBox::StandardButton default_button;
  QWidget* parent;
};

// Takes the page's message boxes in place of showing them, answering each with `answer`.
struct BoxRecorder {
  BoxRecorder(FwDownloadWidget& window, QMessageBox::StandardButton answer = QMessageBox::Ok) {
    FwDownloadWidgetTestAccess::set_message_box(
        window, [this, answer](QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                               QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button) {
          boxes.push_back({icon, title, text, buttons, default_button, parent});
          return answer;
        });
  }
  std::vector<BoxSeen> boxes;
};

// Answers every modal message box that opens while it lives with `answer`, and
// cancels any file dialog after noting it, as a user at the screen would.
class ModalAnswerer {
 public:
  explicit ModalAnswerer(QMessageBox::StandardButton answer = QMessageBox::Ok) : answer_(answer) {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { answer_open_box(); });
    timer_.start();
  }
  std::vector<BoxSeen> boxes;
  // Decides what a file dialog gets: null rejects it.
  std::function<void(QFileDialog&)> on_file_dialog;
  int file_dialogs = 0;

 private:
  void answer_open_box() {
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      QAbstractButton* answer = box->button(answer_);
      if (answer == nullptr) return;  // a box this answerer has no answer for
      QPushButton* chosen = box->defaultButton();
      boxes.push_back({box->icon(), box->windowTitle(), box->text(), box->standardButtons(),
                       chosen ? box->standardButton(chosen) : QMessageBox::NoButton, box->parentWidget()});
      answer->click();
    } else if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
      ++file_dialogs;
      if (on_file_dialog)
        on_file_dialog(*dialog);
      else
        dialog->reject();
    }
  }
  QMessageBox::StandardButton answer_;
  QTimer timer_;
};

template <typename W>
W* child(QWidget& window, const char* name) {
  return window.findChild<W*>(QString::fromLatin1(name));
}

}  // namespace cfgdlg_test
