// The publisher certificate of the driver packages, and its installation in
// the local machine's "TrustedPublisher" store, so that packages signed with
// it install without a trust prompt.
#pragma once
#include "setwright/api.h"
#include "win32/types.h"

extern "C" {
// Adds the publisher certificate to the store (a copy already there is kept)
// and reports on standard output: 0 when it is in the store, else 2.
SETWRIGHT_API DWORD InstallCertificate(void);
}
