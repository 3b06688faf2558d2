// Export of one device (its database row and registry entry) and backup of
// all database rows, in the configuration file format.
#pragma once
#include <cstdio>
#include <optional>

int ExportDevice(const char* file_name, int device);
int BackupDevices(const char* file_name);

// The DB sections of one device's row, or of all rows when `device` is empty.
int WriteDbSections(FILE* out, std::optional<int> device);
// The REG section of the device's store entry.
int WriteRegSection(FILE* out, int device);
