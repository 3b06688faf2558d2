// The page's tests run in one Qt application on the offscreen platform, with
// every Qt warning fatal: a widget touched from the worker thread ends the run.
// The transfer log's warnings are switched off here; the log has a test of its own.
// Whatever Qt keeps for a user (the file dialog's settings) goes to a folder of
// the run's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <cstdlib>

#include "test_support.h"

int main(int argc, char** argv) {
  test_support::TempDir home("cfgdlg-home");
  chmod(home.path().c_str(), 0700);
  for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"})
    setenv(name, home.path().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("QT_FATAL_WARNINGS", "1", 1);
  setenv("QT_LOGGING_RULES", "zel7200diocfg.download.warning=false", 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
