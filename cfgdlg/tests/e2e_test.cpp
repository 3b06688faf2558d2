// One download as the framework runs it: both libraries loaded by path, the
// page shown through its export for a device object of a zeldaqd serving a
// simulated MXR-7250, the transfer at the product's own pace, then a cold
// reset of the module, after which it reports the version the image carries.
#include <dlfcn.h>

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>

#include <gtest/gtest.h>

#include "common/ioctl.h"
#include "common/records.h"
#include "e2e_support.h"
#include "qt_support.h"
#include "recording_device.h"
#include "test_support.h"
#include "zel7200diocfg/config_dialog.h"

namespace cfgdlg_test {
namespace {

using namespace std::chrono_literals;

// A library loaded by path, as the framework loads it.
class Loaded {
 public:
  explicit Loaded(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
  ~Loaded() {
    if (handle_) dlclose(handle_);
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
  template <typename F>
  F entry(const char* name) const {
    return handle_ ? reinterpret_cast<F>(dlsym(handle_, name)) : nullptr;
  }

 private:
  void* handle_;
};

// An image whose first 16 bytes are the record the module boots from.
std::string image_file(const std::string& dir, std::uint32_t version, const char* version_text) {
  const std::string path = dir + "/mxr7250_v2100.bin";
  write_firmware(path, {.model = "MXR-7250", .version = version_text, .payload_size = 300});
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(64);
  const char record[16] = {static_cast<char>(version), static_cast<char>(version >> 8),
                           static_cast<char>(version >> 16), static_cast<char>(version >> 24),
                           'M', 'X', 'R', '-', '7', '2', '5', '0'};
  file.write(record, sizeof record);
  return path;
}

class Download : public e2e::ConfiguredTest {
 protected:
  Download() : ConfiguredTest({"MXR-7250@ALPHA"}) {}
  void sim(const std::vector<std::string>& args) {
    std::vector<std::string> command{"sim"};
    command.insert(command.end(), args.begin(), args.end());
    const e2e::Run run = e2e::zeldaq(daemon.root(), command);
    ASSERT_EQ(run.status, 0) << run.err;
  }
  // The page a framework shows in `parent` for `object`. The page's classes are
  // those of the loaded library, so it is found by name and class name.
  QWidget* show_page(ZDaqInterface* object, QWidget& parent, const RECT& rect) {
    DWORD result = 77;
    // The framework names the firmware page by its number.
    EXPECT_EQ(show(object, reinterpret_cast<HWND>(parent.winId()), &rect, nullptr, 0x500, &result), 0u);
    EXPECT_EQ(result, 0u);
    const auto pages = parent.findChildren<QWidget*>(QStringLiteral("FwDownloadWidget"), Qt::FindDirectChildrenOnly);
    if (pages.size() != 1) return nullptr;
    EXPECT_STREQ(pages[0]->metaObject()->className(), "FwDownloadWidget");
    return pages[0];
  }

  Loaded devlib{ZEL7200DIO_PATH};
  Loaded cfgdlg{ZEL7200DIOCFG_PATH};
  ZDaqDeviceObjectCreateFn create = devlib.entry<ZDaqDeviceObjectCreateFn>("ZDaqDeviceObjectCreate");
  ZelDeviceShowConfigDlgBoxFn show = cfgdlg.entry<ZelDeviceShowConfigDlgBoxFn>("ZelDeviceShowConfigDlgBox");
  test_support::TempDir dir{"cfgdlg-e2e"};
};

TEST_F(Download, NewFirmwareRunsAfterAColdReset) {
  ASSERT_NE(create, nullptr) << dlerror();
  ASSERT_NE(show, nullptr) << dlerror();
  DeviceInterface* object = nullptr;
  ASSERT_EQ(create(0, 1, &object), 0u);
  const std::string path = image_file(dir.path(), 0x02010000, "2.1.0.0");
  {
    QWidget framework;
    framework.resize(600, 400);
    QWidget* page = show_page(object, framework, RECT{10, 20, 110, 220});
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->geometry(), QRect(10, 20, 100, 200));
    EXPECT_TRUE(page->isVisibleTo(&framework));
    EXPECT_EQ(child<QLabel>(*page, "label_fw_ver_in_dev")->text(), "1.0.3.0");

    ModalAnswerer user;
    child<QLineEdit>(*page, "edt_file_path")->setText(QString::fromStdString(path));
    ASSERT_TRUE(user.boxes.empty());
    EXPECT_EQ(child<QLabel>(*page, "label_fw_ver_in_file")->text(), "2.1.0.0");
    QPushButton* download = child<QPushButton>(*page, "btn_download");
    ASSERT_TRUE(download->isEnabled());
    download->click();
    ASSERT_TRUE(run_until([&] { return !user.boxes.empty(); }, 60s));
    EXPECT_EQ(user.boxes[0].text, "Download OK. Firmware will be loaded after cold reset!");
    EXPECT_EQ(child<QProgressBar>(*page, "prog_update_proc")->value(), 2);
  }  // the framework's window takes the page with it

  // Until the power goes the module runs the firmware it started with.
  e2e::Opened reader(0, 0);
  ASSERT_EQ(reader.status, 0u);
  DeviceDescription description{};
  ASSERT_EQ(reader.ioctl(IOCTL_DAQ_GET_DESCRIPTION, nullptr, 0, &description, sizeof description), 0u);
  EXPECT_EQ(device_shared_block(object)->firmware_version, 0x01000300u);

  sim({"fault", "ALPHA", "unplugged"});
  sim({"clear-fault", "ALPHA"});
  ASSERT_EQ(reader.ioctl(IOCTL_DAQ_GET_DESCRIPTION, nullptr, 0, &description, sizeof description), 0u);
  EXPECT_EQ(device_shared_block(object)->firmware_version, 0x02010000u);
  QWidget framework;
  QWidget* page = show_page(object, framework, RECT{0, 0, 412, 300});
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(child<QLabel>(*page, "label_fw_ver_in_dev")->text(), "2.1.0.0");
  object->Release();
}

}  // namespace
}  // namespace cfgdlg_test
