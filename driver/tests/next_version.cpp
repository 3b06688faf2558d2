// The version of the image that the tests of a driver update install over
// the shipped one: the same driver, reporting the next version.
#include "version.h"

namespace {
constexpr char NEXT_VERSION[] = "4, 0, 3, 0";
static_assert(sizeof NEXT_VERSION == sizeof ZEL_DRIVER_VERSION_TEXT);
}  // namespace

const char* driver_version_text() { return NEXT_VERSION; }
