// Import of a configuration file into the database and the registry store.
#pragma once

class LineReader;

int ImportConfigFile(const char* file_name);

// Each reads the body of the section just found, for device `device`.
int ReadDbSection(LineReader& in, int device);
int ReadRegSection(LineReader& in, int device);
