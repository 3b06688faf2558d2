// What zeldaq's windows share: whether there is a display, and a window loop
// that Ctrl-C and SIGTERM end cleanly.
#pragma once
#include <QApplication>

bool has_display();
// Runs the application's loop until its last window is closed or a stop is
// asked for, then deletes its windows.
void run_window_loop(QApplication& app);
