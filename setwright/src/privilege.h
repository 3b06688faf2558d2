#pragma once

// Enables the privilege `name` in the process token; false when the token
// cannot be opened or does not hold the privilege.
bool EnablePrivilege(const char* name);
