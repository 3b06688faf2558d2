// Linked into the programs that run Qt; compiled only in the sanitizer builds.
// Qt keeps its platform screens and plugins until the process ends, and its
// libraries are not built for the thread checker, which cannot see their own
// synchronisation; the sanitizer builds are told so, for the tests that run Qt.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt5Gui.so\nleak:libQt5Core.so\nleak:libQt5Widgets.so\nleak:libQt5XcbQpa.so\nleak:libqoffscreen.so\nleak:libqxcb.so\nleak:libfontconfig.so\nleak:libdbus-1.so\n";
}

extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt5Core.so\ncalled_from_lib:libQt5Gui.so\ncalled_from_lib:libQt5Widgets.so\n"
         "race:QWaitCondition\nrace:QThread\nrace:QMutex\n";
}
