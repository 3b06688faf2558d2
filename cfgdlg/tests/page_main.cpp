// The page's tests run in one Qt application on the offscreen platform, with
// every Qt warning fatal: a widget touched from the worker thread ends the run.
// The transfer log's warnings are switched off here; the log has a test of its own.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "qt_support.h"
#include "test_support.h"

int main(int argc, char** argv) {
  test_support::TempDir home("cfgdlg-home");
  cfgdlg_test::give_qt_a_home(home.path());
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("QT_FATAL_WARNINGS", "1", 1);
  setenv("QT_LOGGING_RULES", "zel7200diocfg.download.warning=false", 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
