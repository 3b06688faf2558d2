/*
 * Runs a firmware download from a window: a changed path is checked against the device, a passing
 * check enables the download button, and a click hands the path to a worker thread. That thread
 * sends the image and touches no widget; its steps come back as a signal with three integers,
 * which the GUI thread turns into progress, message boxes and button state. The flag that a
 * transfer is under way is set just before the worker starts and cleared by its final report, and
 * while it is set closing the window is refused.
 */
#include "fw_download_widget.h"

#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

namespace {

// Its warnings are the page's transfer log; a host may filter them by this name.
Q_LOGGING_CATEGORY(download_log, "zel7200diocfg.download")

enum StepType { STEP_START = 0, STEP_BLOCK = 1, STEP_FINISHED = 2, STEP_FAILED = 3 };
// Travels as arg0 of a STEP_FAILED report and picks the error text.
enum FailReason { FAIL_UNREADABLE = 0, FAIL_FINISH = 1 };

// A bound for joining a worker that already reported its end and is leaving run().
constexpr unsigned long FINISHING_WORKER_MS = 10000;

// Latin-1 maps each byte to one character, so whatever bytes the header holds still give a string
// that can be shown.
QString from_header(const std::string& text) { return QString::fromLatin1(text.data(), static_cast<int>(text.size())); }

// Turns the transfer's steps into the page's signal, on the worker thread.
class SignalProgress final : public fwdownload::Progress {
 public:
  explicit SignalProgress(FwDownloadWidget& window) : window_(window) {}
  void started(int blocks) override { emit window_.download_stepped(STEP_START, 0, blocks); }
  // Erasing is logged but leaves the bar alone, whose range counts program blocks.
  void erasing(std::uint32_t address) override { qCWarning(download_log, "fw_download_run add=%x", address); }
  void block_done() override { emit window_.download_stepped(STEP_BLOCK, 1, 0); }

 private:
  FwDownloadWidget& window_;
};

}  // namespace

FwDownloadWidget::FwDownloadWidget(DeviceInterface* device, const SharedDeviceBlock* block, QWidget* parent)
    : QWidget(parent), device_(device), block_(block), thread_(this) {
  // Must come first: the form's pointers are unset until setup() fills them, and the connections
  // below use them.
  form_.setup(this);
  // The slots named after the form's children, connected once every text is set so
  // that the initial path runs no check. Connected here rather than by Qt's name
  // matching, which would warn about on_download_stepped: no child is its sender.
  connect(form_.edt_file_path, &QLineEdit::textChanged, this, &FwDownloadWidget::on_edt_file_path_textChanged);
  connect(form_.btn_browse, &QPushButton::clicked, this, &FwDownloadWidget::on_btn_browse_clicked);
  connect(form_.btn_download, &QPushButton::clicked, this, &FwDownloadWidget::on_btn_download_clicked);
  form_.label_fw_ver_in_dev->setText(
      QString::fromStdString(fwdownload::version_text(fwdownload::device_firmware(*block_).version)));
  // The worker emits this signal while the window lives in the GUI thread, so Qt's automatic
  // connection queues the call and the slot may touch widgets.
  connect(this, &FwDownloadWidget::download_stepped, this, &FwDownloadWidget::on_download_stepped);
}

FwDownloadWidget::~FwDownloadWidget() {
  // Every request of a transfer is bounded, so this wait is too.
  thread_.wait();
  static_cast<void>(thread_.ended.load(std::memory_order_acquire));
}

bool FwDownloadWidget::check_firmware_file(const QString& path) {
  using fwdownload::FileVerdict;
  const fwdownload::FileCheck check =
      fwdownload::check_file(QFile::encodeName(path).toStdString(), fwdownload::device_firmware(*block_));
  switch (check.verdict) {
    // No box here: the check runs on each text change, so a half-typed path that names no file
    // must fail quietly.
    case FileVerdict::Unreadable: return false;
    case FileVerdict::TooShort: show_error(tr("The specified file is not a valid firmware for the device!")); return false;
    case FileVerdict::NotFirmware:
    case FileVerdict::TooLarge: show_error(tr("The specified file is not a valid firmware file!")); return false;
    case FileVerdict::OtherModel:
      show_error(tr("This Firmware is not for the Device.") + from_header(check.model));
      return false;
    case FileVerdict::NotNewer:
    case FileVerdict::Newer: break;
  }
  form_.label_fw_ver_in_file->setText(from_header(check.version_text));
  if (check.verdict == FileVerdict::Newer) return true;
  return message_box_(this, QMessageBox::Warning, tr("Warning"),
                      tr("The loaded firmware is not newer than the existing one, Continue?"),
                      QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

void FwDownloadWidget::fw_download_run(const QString& path) {
  SignalProgress progress(*this);
  switch (fwdownload::download(*device_, QFile::encodeName(path).toStdString(), progress, pacing_)) {
    case fwdownload::Outcome::Finished: emit download_stepped(STEP_FINISHED, 0, 0); break;
    case fwdownload::Outcome::Unreadable: emit download_stepped(STEP_FAILED, FAIL_UNREADABLE, 0); break;
    case fwdownload::Outcome::FinishFailed: emit download_stepped(STEP_FAILED, FAIL_FINISH, 0); break;
  }
}

void FwDownloadWidget::on_edt_file_path_textChanged(const QString&) {
  form_.btn_download->setEnabled(check_firmware_file(form_.edt_file_path->text()));
}

void FwDownloadWidget::on_btn_browse_clicked() {
  const QString path =
      QFileDialog::getOpenFileName(this, tr("Load Firmware"), QStringLiteral("."), tr("Binary Files(*.bin)"));
  // A cancelled dialog gives an empty path and keeps the old text. Setting a new one triggers the
  // check through textChanged; choosing the same file again changes no text, so no check runs.
  if (!path.isEmpty()) form_.edt_file_path->setText(path);
}

void FwDownloadWidget::on_btn_download_clicked() {
  form_.btn_download->setEnabled(false);
  // A path edited during a transfer can enable the button again, hence the flag test. The wait
  // covers a worker that has sent its final report but not yet left run(): its path must not be
  // written until then. A thread never started passes at once.
  if (transferring_ || !thread_.wait(FINISHING_WORKER_MS)) return;
  thread_.path = form_.edt_file_path->text();
  transferring_ = true;
  thread_.start();
}

void FwDownloadWidget::on_download_stepped(int type, int arg0, int arg1) {
  switch (type) {
    case STEP_START:
      // A 300-byte payload makes two blocks, so the range is 0 to 2 and two block steps of 1 fill
      // the bar.
      form_.prog_update_proc->setRange(arg0, arg1);
      form_.prog_update_proc->setValue(arg0);
      break;
    case STEP_FINISHED:
      // Cleared before the box opens, because the box runs its own event loop and events handled
      // there must already see the transfer as over.
      transferring_ = false;
      form_.btn_download->setEnabled(true);
      message_box_(this, QMessageBox::Information, tr("Success"),
                   tr("Download OK. Firmware will be loaded after cold reset!"), QMessageBox::Ok, QMessageBox::NoButton);
      break;
    case STEP_FAILED:
      transferring_ = false;
      show_error(arg0 == FAIL_UNREADABLE ? tr("The specified file cannot be loaded!")
                 : arg0 == FAIL_FINISH
                     ? tr("Download failed, please try again or default FW will be loaded after cold reset!")
                     : tr("Unknown Error!"));
      break;
    default: form_.prog_update_proc->setValue(form_.prog_update_proc->value() + arg0); break;
  }
}

void FwDownloadWidget::closeEvent(QCloseEvent* event) {
  // This stops close requests alone; a parent that deletes the page bypasses it, and then the
  // destructor waits for the worker.
  if (transferring_)
    event->ignore();
  else
    event->accept();
}

QMessageBox::StandardButton FwDownloadWidget::show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                                      const QString& text, QMessageBox::StandardButtons buttons,
                                                      QMessageBox::StandardButton default_button) {
  QMessageBox box(icon, title, text, buttons, parent);
  if (default_button != QMessageBox::NoButton) box.setDefaultButton(default_button);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

void FwDownloadWidget::show_error(const QString& text) {
  message_box_(this, QMessageBox::Critical, tr("Error"), text, QMessageBox::Ok, QMessageBox::NoButton);
}
