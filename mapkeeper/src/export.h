// Export of one device (its database row and registry entry) and backup of
// all database rows, in the configuration file format.
#pragma once
#include <optional>

#include "config_file.h"

// Both write no file at all when an item cannot be carried by the format
// (too long, a line break, a value of another type or too large to read),
// and leave the old file as it was whenever they write none.
int ExportDevice(const char* file_name, int device);
int BackupDevices(const char* file_name);

// The DB sections of one device's row, or of all rows when `device` is empty.
int WriteDbSections(ConfigFileWriter& out, std::optional<int> device);
// The REG section of the device's store entry.
int WriteRegSection(ConfigFileWriter& out, int device);
