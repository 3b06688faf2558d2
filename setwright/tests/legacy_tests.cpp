#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "legacy_support.h"
#include "xvfb_support.h"
#include "setwright/legacy.h"
#include "win32/cfgmgr32.h"
#include "win32/dialog.h"
#include "win32/files.h"
#include "win32/setupapi.h"

namespace {

using legacy_test::INF_PATH;

constexpr GUID BOARD_CLASS = {0x63B1F11D, 0xC727, 0x4D95, {0x83, 0x38, 0xA3, 0xD7, 0xE3, 0xF4, 0x04, 0x16}};
// The one Qt application of the test program, on the offscreen platform.
QApplication& App() {
  static int argc = 1;
  static char name[] = "setwright_tests";
  static char* argv[] = {name, nullptr};
  static char platform[] = "QT_QPA_PLATFORM=offscreen";
  putenv(platform);
  static QApplication app(argc, argv);
  return app;
}

// The compatible ids of the present nodes whose hardware id is `id`.
std::vector<std::string> CompatibleIdsOf(const char* id) {
  std::vector<std::string> found;
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  SP_DEVINFO_DATA data{sizeof data};
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
    char ids[256] = {};
    if (!SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(ids),
                                           sizeof ids - 2, nullptr) ||
        std::string(ids) != id)
      continue;
    char compatible[256] = {};
    DWORD size = 0;
    std::string list = "<none>";
    if (SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_COMPATIBLEIDS, nullptr,
                                          reinterpret_cast<BYTE*>(compatible), sizeof compatible, &size))
      list.assign(compatible, size);
    found.push_back(list);
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

class Legacy : public SetwrightTest {
 protected:
  void SetUp() override {
    SetwrightTest::SetUp();
    App();
    ASSERT_TRUE(legacy_test::WriteInf());
  }

  // A present root node of another board, `id`, whose allocated
  // configuration holds what `add` adds to it.
  static void BusyBoard(const char* id, const std::function<void(LOG_CONF)>& add) {
    HDEVINFO set = SetupDiCreateDeviceInfoList(&BOARD_CLASS, nullptr);
    SP_DEVINFO_DATA data{sizeof data};
    ASSERT_TRUE(SetupDiCreateDeviceInfoA(set, "ZelDAQ", &BOARD_CLASS, nullptr, nullptr, DICD_GENERATE_ID, &data));
    const std::string ids = std::string(id) + '\0' + '\0';
    ASSERT_TRUE(SetupDiSetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(ids.data()),
                                                  static_cast<DWORD>(ids.size())));
    ASSERT_TRUE(SetupDiRegisterDeviceInfo(set, &data, 0, nullptr, nullptr, nullptr));
    LOG_CONF lc = 0;
    ASSERT_EQ(CM_Add_Empty_Log_Conf(&lc, data.DevInst, LCPRI_NORMAL, ALLOC_LOG_CONF), CR_SUCCESS);
    add(lc);
    CM_Free_Log_Conf_Handle(lc);
    SetupDiDestroyDeviceInfoList(set);
  }

  static void BusyBoardWithIrq5() {
    BusyBoard("ZELISA1711", [](LOG_CONF lc) {
      IRQ_RESOURCE irq{};
      irq.IRQ_Header = {1, IRQType_Range, fIRQD_Edge, 5, ~ULONG_PTR{0}};
      ASSERT_EQ(CM_Add_Res_Des(nullptr, lc, ResType_IRQ, &irq, sizeof irq, 0), CR_SUCCESS);
    });
  }

  // The I/O ports 0x300 to 0x30F and DMA channel 1.
  static void BusyBoardWithPortsAndDma() {
    BusyBoard("ZELISA1712", [](LOG_CONF lc) {
      IO_RESOURCE io{};
      io.IO_Header = {1, IOType_Range, 0x300, 0x30F, fIOD_IO | fIOD_10_BIT_DECODE};
      ASSERT_EQ(CM_Add_Res_Des(nullptr, lc, ResType_IO, &io, sizeof io, 0), CR_SUCCESS);
      DMA_RESOURCE dma{};
      dma.DMA_Header = {1, DType_Range, fDD_BYTE, 1};
      ASSERT_EQ(CM_Add_Res_Des(nullptr, lc, ResType_DMA, &dma, sizeof dma, 0), CR_SUCCESS);
    });
  }

  static HWND Dialog() { return FindWindowA("#32770", "ISA Device Configure"); }

  static std::string ItemText(HWND dialog, int list, LRESULT index) {
    char text[64] = {};
    SendDlgItemMessageA(dialog, list, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text));
    return text;
  }
  static std::string Selected(HWND dialog, int list) {
    return ItemText(dialog, list, SendDlgItemMessageA(dialog, list, CB_GETCURSEL, 0, 0));
  }

  // Presses a button of the dialog as a user would; a message box it opens is
  // read and closed, its caption and text returned.
  static std::string Press(const char* label) {
    std::string shown;
    QTimer::singleShot(0, [&shown] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        shown = box->windowTitle().toStdString() + ": " + box->text().toStdString();
        box->button(QMessageBox::Ok)->click();
      }
    });
    for (auto* button : QApplication::activeModalWidget()->findChildren<QPushButton*>())
      if (button->text() == label) button->click();
    return shown;
  }

  // Runs `script` once the dialog is up.
  static void WhenShown(std::function<void()> script) { QTimer::singleShot(0, std::move(script)); }
};

TEST_F(Legacy, TheDialogChecksConflictsAndEnablesOkOnlyAfterAPassingCheck) {
  BusyBoardWithIrq5();
  std::vector<std::string> messages;
  WhenShown([&] {
    const HWND dialog = Dialog();
    ASSERT_NE(dialog, nullptr);
    // The template's font and labels, as dialog resource 102 has them.
    QWidget* shown = QApplication::activeModalWidget();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->font().family().toStdString(), "MS Shell Dlg");
    EXPECT_EQ(shown->font().pointSize(), 8);
    std::vector<std::string> labels;
    for (const QLabel* label : shown->findChildren<QLabel*>()) labels.push_back(label->text().toStdString());
    EXPECT_EQ(labels, (std::vector<std::string>{"I/O Range", "IRQ", "DMA", "Second IRQ"}));
    // Length 16: 0x200~0x20f to 0x3f0~0x3ff, 0x300 selected; the others "Disable".
    EXPECT_EQ(SendDlgItemMessageA(dialog, 1000, CB_GETCOUNT, 0, 0), 32);
    EXPECT_EQ(ItemText(dialog, 1000, 0), "0x200~0x20f");
    EXPECT_EQ(ItemText(dialog, 1000, 31), "0x3f0~0x3ff");
    EXPECT_EQ(Selected(dialog, 1000), "0x300~0x30f");
    EXPECT_EQ(SendDlgItemMessageA(dialog, 1000, CB_GETITEMDATA, 16, 0), 0x300);
    EXPECT_EQ(SendDlgItemMessageA(dialog, 1002, CB_GETCOUNT, 0, 0), 7);
    EXPECT_EQ(SendDlgItemMessageA(dialog, 1003, CB_GETCOUNT, 0, 0), 3);
    for (int list : {1002, 1003, 1004}) EXPECT_EQ(Selected(dialog, list), "Disable");
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDOK)));
    // IRQ 5 is another board's: the check says so and OK stays disabled.
    SendDlgItemMessageA(dialog, 1002, CB_SETCURSEL, 4, 0);
    EXPECT_EQ(Selected(dialog, 1002), "5");
    SendDlgItemMessageA(dialog, 1003, CB_SETCURSEL, 1, 0);
    messages.push_back(Press("Check Conflict"));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDOK)));
    // The second IRQ list is checked after the first.
    SendDlgItemMessageA(dialog, 1002, CB_SETCURSEL, 0, 0);
    SendDlgItemMessageA(dialog, 1004, CB_SETCURSEL, 4, 0);
    messages.push_back(Press("Check Conflict"));
    SendDlgItemMessageA(dialog, 1004, CB_SETCURSEL, 0, 0);
    messages.push_back(Press("Check Conflict"));
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, IDOK)));
    // What was checked is what is used.
    SendDlgItemMessageA(dialog, 1002, CB_SETCURSEL, 4, 0);
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, IDOK)));
    Press("OK");
  });
  InstallIsaDevice(INF_PATH, "ZELISA1711X");  // no model row: length 16
  EXPECT_EQ(messages, (std::vector<std::string>{"Error: IRQ resource conflict", "Error: The second IRQ resource conflict", ""}));
  EXPECT_EQ(CompatibleIdsOf("ZELISA1711X"), std::vector<std::string>{std::string("Init\0" "300\0" "10\0" "0\0" "0\0" "1\0\0", 19)});
  EXPECT_EQ(Dialog(), nullptr);
}

// The I/O range and the DMA channel are checked like the IRQs, each with its
// own words; the DMA list offers channels 0 (Disable), 1 and 3; a busy
// resource is the conflict code 0xE000FFFF. OK installs the driver and says so.
TEST_F(Legacy, IoAndDmaConflictsAreNamedAndOkInstalls) {
  BusyBoardWithPortsAndDma();
  std::vector<std::string> messages;
  DWORD codes[3] = {};
  WhenShown([&] {
    const HWND dialog = Dialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(SendDlgItemMessageA(dialog, 1003, CB_GETCOUNT, 0, 0), 3);
    EXPECT_EQ(SendDlgItemMessageA(dialog, 1003, CB_GETITEMDATA, 2, 0), 3);
    EXPECT_EQ(ItemText(dialog, 1003, 2), "3");
    codes[0] = IsaResCheckBaseAddrConflict(0x300, 16);
    codes[1] = IsaResCheckDmaConflict(1);
    codes[2] = IsaResCheckDmaConflict(3);
    messages.push_back(Press("Check Conflict"));  // 0x300~0x30f, taken
    SendDlgItemMessageA(dialog, 1000, CB_SETCURSEL, 17, 0);  // 0x310~0x31f
    SendDlgItemMessageA(dialog, 1003, CB_SETCURSEL, 1, 0);   // DMA 1, taken
    messages.push_back(Press("Check Conflict"));
    SendDlgItemMessageA(dialog, 1003, CB_SETCURSEL, 2, 0);  // DMA 3
    messages.push_back(Press("Check Conflict"));
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, IDOK)));
    Press("OK");
  });
  // A package with a model for the board, so that the installation has a driver to install
  // (the null service: the board needs no function driver here).
  const std::string inf = std::string(legacy_test::INF) +
                          "DriverVer=12/01/2026,1.0.0.0\r\n\r\n[Manufacturer]\r\nMaker=Models,NTamd64\r\n\r\n"
                          "[Models.NTamd64]\r\nBoard=Install,ZELISA1711\r\n\r\n[Install.NTamd64]\r\n\r\n"
                          "[Install.NTamd64.Services]\r\nAddService=,2\r\n";
  FILE* file = win32_fopen("C:\\pkg\\ISA1710\\Zel1711s.inf", "wb");
  ASSERT_NE(file, nullptr);
  std::fputs(inf.c_str(), file);
  std::fclose(file);
  testing::internal::CaptureStdout();
  const DWORD status = InstallIsaDevice("C:\\pkg\\ISA1710\\Zel1711s.inf", "ZELISA1711");
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(messages, (std::vector<std::string>{"Error: IO resource conflict", "Error: DMA resource conflict", ""}));
  EXPECT_EQ(codes[0], 0xE000FFFFu);
  EXPECT_EQ(codes[1], 0xE000FFFFu);
  EXPECT_EQ(codes[2], 0u);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(printed, "InstallIsaDriver, state=0x0\n");
  EXPECT_EQ(CompatibleIdsOf("ZELISA1711"),
            std::vector<std::string>{std::string("Init\0" "310\0" "10\0" "0\0" "0\0" "3\0\0", 19)});
}

// The driver path of the install parameters holds 259 characters, the
// longest path the system takes: an INF path of 259 installs; one of 260 is
// no path at all (206), refused when the node is made, so nothing is left.
TEST_F(Legacy, AnInfPathOfTheLongestLengthInstallsAndALongerOneIsNoPath) {
  std::string folder = "C:\\pkg";
  while (folder.size() < 250) {
    folder += "\\" + std::string(40, 'd');
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr)) << folder;
  }
  const std::string inf = folder + "\\" + std::string(259 - folder.size() - 5, 'x') + ".inf";
  ASSERT_EQ(inf.size(), 259u);
  const std::string text = std::string(legacy_test::INF) +
                           "DriverVer=12/01/2026,1.0.0.0\r\n\r\n[Manufacturer]\r\nMaker=Models,NTamd64\r\n\r\n"
                           "[Models.NTamd64]\r\nBoard=Install,ZELISA1711\r\n\r\n[Install.NTamd64]\r\n\r\n"
                           "[Install.NTamd64.Services]\r\nAddService=,2\r\n";
  FILE* file = win32_fopen(inf.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fputs(text.c_str(), file);
  std::fclose(file);
  WhenShown([&] {
    SendDlgItemMessageA(Dialog(), 1000, CB_SETCURSEL, 17, 0);  // 0x310~0x31f, free
    Press("Check Conflict");
    Press("OK");
  });
  testing::internal::CaptureStdout();
  EXPECT_EQ(InstallIsaDevice(inf.c_str(), "ZELISA1711"), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "InstallIsaDriver, state=0x0\n");
  const std::string longer = folder + "\\" + std::string(260 - folder.size() - 5, 'x') + ".inf";
  EXPECT_EQ(InstallIsaDevice(longer.c_str(), "ZELISA1710"), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
  EXPECT_TRUE(CompatibleIdsOf("ZELISA1710").empty());
}

TEST_F(Legacy, ALengthThatMissesTheBaseSelectsTheFirstRange) {
  WhenShown([&] {
    const HWND dialog = Dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(ItemText(dialog, 1000, 0), "0x200~0x209");
    EXPECT_EQ(ItemText(dialog, 1000, 1), "0x20a~0x213");
    EXPECT_EQ(Selected(dialog, 1000), "0x200~0x209");
    Press("Cancel");
  });
  // Cancelled: the node is removed again and the result is 0.
  EXPECT_EQ(InstallIsaDevice(INF_PATH, "ZELISA1710", 10), 0u);
  EXPECT_TRUE(CompatibleIdsOf("ZELISA1710").empty());
}

TEST_F(Legacy, TheModelTableGivesTheLengthAndNoLengthIsRefused) {
  WhenShown([&] {
    const HWND dialog = Dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(Selected(dialog, 1000), "0x300~0x303");  // ZELISA1710: 4 ports
    Press("Cancel");
  });
  EXPECT_EQ(InstallIsaDevice(INF_PATH, "ZELISA1710"), 0u);
  EXPECT_EQ(InstallIsaDevice(INF_PATH, "ZELISA1710", 0), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Draws the dialog on an X server of its own, as an installation shows it, and
// keeps the picture in the build folder for a person to look at.
TEST_F(Legacy, TheDialogRendersUnderXvfb) {
  if (!test_support::xvfb_available()) GTEST_SKIP() << "xvfb-run is not installed";
  const std::string shot = ARTIFACTS_DIR "/isa_device_configure.png";
  std::filesystem::create_directories(ARTIFACTS_DIR);
  std::filesystem::remove(shot);
  const auto run = test_support::run_under_xvfb(DIALOG_RENDER_PATH, {shot}, {{"ZELDAQ_ROOT", root_ + "/machine"}});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const QImage image(QString::fromStdString(shot));
  ASSERT_FALSE(image.isNull());
  // The picture is the whole dialog: 175 by 105 dialog units, wider than high.
  EXPECT_EQ(run.out, std::to_string(image.width()) + "x" + std::to_string(image.height()) + "\n");
  EXPECT_GT(image.width(), image.height());
  EXPECT_GT(test_support::sampled_colours(image), 10u);
  // Cancelled: the installation leaves no node behind.
  EXPECT_TRUE(CompatibleIdsOf("ZELISA1710").empty());
}

// Without a display the dialog cannot be shown: the installation takes its
// cancel path, neither aborting nor waiting for a user, and leaves no node.
// It runs in a fresh process of its own, where no application exists yet.
class NoDisplay : public SetwrightTest {
 protected:
  void SetUp() override {
    SetwrightTest::SetUp();
    ASSERT_TRUE(legacy_test::WriteInf());
  }
  // Each fault found sets one bit of the exit code.
  static int Faults() {
    unsetenv("QT_QPA_PLATFORM");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    int faults = 0;
    // No controls: the header, no menu, the dialog class and an empty title.
    const struct {
      DLGTEMPLATE header;
      WORD menu, windowClass, title;
    } empty{{WS_POPUP, 0, 0, 0, 0, 100, 50}, 0, 0, 0};
    SetLastError(0);
    const DLGPROC proc = [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; };
    if (DialogBoxIndirectParamA(nullptr, &empty.header, nullptr, proc, 0) != -1) faults |= 1;
    if (GetLastError() != ERROR_ACCESS_DENIED) faults |= 2;
    if (MessageBoxA(nullptr, "text", "caption", MB_OK) != 0) faults |= 4;
    if (InstallIsaDevice(INF_PATH, "ZELISA1710") != 0) faults |= 8;
    if (!CompatibleIdsOf("ZELISA1710").empty()) faults |= 16;
    if (QApplication::instance() != nullptr) faults |= 32;  // nothing of Qt is left running
    return faults;
  }
};

TEST_F(NoDisplay, TheInstallationIsCancelledAndLeavesNoNode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(Faults()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
