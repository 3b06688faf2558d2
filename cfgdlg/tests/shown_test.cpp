// What the page shows and logs outside the tests' seam: the real message boxes
// and file dialog, the transfer's log lines, and the page drawn by an X server.
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>

#include "qt_support.h"
#include "recording_device.h"
#include "shown_support.h"
#include "test_support.h"
#include "xvfb_support.h"

namespace cfgdlg_test {
namespace {

using namespace std::chrono_literals;

// With no pauses a whole transfer runs at once, well inside the 20 seconds run_until allows.
constexpr fwdownload::Pacing NO_PAUSES{0ms, 0ms, 0ms, 0ms};

// The page gets plain pointers to device and block. Both are fixture members, so they outlive the
// page each test holds as a local.
class Shown : public ::testing::Test, protected FirmwareFiles {
 protected:
  std::unique_ptr<FwDownloadWidget> page() {
    auto window = std::make_unique<FwDownloadWidget>(&device, &block);
    FwDownloadWidgetTestAccess::set_pacing(*window, NO_PAUSES);
    return window;
  }
  RecordingDevice device;
  SharedDeviceBlock block = device_block("MXR-7250", 0x01020304);
};

TEST_F(Shown, OneWarningLinePerEraseStep) {
  {
    // The log is shared by the whole run, so earlier tests' lines are dropped. The lock must end
    // before the page works, because the handler takes the same mutex for each Qt log line.
    std::lock_guard lock(LogLines::mutex);
    LogLines::lines.clear();
  }
  auto window = page();
  BoxRecorder user(*window);
  // No payload leaves only the 64-byte header, so there is no image data to send after the erase.
  child<QLineEdit>(*window, "edt_file_path")->setText(QString::fromStdString(file({.payload_size = 0})));
  child<QPushButton>(*window, "btn_download")->click();
  // The click returns before the transfer is over; its closing box tells that the log is complete.
  ASSERT_TRUE(run_until([&] { return !user.boxes.empty(); }));
  std::vector<std::string> erase_lines;
  {
    std::lock_guard lock(LogLines::mutex);
    for (const LogLine& line : LogLines::lines)
      if (line.category == "zel7200diocfg.download") {
        EXPECT_EQ(line.type, QtWarningMsg);
        erase_lines.push_back(line.text);
      }
  }
  const std::vector<std::string> expected{"fw_download_run add=10000", "fw_download_run add=20000",
                                          "fw_download_run add=30000", "fw_download_run add=40000",
                                          "fw_download_run add=50000", "fw_download_run add=60000",
                                          "fw_download_run add=70000", "fw_download_run add=80000",
                                          "fw_download_run add=90000"};
  EXPECT_EQ(erase_lines, expected);
}

TEST_F(Shown, RealBoxesAreModalAndParentedToThePage) {
  auto window = page();
  window->show();
  {
    // setText blocks inside the box until the answerer's timer clicks Yes, so the box is already
    // recorded when it returns. The box at the end of the download has no Yes button and would
    // stay open under this answerer, hence the second one below.
    ModalAnswerer user(QMessageBox::Yes);
    child<QLineEdit>(*window, "edt_file_path")->setText(QString::fromStdString(file({.version = "1.2.3.4"})));
    ASSERT_EQ(user.boxes.size(), 1u);
    EXPECT_EQ(user.boxes[0].icon, QMessageBox::Warning);
    EXPECT_EQ(user.boxes[0].title, "Warning");
    EXPECT_EQ(user.boxes[0].buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(user.boxes[0].default_button, QMessageBox::No);
    EXPECT_EQ(user.boxes[0].parent, window.get());
    EXPECT_TRUE(child<QPushButton>(*window, "btn_download")->isEnabled()) << "answered Yes";
  }

  ModalAnswerer ok(QMessageBox::Ok);
  child<QPushButton>(*window, "btn_download")->click();
  ASSERT_TRUE(run_until([&] { return !ok.boxes.empty(); }));
  EXPECT_EQ(ok.boxes[0].icon, QMessageBox::Information);
  EXPECT_EQ(ok.boxes[0].text, "Download OK. Firmware will be loaded after cold reset!");
  EXPECT_EQ(ok.boxes[0].buttons, QMessageBox::Ok);
  EXPECT_EQ(ok.boxes[0].parent, window.get());

  // The separate name changes the field's text, since setting the same path again would emit no
  // change.
  child<QLineEdit>(*window, "edt_file_path")->setText(QString::fromStdString(file({.magic = 1}, "bad.bin")));
  ASSERT_EQ(ok.boxes.size(), 2u);
  EXPECT_EQ(ok.boxes[1].icon, QMessageBox::Critical);
  EXPECT_FALSE(child<QPushButton>(*window, "btn_download")->isEnabled());
}

TEST_F(Shown, BrowseOpensTheFileDialogAndTakesTheChosenFile) {
  auto window = page();
  window->show();
  // Without on_file_dialog the first dialog is rejected, like a user's Cancel.
  ModalAnswerer user;
  child<QPushButton>(*window, "btn_browse")->click();
  EXPECT_EQ(user.file_dialogs, 1);
  EXPECT_EQ(child<QLineEdit>(*window, "edt_file_path")->text(), "pcie****_v****.bin") << "nothing chosen";
  EXPECT_FALSE(child<QPushButton>(*window, "btn_download")->isEnabled());

  const std::string chosen = file({}, "chosen.bin");
  // Runs from the answerer's timer while click() is still blocked in the dialog. The folder is
  // checked before selectFile, which can move the dialog to the chosen file's folder.
  user.on_file_dialog = [&](QFileDialog& dialog) {
    EXPECT_EQ(dialog.windowTitle(), "Load Firmware");
    EXPECT_EQ(dialog.nameFilters(), QStringList{"Binary Files(*.bin)"});
    EXPECT_EQ(dialog.fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(dialog.directory().absolutePath(), QDir::current().absolutePath());
    EXPECT_EQ(dialog.parentWidget(), window.get());
    dialog.selectFile(QString::fromStdString(chosen));
    static_cast<QDialog&>(dialog).accept();  // the file dialog's own accept checks the choice
  };
  child<QPushButton>(*window, "btn_browse")->click();
  // A dialog that refused the choice would stay open and be counted again at the next timer tick.
  EXPECT_EQ(user.file_dialogs, 2);
  EXPECT_EQ(child<QLineEdit>(*window, "edt_file_path")->text().toStdString(), chosen);
  EXPECT_TRUE(child<QPushButton>(*window, "btn_download")->isEnabled());
}

// Draws the page on an X server of its own and keeps the picture in the build
// folder for a person to look at.
TEST_F(Shown, PageRendersUnderXvfb) {
  if (!test_support::xvfb_available()) GTEST_SKIP() << "xvfb-run is not installed";
  const std::string shot = CFGDLG_ARTIFACTS "/fw_download_page.png";
  std::filesystem::create_directories(CFGDLG_ARTIFACTS);
  // A picture left by an earlier run must not pass for this one.
  std::filesystem::remove(shot);
  const auto run = test_support::run_under_xvfb(CFGDLG_RENDER, {shot, file({.version = "2.0.0.0"})});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const QImage image(QString::fromStdString(shot));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(412, 300));
  // A blank window would have too few colours.
  EXPECT_GT(test_support::sampled_colours(image), 10u);
}

}  // namespace
}  // namespace cfgdlg_test
