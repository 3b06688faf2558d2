// The command line: dispatch, usage, and the commands that need nothing but
// the database.
#pragma once

// Runs the command of one command line; the result is the process's exit code.
int Dispatch(int argc, char** argv);

int ListDevices();
int ClearDeviceMap(const char* database_file);
