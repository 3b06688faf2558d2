// Linked into the real-module tests in the thread checker's build only.
// umockdev answers the emulated usbdevfs on a GLib worker thread of the test
// process, and GLib orders that thread with the others through locks of its
// own (futexes) that the checker does not see; neither library is built for
// it. Accesses made from inside them, and races whose stacks run through
// them, are theirs to order: the bridge's own state is guarded by mutexes the
// checker does see.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libumockdev.so.0\ncalled_from_lib:libglib-2.0.so.0\ncalled_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\nrace:libglib-2.0.so.0\nrace:libgobject-2.0.so.0\nrace:libgio-2.0.so.0\n"
         "race:libumockdev.so.0\n";
}
