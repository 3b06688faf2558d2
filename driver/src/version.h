// The version text the driver reports: a unit of its own, so that a build can
// make an image that differs from the shipped one in nothing else (the tests
// of a driver update do).
#pragma once
#include "common/ioctl.h"

// The text with its NUL: sizeof ZEL_DRIVER_VERSION_TEXT bytes, whatever the build.
const char* driver_version_text();
