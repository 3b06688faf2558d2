// The registry's well-known value contents: the config flags of a device node
// (its "ConfigFlags" value, read and written with the configuration manager's
// and SetupAPI's property calls).
#pragma once
#include "win32/types.h"

inline constexpr DWORD CONFIGFLAG_DISABLED = 0x00000001;
inline constexpr DWORD CONFIGFLAG_REMOVED = 0x00000002;
inline constexpr DWORD CONFIGFLAG_MANUAL_INSTALL = 0x00000004;
inline constexpr DWORD CONFIGFLAG_REINSTALL = 0x00000020;
inline constexpr DWORD CONFIGFLAG_FAILEDINSTALL = 0x00000040;
inline constexpr DWORD CONFIGFLAG_FINISH_INSTALL = 0x00000400;
