// The pre-installed list beyond its exported record operation.
#pragma once
#include "win32/types.h"

// Deletes the pre-installed record that matches the package of `infPath`
// (RegisterPreinstalledInf's rule), and writes none when there is no such
// record: for a package that devices now use.
void UnregisterPreinstalledInf(LPCSTR infPath);
