#pragma once
#include <QtGlobal>
#include <mutex>
#include <string>
#include <vector>

namespace cfgdlg_test {

struct LogLine {
  QtMsgType type;
  std::string category;
  std::string text;
};

// Every Qt log line of the run, from any thread.
struct LogLines {
  static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text);
  static std::mutex mutex;
  static std::vector<LogLine> lines;
};

}  // namespace cfgdlg_test
