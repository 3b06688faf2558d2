// Where the suite keeps its configuration database on this machine.
#pragma once

// The database file below the suite's RootPath, or NULL (and the reason
// logged) when it does not exist. The text lives until the next call.
const char* ResolveDatabasePath();
