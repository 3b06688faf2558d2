// Where the framework's configuration database lives: the folder named by
// RootPath under HKLM\SOFTWARE\Torvelle\Public, then this suffix. Every tool
// that finds the database finds it the same way.
#pragma once

inline constexpr char CONFIG_SUITE_KEY[] = "SOFTWARE\\Torvelle\\Public";
inline constexpr char CONFIG_ROOT_PATH_VALUE[] = "RootPath";
inline constexpr char CONFIG_DATABASE_SUFFIX[] = "\\corvina\\db\\corvina.config.db";
