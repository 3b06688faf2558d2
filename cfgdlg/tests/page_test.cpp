// The download page under the offscreen platform, with every Qt warning fatal:
// the export's refusals, the form, the checks and their message boxes (taken
// through the tests' seam: the platform warns about every box it shows), and
// downloads into a recording device object.
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMetaMethod>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTranslator>
#include <atomic>
#include <cstdlib>

#include "qt_support.h"
#include "recording_device.h"
#include "test_support.h"
#include "zel7200diocfg/config_dialog.h"

namespace cfgdlg_test {
namespace {

using namespace std::chrono_literals;

// Drives the download page as a user would: it types a path, clicks, and reads back the widgets,
// the message boxes and the records that reached a recording device. Page builds the window with
// zero pauses, and entering a path runs the file check at once, so the BoxRecorder that answers
// boxes must exist before that. A transfer runs on a worker thread and its reports arrive through
// the window's event loop, so tests keep that loop turning with run_until before they judge the
// outcome. Reports keeps the signals in order, and HeldTransfer stops a transfer at its first
// record to test what the window does meanwhile.
constexpr fwdownload::Pacing NO_PAUSES{0ms, 0ms, 0ms, 0ms};
constexpr std::uint32_t DEVICE_VERSION = 0x01020304;

// The entry point has to turn these calls down before it builds a window.
TEST(Export, Refusals) {
  RecordingDevice module;
  // Makes the same recording class pose as the module interface, so that row differs from an
  // accepted object in its kind alone.
  module.kind = ZDAQ_MODULE_KIND_DIO;
  RecordingDevice device;
  const RECT rect{10, 20, 110, 220};
  struct Case {
    const char* what;
    ZDaqInterface* object;
    DWORD page;
    bool with_result;
    DWORD code;
    DWORD result_after;
  };
  // The first three refusals leave the caller's result as it was. An unknown page is refused
  // later: by then the result has been cleared to 0.
  const Case cases[] = {
      {"no object", nullptr, 0x500, true, 0xE0000000, 77},
      {"the module interface", &module, 0x500, true, 0xE0000000, 77},
      {"no result", &device, 0x500, false, 0xE0000005, 77},
      {"another page", &device, 0x501, true, 0xE0000008, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = QApplication::topLevelWidgets().size();
    // Starts at a value other than 0, so a result left alone can be told from one that was
    // cleared.
    DWORD result = 77;
    EXPECT_EQ(ZelDeviceShowConfigDlgBox(c.object, nullptr, &rect, nullptr, c.page, c.with_result ? &result : nullptr),
              c.code);
    EXPECT_EQ(result, c.result_after);
    EXPECT_EQ(QApplication::topLevelWidgets().size(), before) << "no window";
  }
}

// The window receives pointers to device and block. Both are fixture members and so outlive the
// windows that test bodies hold as locals.
class Page : public ::testing::Test, protected FirmwareFiles {
 protected:
  // The pacing is set after construction and before a test can click Download, so no transfer here
  // waits the product's pauses unless a test asks for it.
  std::unique_ptr<FwDownloadWidget> page(const fwdownload::Pacing& pacing = NO_PAUSES) {
    auto window = std::make_unique<FwDownloadWidget>(&device, &block);
    FwDownloadWidgetTestAccess::set_pacing(*window, pacing);
    return window;
  }
  // Puts a path into the field as a user typing it would, answering any box.
  void enter_path(FwDownloadWidget& window, const std::string& path) {
    // setText emits textChanged, and the check and its boxes run inside this call. Qt emits the
    // signal only if the text differs, so entering the same path twice in a row checks it once.
    child<QLineEdit>(window, "edt_file_path")->setText(QString::fromStdString(path));
  }

  RecordingDevice device;
  // Tests may change the block, but must do so before page(), since the window reads the version
  // while it is built.
  SharedDeviceBlock block = device_block("MXR-7250", DEVICE_VERSION);
};

TEST_F(Page, FormMatchesTheLayout) {
  auto window = page();
  EXPECT_EQ(window->objectName(), "FwDownloadWidget");
  EXPECT_EQ(window->size(), QSize(412, 300));
  EXPECT_EQ(window->windowTitle(), "Form");
  struct Row {
    const char* name;
    const char* class_name;
    QRect geometry;
    QString text;
  };
  const Row rows[] = {
      {"line", "QFrame", {130, 1, 271, 20}, {}},
      {"label", "QLabel", {10, 0, 121, 21}, "Selecting Firmware File"},
      {"label_2", "QLabel", {20, 26, 31, 21}, "File:"},
      {"edt_file_path", "QLineEdit", {60, 26, 251, 20}, "pcie****_v****.bin"},
      {"btn_browse", "QPushButton", {320, 24, 71, 23}, "Browse ..."},
      {"label_3", "QLabel", {20, 50, 161, 21}, "Firmware version in file:"},
      {"label_4", "QLabel", {20, 70, 171, 21}, "Firmware version in device:"},
      {"label_fw_ver_in_file", "QLabel", {190, 50, 91, 21}, "<unknown>"},
      {"label_fw_ver_in_dev", "QLabel", {190, 70, 91, 21}, "1.2.3.4"},
      {"line_2", "QFrame", {110, 100, 291, 20}, {}},
      {"label_5", "QLabel", {10, 99, 101, 21}, "Updating Firmware "},
      {"prog_update_proc", "QProgressBar", {20, 126, 291, 23}, {}},
      {"btn_download", "QPushButton", {320, 125, 71, 23}, "Download"},
      {"label_6", "QLabel", {20, 180, 361, 91},
       "Note:\n       Do not close the device before the download process is finished. \n       Entering system sleep "
       "mode during download process could make the firmware abnormal, and it's needed to execute the download "
       "process again."},
  };
  // children() counts plain objects as well as widgets, so an added layout, timer or helper object
  // breaks this line even if nothing new is visible.
  EXPECT_EQ(window->children().size(), std::size(rows));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QWidget* w = child<QWidget>(*window, row.name);
    ASSERT_NE(w, nullptr);
    // Compares the exact class; a subclass of QLabel would pass a cast but not this.
    EXPECT_STREQ(w->metaObject()->className(), row.class_name);
    EXPECT_EQ(w->geometry(), row.geometry);
    if (auto* label = qobject_cast<QLabel*>(w)) {
      EXPECT_EQ(label->text(), row.text);
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      EXPECT_EQ(edit->text(), row.text);
    } else if (auto* push = qobject_cast<QPushButton*>(w)) {
      EXPECT_EQ(push->text(), row.text);
    }
    // QLabel derives from QFrame, so the labels must be left out here, or they would be expected
    // to be sunken lines.
    if (auto* frame = qobject_cast<QFrame*>(w); frame && !qobject_cast<QLabel*>(w)) {
      EXPECT_EQ(frame->frameShape(), QFrame::HLine);
      EXPECT_EQ(frame->frameShadow(), QFrame::Sunken);
    }
  }
  // The field starts with a pattern and not with a checked file, so there is nothing to download
  // yet.
  EXPECT_FALSE(child<QPushButton>(*window, "btn_download")->isEnabled());
  EXPECT_TRUE(child<QPushButton>(*window, "btn_browse")->isEnabled());
  EXPECT_EQ(child<QProgressBar>(*window, "prog_update_proc")->value(), 0);
  QLabel* note = child<QLabel>(*window, "label_6");
  EXPECT_EQ(note->font().family(), "Arial");
  EXPECT_EQ(note->font().pointSize(), 8);
  // AlignLeading and AlignLeft are the same flag in Qt, so naming both changes nothing in the
  // value.
  EXPECT_EQ(note->alignment(), Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
  EXPECT_TRUE(note->wordWrap());
  EXPECT_EQ(device.records().size(), 0u) << "building the page sends nothing";
}

// Where a text goes inside its widget, as the widget's style lays it out.
int text_room(QWidget* w) {
  if (auto* push = qobject_cast<QPushButton*>(w))
    return push->contentsRect().width() - 2 * push->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, push);
  if (auto* edit = qobject_cast<QLineEdit*>(w)) {
    // initFrom fills in the rectangle, state and font data but not the frame's line width. That is
    // set by hand, so that the style takes the frame off the contents.
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.lineWidth = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit);
    constexpr int LINE_EDIT_MARGINS = 2 * 2;  // QLineEdit keeps 2 pixels each side of its text
    return edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit).width() - LINE_EDIT_MARGINS;
  }
  // The caller must pass a button, a line edit or a label; for another widget the cast gives null.
  auto* label = qobject_cast<QLabel*>(w);
  // A label's indent is -1 unless it has been set. Without the max, that would add 2 pixels of
  // room that do not exist.
  return label->contentsRect().width() - 2 * label->margin() - 2 * std::max(label->indent(), 0);
}

// The geometry was drawn for an 8-point dialog face: the page carries an
// 8-point sans face (the note keeps its Arial 8), and every text fits the
// widget that shows it, the longest versions included.
TEST_F(Page, EveryTextFitsItsWidget) {
  auto window = page();
  // Showing the window lets Qt apply the style and settle the fonts before they are measured.
  window->show();
  EXPECT_EQ(window->font().pointSize(), 8);
  // The widest version there can be: four bytes, each at most 255.
  child<QLabel>(*window, "label_fw_ver_in_dev")->setText("255.255.255.255");
  std::vector<QWidget*> widgets;
  for (QLabel* label : window->findChildren<QLabel*>()) widgets.push_back(label);
  for (QPushButton* button : window->findChildren<QPushButton*>()) widgets.push_back(button);
  widgets.push_back(child<QLineEdit>(*window, "edt_file_path"));
  for (QWidget* w : widgets) {
    SCOPED_TRACE(w->objectName().toStdString());
    const QFontMetrics metrics(w->font());
    // Wrapped text has no single line to measure. It is laid out in the label's own rectangle, and
    // the space it then needs must stay within that rectangle both ways.
    if (auto* label = qobject_cast<QLabel*>(w); label && label->wordWrap()) {
      const QRect needed = metrics.boundingRect(label->contentsRect(), Qt::TextWordWrap | label->alignment(), label->text());
      EXPECT_LE(needed.height(), label->contentsRect().height());
      EXPECT_LE(needed.width(), label->contentsRect().width());
      continue;
    }
    const QString text = qobject_cast<QLabel*>(w)        ? qobject_cast<QLabel*>(w)->text()
                         : qobject_cast<QPushButton*>(w) ? qobject_cast<QPushButton*>(w)->text()
                                                         : qobject_cast<QLineEdit*>(w)->text();
    EXPECT_LE(metrics.horizontalAdvance(text), text_room(w)) << text.toStdString() << " in " << w->font().family().toStdString();
    EXPECT_LE(metrics.height(), w->contentsRect().height());
  }
}

// Marks every text of the page's context, so a text that skips translation shows.
class MarkingTranslator final : public QTranslator {
 public:
  QString translate(const char* context, const char* source, const char*, int) const override {
    // A null string means that this translator has no answer, so texts from other contexts, such
    // as Qt's own, stay unmarked.
    return QLatin1String(context) == QLatin1String("FwDownloadWidget") ? "T:" + QString::fromUtf8(source) : QString();
  }
  // No translation file is loaded, so the base class would call this translator empty although
  // translate() has answers.
  bool isEmpty() const override { return false; }
};

TEST_F(Page, EveryTextGoesThroughTranslation) {
  MarkingTranslator translator;
  // The texts are fetched while the page is built, so the translator has to be installed before
  // page() and is not needed after it.
  QCoreApplication::installTranslator(&translator);
  auto window = page();
  QCoreApplication::removeTranslator(&translator);
  EXPECT_EQ(window->windowTitle(), "T:Form");
  for (const char* name : {"label", "label_2", "label_3", "label_4", "label_fw_ver_in_file", "label_5", "label_6"})
    EXPECT_TRUE(child<QLabel>(*window, name)->text().startsWith("T:")) << name;
  EXPECT_EQ(child<QLineEdit>(*window, "edt_file_path")->text(), "T:pcie****_v****.bin");
  EXPECT_EQ(child<QPushButton>(*window, "btn_browse")->text(), "T:Browse ...");
  EXPECT_EQ(child<QPushButton>(*window, "btn_download")->text(), "T:Download");
  EXPECT_EQ(child<QLabel>(*window, "label_fw_ver_in_dev")->text(), "1.2.3.4") << "replaced by the device's version";
}

TEST_F(Page, MetaObject) {
  const QMetaObject& meta = FwDownloadWidget::staticMetaObject;
  EXPECT_STREQ(meta.className(), "FwDownloadWidget");
  EXPECT_EQ(meta.superClass(), &QWidget::staticMetaObject);
  struct Method {
    const char* signature;
    QMetaMethod::MethodType type;
    QList<QByteArray> names;
  };
  // The signatures are in Qt's normalised form, where a const QString& parameter reads as plain
  // QString. The signal comes first because Qt's meta-object lists signals before slots, and its
  // three empty names stand for parameters declared without one.
  const Method methods[] = {
      {"download_stepped(int,int,int)", QMetaMethod::Signal, {"", "", ""}},
      {"on_edt_file_path_textChanged(QString)", QMetaMethod::Slot, {"arg1"}},
      {"on_btn_browse_clicked()", QMetaMethod::Slot, {}},
      {"on_btn_download_clicked()", QMetaMethod::Slot, {}},
      {"on_download_stepped(int,int,int)", QMetaMethod::Slot, {"type", "arg0", "arg1"}},
  };
  // methodOffset() skips what QWidget and QObject declare, so this counts the page's own methods.
  // A new slot or signal needs a row here, and the ASSERT keeps the loop from indexing past the
  // last method.
  ASSERT_EQ(meta.methodCount() - meta.methodOffset(), static_cast<int>(std::size(methods)));
  for (int i = 0; i < static_cast<int>(std::size(methods)); ++i) {
    const QMetaMethod m = meta.method(meta.methodOffset() + i);
    EXPECT_EQ(m.methodSignature(), methods[i].signature);
    EXPECT_EQ(m.methodType(), methods[i].type) << methods[i].signature;
    EXPECT_EQ(m.parameterNames(), methods[i].names) << methods[i].signature;
  }
}

TEST_F(Page, DeviceVersionIsShownByteByByte) {
  block.firmware_version = 0xFF00100A;
  // The window is a temporary that lives until the end of the full expression, long enough for
  // text() to return its copy.
  EXPECT_EQ(child<QLabel>(*page(), "label_fw_ver_in_dev")->text(), "255.0.16.10");
}

TEST_F(Page, FileChecksAskTheUser) {
  struct Case {
    const char* what;
    FirmwareFileSpec spec;
    QMessageBox::StandardButton answer;
    QMessageBox::Icon icon;  // NoIcon: no box
    const char* title;
    const char* text;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton default_button;
    bool enabled;
    const char* file_version;
  };
  const auto ok = QMessageBox::Ok;
  const auto none = QMessageBox::NoButton;  // a box's only button is its default
  const auto yes_no = QMessageBox::Yes | QMessageBox::No;
  // A refused file leaves the version at "<unknown>", while a file that merely is not newer shows
  // its version whichever way the user answers. The answer decides the Download button alone. The
  // model message ends with the file's own model, appended straight after "Device.".
  const Case cases[] = {
      {"63 bytes", {.payload_size = 0, .total_size = 63}, ok, QMessageBox::Critical, "Error",
       "The specified file is not a valid firmware for the device!", ok, none, false, "<unknown>"},
      {"wrong magic", {.magic = 0x1234}, ok, QMessageBox::Critical, "Error",
       "The specified file is not a valid firmware file!", ok, none, false, "<unknown>"},
      {"model in other case", {.model = "Mxr-7250"}, ok, QMessageBox::Critical, "Error",
       "This Firmware is not for the Device.Mxr-7250", ok, none, false, "<unknown>"},
      {"same version, Yes", {.version = "1.2.3.4"}, QMessageBox::Yes, QMessageBox::Warning, "Warning",
       "The loaded firmware is not newer than the existing one, Continue?", yes_no, QMessageBox::No, true, "1.2.3.4"},
      {"same version, No", {.version = "1.2.3.4"}, QMessageBox::No, QMessageBox::Warning, "Warning",
       "The loaded firmware is not newer than the existing one, Continue?", yes_no, QMessageBox::No, false, "1.2.3.4"},
      {"newer", {.version = "1.2.4.0"}, ok, QMessageBox::NoIcon, "", "", {}, {}, true, "1.2.4.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto window = page();
    // Must stand before enter_path: the check asks its question inside that call, and the recorder
    // gives the answer the row prescribes.
    BoxRecorder user(*window, c.answer);
    enter_path(*window, file(c.spec));
    if (c.icon == QMessageBox::NoIcon) {
      EXPECT_TRUE(user.boxes.empty());
    } else {
      // One path must lead to one box. The ASSERT also keeps boxes[0] from being read when none
      // came.
      ASSERT_EQ(user.boxes.size(), 1u);
      const BoxSeen& box = user.boxes[0];
      EXPECT_EQ(box.icon, c.icon);
      EXPECT_EQ(box.title, c.title);
      EXPECT_EQ(box.text, c.text);
      EXPECT_EQ(box.buttons, c.buttons);
      EXPECT_EQ(box.default_button, c.default_button);
      // The box belongs to the page, so it is modal to that window and stays in front of it.
      EXPECT_EQ(box.parent, window.get());
    }
    EXPECT_EQ(child<QPushButton>(*window, "btn_download")->isEnabled(), c.enabled);
    EXPECT_EQ(child<QLabel>(*window, "label_fw_ver_in_file")->text(), c.file_version);
  }
}

TEST_F(Page, UnreadablePathDisablesWithoutAWord) {
  auto window = page();
  BoxRecorder user(*window);
  // Starts from an enabled button. On a fresh page it is disabled anyway, and the checks below
  // would prove nothing.
  enter_path(*window, file({}));
  ASSERT_TRUE(child<QPushButton>(*window, "btn_download")->isEnabled());
  // A directory, then a missing file. Both are paths a user passes through while typing, so a box
  // here would interrupt at nearly every key.
  enter_path(*window, dir.path());
  EXPECT_FALSE(child<QPushButton>(*window, "btn_download")->isEnabled());
  enter_path(*window, dir.path() + "/nothing.bin");
  EXPECT_FALSE(child<QPushButton>(*window, "btn_download")->isEnabled());
  EXPECT_TRUE(user.boxes.empty());
}

// Every report of one transfer, in order, as the window received it.
struct Reports {
  // The lambda keeps a pointer to this object, so a Reports must not be copied or moved and has to
  // live as long as signals can arrive.
  explicit Reports(FwDownloadWidget& window) {
    // Received in the window's thread, as the window's own slot receives them.
    QObject::connect(&window, &FwDownloadWidget::download_stepped, &window,
                     [this](int type, int arg0, int arg1) { steps.push_back({type, arg0, arg1}); });
  }
  // Types 2 and 3 end a transfer, with success or failure, while 0 and 1 are its start and its
  // steps. A correct run has exactly one final report.
  int finals() const {
    return static_cast<int>(std::count_if(steps.begin(), steps.end(), [](auto& s) { return s[0] >= 2; }));
  }
  // One entry for each signal: type, arg0, arg1.
  std::vector<std::array<int, 3>> steps;
};

TEST_F(Page, DownloadRunsOnTheWorkerAndReportsSuccess) {
  auto window = page();
  BoxRecorder user(*window);
  enter_path(*window, file({.payload_size = 300}));
  Reports reports(*window);
  QPushButton* download = child<QPushButton>(*window, "btn_download");
  download->click();
  // click() runs the slot before it returns, so the button is already disabled, with no turn of
  // the event loop in between. A second click cannot slip in.
  EXPECT_FALSE(download->isEnabled());
  // Turns the event loop while it waits; the worker's reports could not reach the window
  // otherwise.
  ASSERT_TRUE(run_until([&] { return !user.boxes.empty(); }));
  run_until([] { return false; }, 100ms);  // anything that would come after the end

  // The start carries the block count, 2 for 300 bytes. Then each block reports an advance of 1,
  // and {2, 0, 0} is success. The erases and the finish record add no step of their own.
  const std::vector<std::array<int, 3>> expected{{0, 0, 2}, {1, 1, 0}, {1, 1, 0}, {2, 0, 0}};
  EXPECT_EQ(reports.steps, expected);
  ASSERT_EQ(user.boxes.size(), 1u);
  EXPECT_EQ(user.boxes[0].icon, QMessageBox::Information);
  EXPECT_EQ(user.boxes[0].title, "Success");
  EXPECT_EQ(user.boxes[0].text, "Download OK. Firmware will be loaded after cold reset!");
  EXPECT_EQ(user.boxes[0].buttons, QMessageBox::Ok);
  EXPECT_TRUE(download->isEnabled());
  QProgressBar* progress = child<QProgressBar>(*window, "prog_update_proc");
  EXPECT_EQ(progress->minimum(), 0);
  EXPECT_EQ(progress->maximum(), 2);
  EXPECT_EQ(progress->value(), 2);

  const auto sent = device.records();
  // Nine erases, two blocks and the finish, so the blocks stand at 9 and 10.
  ASSERT_EQ(sent.size(), 12u);
  EXPECT_EQ(sent[9].record.address, 0x10000u);
  EXPECT_EQ(sent[10].record.address, 0x10100u);
  for (const SentRecord& r : sent) EXPECT_NE(r.thread, std::this_thread::get_id()) << "the window's thread sends nothing";
}

TEST_F(Page, FailedFinishAndUnreadableFileAreReported) {
  struct Case {
    const char* what;
    bool remove_file;
    const char* text;
    std::size_t records;
    std::array<int, 3> report;  // the last step: type 3, then 1 for the finish, 0 for the file
  };
  // A refused finish still has all 12 records sent, while a missing file sends none. The two
  // differ in arg0 of the last report, and that picks the message.
  const Case cases[] = {
      {"finish refused", false, "Download failed, please try again or default FW will be loaded after cold reset!", 12,
       {3, 1, 0}},
      {"file gone", true, "The specified file cannot be loaded!", 0, {3, 0, 0}},
  };
  device.answer = [](const FwTransferRecord& r, std::size_t) { return r.command == 1 ? 0xC0000010u : 0u; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A device for each row, so the record count starts at zero. It is declared before the window,
    // which holds a pointer to it, and is therefore destroyed after it.
    RecordingDevice fresh;
    fresh.answer = device.answer;
    auto window = std::make_unique<FwDownloadWidget>(&fresh, &block);
    FwDownloadWidgetTestAccess::set_pacing(*window, NO_PAUSES);
    BoxRecorder user(*window);
    const std::string path = file({.payload_size = 300});
    enter_path(*window, path);
    // The check has passed by now and the button is enabled, so the loss is noticed only when the
    // download reads the file again.
    if (c.remove_file) std::filesystem::remove(path);
    Reports reports(*window);
    child<QPushButton>(*window, "btn_download")->click();
    ASSERT_TRUE(run_until([&] { return !user.boxes.empty(); }));
    run_until([] { return false; }, 100ms);
    EXPECT_EQ(reports.finals(), 1);
    ASSERT_FALSE(reports.steps.empty());
    EXPECT_EQ(reports.steps.back(), c.report);
    ASSERT_EQ(user.boxes.size(), 1u);
    EXPECT_EQ(user.boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(user.boxes[0].title, "Error");
    EXPECT_EQ(user.boxes[0].text, c.text);
    EXPECT_EQ(user.boxes[0].buttons, QMessageBox::Ok);
    // Unlike after a success, the button stays disabled even though the path in the field has not
    // changed.
    EXPECT_FALSE(child<QPushButton>(*window, "btn_download")->isEnabled());
    EXPECT_EQ(fresh.records().size(), c.records);
  }
}

TEST_F(Page, AfterAFailureOnlyANewCheckEnablesDownload) {
  device.answer = [](const FwTransferRecord& r, std::size_t) { return r.command == 1 ? 0xC0000010u : 0u; };
  auto window = page();
  BoxRecorder user(*window);
  const std::string path = file({});
  enter_path(*window, path);
  QPushButton* download = child<QPushButton>(*window, "btn_download");
  download->click();
  ASSERT_TRUE(run_until([&] { return !user.boxes.empty(); }));
  EXPECT_FALSE(download->isEnabled());
  // Has to differ from the good path, since setting the same text again emits no textChanged and
  // runs no check. No such file exists, so the button also stays disabled here.
  enter_path(*window, path + ".x");
  EXPECT_FALSE(download->isEnabled());
  enter_path(*window, path);
  EXPECT_TRUE(download->isEnabled());
}

TEST_F(Page, OtherReportsAdvanceOrShowUnknownError) {
  auto window = page();
  BoxRecorder user(*window);
  // Emitted from the window's own thread, so the slot runs at once and no event loop is needed.
  // The start report sets the bar to 5 of 20.
  emit window->download_stepped(0, 5, 20);
  emit window->download_stepped(1, 3, 0);
  // Type 9 is handled like a step and advances by its arg0, so the bar ends at 5 + 3 + 2 = 10.
  emit window->download_stepped(9, 2, 0);
  EXPECT_EQ(child<QProgressBar>(*window, "prog_update_proc")->value(), 10);
  // A failure report whose arg0 is neither 0 nor 1 has no text of its own.
  emit window->download_stepped(3, 7, 0);
  ASSERT_EQ(user.boxes.size(), 1u);
  EXPECT_EQ(user.boxes[0].text, "Unknown Error!");
  EXPECT_EQ(user.boxes[0].title, "Error");
}

// A transfer held at its first record until the test lets it go.
struct HeldTransfer {
  // Replaces the device's answer function with one that points to this object, so it must outlive
  // the transfer. Declaring it before the window ensures that, as the window is then destroyed
  // first.
  explicit HeldTransfer(RecordingDevice& device) {
    device.answer = [this](const FwTransferRecord&, std::size_t index) {
      if (index == 0) {
        std::unique_lock lock(mutex);
        // The predicate covers a release that came before the wait began, as well as a spurious
        // wake-up. The limit of 20 s lets a failing test end instead of hanging.
        changed.wait_for(lock, 20s, [&] { return released; });
      }
      return 0u;
    };
  }
  void release() {
    {
      // The flag changes under the lock, so the worker cannot test it, find it false and then miss
      // the notification before it sleeps.
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
};

TEST_F(Page, ARunningTransferKeepsTheWindowAndItsThread) {
  HeldTransfer held(device);
  auto window = page();
  BoxRecorder user(*window);
  enter_path(*window, file({.payload_size = 300}));
  Reports reports(*window);
  child<QPushButton>(*window, "btn_download")->click();
  // From here on the worker is held inside its first record, so the steps below surely meet a
  // running transfer.
  ASSERT_TRUE(device.wait_for(1, 20s));

  // close() returns false when the window ignores the close event.
  EXPECT_FALSE(window->close()) << "closing is refused while the transfer runs";
  // A second file name changes the text, so a new check really runs during the transfer.
  enter_path(*window, file({.payload_size = 300}, "again.bin"));
  child<QPushButton>(*window, "btn_download")->click();  // has no effect while one runs

  // Letting go needs a thread of its own, because window.reset() below blocks this one until the
  // worker ends. The 200 ms give the reset time to begin while the transfer is still held.
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);
    held.release();
  });
  window.reset();  // waits for the worker instead of destroying its thread
  // Joined before held goes out of scope, since the thread uses it.
  releaser.join();
  const auto sent = device.records();
  // Nine erases, two blocks and one finish. A second transfer started by the click above would
  // have added records of its own.
  ASSERT_EQ(sent.size(), 12u) << "one transfer, run to its end";
  EXPECT_EQ(sent.back().record.command, 1u);
}

TEST_F(Page, WindowClosesOnceTheTransferEnded) {
  auto window = page();
  BoxRecorder user(*window);
  enter_path(*window, file({}));
  child<QPushButton>(*window, "btn_download")->click();
  // The result box is the sign that the transfer is over; from then on the page must no longer
  // refuse to close.
  ASSERT_TRUE(run_until([&] { return !user.boxes.empty(); }));
  EXPECT_TRUE(window->close());
}

}  // namespace
}  // namespace cfgdlg_test
