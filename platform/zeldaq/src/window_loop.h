// What zeldaq's windows share: whether there is a display, the application,
// and a window loop that Ctrl-C and SIGTERM end cleanly.
#pragma once
#include <QApplication>
#include <memory>

bool has_display();
// zeldaq's one application, drawing widgets without GL.
std::unique_ptr<QApplication> window_application();
// Runs the application's loop until its last window is closed or a stop is
// asked for, then deletes its windows.
void run_window_loop(QApplication& app);
