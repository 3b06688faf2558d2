// Tests of what the page shows and logs: real message boxes and file dialog on
// the offscreen platform (which warns about every box it shows, so warnings are
// collected here, not fatal), the transfer log, and a screenshot under Xvfb.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "shown_support.h"
#include "qt_support.h"
#include "test_support.h"

namespace cfgdlg_test {

std::mutex LogLines::mutex;
std::vector<LogLine> LogLines::lines;

void LogLines::handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  std::lock_guard lock(mutex);
  lines.push_back({type, context.category ? context.category : "", text.toStdString()});
}

}  // namespace cfgdlg_test

int main(int argc, char** argv) {
  test_support::TempDir home("cfgdlg-home");
  cfgdlg_test::give_qt_a_home(home.path());
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  unsetenv("QT_FATAL_WARNINGS");
  unsetenv("QT_LOGGING_RULES");
  qInstallMessageHandler(&cfgdlg_test::LogLines::handler);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
