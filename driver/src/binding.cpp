// The framework the driver is written against, as the image states it to the
// loader: every framework call the driver makes is one of this version.
#include "kernel/wdfbind.h"

WDF_BIND_RECORD const WDF_BIND_INFO ZelWdfBindInfo = {"KmdfLibrary", 1, 5, 6000, 387};
