// Qt keeps its platform screens and plugins until the process ends; the leak
// checker of the sanitizer builds is told so, for the tests that run Qt.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt5Gui.so\nleak:libQt5Core.so\nleak:libQt5Widgets.so\nleak:libQt5XcbQpa.so\nleak:libqoffscreen.so\nleak:libqxcb.so\nleak:libfontconfig.so\n";
}
