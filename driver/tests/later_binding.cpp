// The binding of an image written against a later framework (1.9) than the
// host provides, for the tests of the loader's refusal. Its static initialiser
// leaves a mark, so a test sees whether anything of the image ran.
#include <cstdlib>

#include "kernel/wdfbind.h"

WDF_BIND_RECORD const WDF_BIND_INFO ZelWdfBindInfo = {"KmdfLibrary", 1, 9, 6000, 387};

namespace {
[[maybe_unused]] const bool initialised = [] { return setenv("ZEL_LATER_BINDING_IMAGE_RAN", "1", 1) == 0; }();
}  // namespace
