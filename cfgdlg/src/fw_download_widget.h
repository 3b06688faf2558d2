// The firmware download page: the form, the file check and a worker thread
// that runs the transfer and reports through a queued signal.
#pragma once
#include <QMessageBox>
#include <QString>
#include <QThread>
#include <QWidget>
#include <atomic>
#include <functional>

#include "fw_download_form.h"
#include "fwdownload/fwdownload.h"
#include "zel7200dio/device_object.h"

class QCloseEvent;

class FwDownloadWidget : public QWidget {
  Q_OBJECT

 public:
  // `device` and `block` (its shared block) must outlive the window.
  FwDownloadWidget(DeviceInterface* device, const SharedDeviceBlock* block, QWidget* parent = nullptr);
  // Waits for a running transfer: its thread object must not go before it ends.
  ~FwDownloadWidget() override;
  FwDownloadWidget(const FwDownloadWidget&) = delete;
  FwDownloadWidget& operator=(const FwDownloadWidget&) = delete;

  // In the window's thread: true when `path` may be downloaded, after asking
  // the user when it is not newer than the device's firmware.
  bool check_firmware_file(const QString& path);
  // On the worker thread: the whole transfer; reports only through download_stepped.
  void fw_download_run(const QString& path);

 signals:
  void download_stepped(int, int, int);

 private slots:
  void on_edt_file_path_textChanged(const QString& arg1);
  void on_btn_browse_clicked();
  void on_btn_download_clicked();
  void on_download_stepped(int type, int arg0, int arg1);

 protected:
  // Refused while a transfer runs: the module would be left half-programmed.
  void closeEvent(QCloseEvent* event) override;

 private:
  class FwDownloadThread : public QThread {
   public:
    explicit FwDownloadThread(FwDownloadWidget* window) : window_(window) {}
    QString path;  // written by the window only while the thread is not running
    // Set as run() ends. Joining through Qt's own locks alone is invisible to the
    // thread checker; this flag makes the end of the worker's work visible to it.
    std::atomic<bool> ended{false};

   protected:
    void run() override {
      window_->fw_download_run(path);
      ended.store(true, std::memory_order_release);
    }

   private:
    FwDownloadWidget* window_;
  };

  // Every message box of the page: modal, parented to the window; the answer.
  using MessageBoxFn = std::function<QMessageBox::StandardButton(
      QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
      QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button)>;
  static QMessageBox::StandardButton show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                              const QString& text, QMessageBox::StandardButtons buttons,
                                              QMessageBox::StandardButton default_button);
  void show_error(const QString& text);

  FwDownloadForm form_;
  DeviceInterface* device_;
  const SharedDeviceBlock* block_;
  FwDownloadThread thread_;
  bool transferring_ = false;  // from a start to its final report; window thread only
  fwdownload::Pacing pacing_;
  MessageBoxFn message_box_ = &FwDownloadWidget::show_box;
  // Shortens the pacing and answers the boxes without showing them; the product never does.
  friend struct FwDownloadWidgetTestAccess;
};
