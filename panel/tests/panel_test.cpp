// The panel against a zeldaqd of its own: driven through its widgets as an
// operator drives it, and read back through the stack, never through the
// panel itself.
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <filesystem>
#include <functional>

#include "e2e_support.h"
#include "panel/window.h"
#include "xvfb_support.h"

namespace {

using namespace std::chrono_literals;

// Runs the event loop until `done` holds, for at most `bound`.
bool settle(const std::function<bool()>& done, std::chrono::milliseconds bound = 5s) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > bound.count()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

class Panel : public e2e::ConfiguredTest {
 protected:
  Panel() : ConfiguredTest({"MXR-7250@PANEL1"}) {}
  void SetUp() override {
    ConfiguredTest::SetUp();
    session = std::make_unique<panel::Session>(daemon.root(), 0);
    QString why;
    ASSERT_TRUE(session->open(why)) << why.toStdString();
    window = std::make_unique<panel::Window>(*session);
    window->show();
  }
  void TearDown() override {
    window.reset();
    session.reset();
  }
  template <typename T>
  T* child(const char* name) {
    T* found = window->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  bool lit(const char* lamp) { return child<panel::Lamp>(lamp)->lit(); }
  std::string text(const char* name) { return child<QLabel>(name)->text().toStdString(); }
  // The module's outputs as the stack reads them back, once the panel let go.
  std::string outputs_after_close() {
    window.reset();
    session.reset();
    return e2e::zeldaq(daemon.root(), {"get", "0", "out0", "out1"}).out;
  }
  void sim(const std::vector<std::string>& args) {
    std::vector<std::string> command{"sim"};
    command.insert(command.end(), args.begin(), args.end());
    const e2e::Run run = e2e::zeldaq(daemon.root(), command);
    ASSERT_EQ(run.status, 0) << run.err;
  }

  std::unique_ptr<panel::Session> session;
  std::unique_ptr<panel::Window> window;
};

TEST_F(Panel, ShowsTheDeviceAsItsObjectTellsIt) {
  const std::string header = text("label_device");
  EXPECT_NE(header.find("MXR-7250"), std::string::npos) << header;
  EXPECT_NE(header.find("PANEL1"), std::string::npos) << header;
  EXPECT_NE(header.find("firmware 1."), std::string::npos) << header;
  EXPECT_EQ(text("label_state"), "State: running");
  // The model's four input ports, eight lamps each, and its lines' table.
  EXPECT_NE(window->findChild<panel::Lamp*>("lamp_in3_7"), nullptr);
  EXPECT_EQ(window->findChild<panel::Lamp*>("lamp_in4_0"), nullptr);
  EXPECT_EQ(child<QTableWidget>("lines")->rowCount(), 8 * int(session->info().input_ports));
}

TEST_F(Panel, TogglesAndTheValueFieldWriteTheOutputs) {
  child<QPushButton>("toggle_out0_3")->click();
  child<QPushButton>("toggle_out0_0")->click();
  EXPECT_EQ(child<QLineEdit>("value_out0")->text().toStdString(), "0x09");
  auto* field = child<QLineEdit>("value_out1");
  field->setText("0xA5");
  QMetaObject::invokeMethod(field, "returnPressed");
  EXPECT_TRUE(child<QPushButton>("toggle_out1_7")->isChecked());
  EXPECT_FALSE(child<QPushButton>("toggle_out1_6")->isChecked());
  // A value no port takes is refused and writes nothing.
  field->setText("0x1FF");
  QMetaObject::invokeMethod(field, "returnPressed");
  EXPECT_NE(text("label_status").find("0 to 255"), std::string::npos);
  const std::string read = outputs_after_close();
  EXPECT_NE(read.find("0x09"), std::string::npos) << read;
  EXPECT_NE(read.find("0xA5"), std::string::npos) << read;
}

TEST_F(Panel, AnInputChangeLightsItsLampAndCountsTheEdge) {
  EXPECT_FALSE(lit("lamp_in0_2"));
  ASSERT_EQ(e2e::set_input(daemon.root(), "PANEL1", 0, 0x04), "");
  ASSERT_TRUE(settle([&] { return lit("lamp_in0_2"); })) << "the lamp never lit";
  EXPECT_FALSE(lit("lamp_in0_1"));
  EXPECT_NE(text("value_in0").find("0x04"), std::string::npos);
  EXPECT_NE(text("value_in0").find("0000 0100"), std::string::npos);
  auto* lines = child<QTableWidget>("lines");
  EXPECT_EQ(lines->item(2, 3)->text().toStdString(), "1");  // in0.2's edges
  EXPECT_EQ(lines->item(1, 3)->text().toStdString(), "0");
  ASSERT_EQ(e2e::set_input(daemon.root(), "PANEL1", 0, 0x00), "");
  ASSERT_TRUE(settle([&] { return !lit("lamp_in0_2"); }));
  EXPECT_TRUE(settle([&] { return lines->item(2, 3)->text() == "2"; }));
}

TEST_F(Panel, ATriggerChangeSaysThatEveryEventRestartedAndTakesOnlyItsEdge) {
  auto* trigger = child<QComboBox>("trigger_in0_0");
  trigger->setCurrentIndex(0);
  QMetaObject::invokeMethod(trigger, "activated", Q_ARG(int, 0));  // rising
  EXPECT_NE(text("label_status").find("stopped and started again"), std::string::npos) << text("label_status");
  auto* lines = child<QTableWidget>("lines");
  const auto edges = [&] { return lines->item(0, 3)->text().toStdString(); };
  // Each change waits for the panel, so that no latch still set swallows the next.
  ASSERT_EQ(e2e::set_input(daemon.root(), "PANEL1", 0, 0x01), "");
  ASSERT_TRUE(settle([&] { return edges() == "1"; })) << edges();
  ASSERT_EQ(e2e::set_input(daemon.root(), "PANEL1", 0, 0x00), "");
  settle([&] { return !lit("lamp_in0_0"); }, 300ms);  // time for a wrong wake-up to show
  // The falling edge woke nothing: the lamp and the count stay as they were.
  EXPECT_TRUE(lit("lamp_in0_0"));
  EXPECT_EQ(edges(), "1");
  ASSERT_EQ(e2e::set_input(daemon.root(), "PANEL1", 0, 0x01), "");
  EXPECT_TRUE(settle([&] { return edges() == "2"; })) << edges();
}

TEST_F(Panel, AnUnplugDisablesThePanelAndAReplugIsPickedUp) {
  sim({"unplug", "PANEL1"});
  ASSERT_TRUE(settle([&] { return !child<QWidget>("group_outputs")->isEnabled(); })) << text("label_state");
  EXPECT_FALSE(child<QWidget>("group_inputs")->isEnabled());
  EXPECT_EQ(text("label_state").find("State: running"), std::string::npos);
  sim({"plug", "MXR-7250@PANEL1"});
  ASSERT_TRUE(settle([&] { return child<QWidget>("group_outputs")->isEnabled(); }, 10s))
      << text("label_state") << "\n" << daemon.log();
  EXPECT_EQ(text("label_state"), "State: running");
  // Its events were started again with the handle.
  ASSERT_EQ(e2e::set_input(daemon.root(), "PANEL1", 1, 0x80), "");
  EXPECT_TRUE(settle([&] { return lit("lamp_in1_7"); }));
}

TEST_F(Panel, HoldsTheControlHandleSoOthersAreToldItIsInUse) {
  const e2e::Run run = e2e::zeldaq(daemon.root(), {"get", "0", "in0"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("in use"), std::string::npos) << run.err;
}

// The picture a person looks at, at the default font and a large one; the
// renderer itself refuses a text that does not fit its widget.
TEST_F(Panel, RendersUnderXvfbAtTheDefaultAndALargeFont) {
  if (!test_support::xvfb_available()) GTEST_SKIP() << "xvfb-run is not installed";
  window.reset();
  session.reset();
  // Lamps lit and toggles set, so that the picture shows both states.
  ASSERT_EQ(e2e::set_input(daemon.root(), "PANEL1", 0, 0xA5), "");
  ASSERT_EQ(e2e::zeldaq(daemon.root(), {"set", "0", "out1=0x5A"}).status, 0);
  std::filesystem::create_directories(PANEL_ARTIFACTS);
  for (const char* size : {"default", "large"}) {
    const std::string shot = std::string(PANEL_ARTIFACTS) + "/panel_" + size + ".png";
    std::filesystem::remove(shot);
    // Leaks are the offscreen tests' to find, in this process; under X the leak
    // checker's own tracer now and then crashes at the renderer's exit.
    const auto run = test_support::run_under_xvfb(
        PANEL_RENDER, {shot, "0", size}, {{"ZELDAQ_ROOT", daemon.root()}, {"ASAN_OPTIONS", "detect_leaks=0"}},
        "1600x1200");
    ASSERT_EQ(run.exit_code, 0) << size << ": " << run.out << run.err;
    const QImage image(QString::fromStdString(shot));
    ASSERT_FALSE(image.isNull()) << size;
    EXPECT_GT(test_support::sampled_colours(image), 10u) << size;
  }
}

}  // namespace
