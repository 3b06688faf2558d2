/*
 * Returns ZEL_DRIVER_VERSION_TEXT, which lives as long as the driver image.
 */
#include "version.h"

const char* driver_version_text() { return ZEL_DRIVER_VERSION_TEXT; }
