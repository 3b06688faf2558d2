// Calls a machine can be told to fail, so that a program's answer to a system
// that refuses (a certificate store that will not take a certificate, a hive
// that will not open a key) can be seen from outside it: a REG_DWORD value
// named for the call under HKEY_LOCAL_MACHINE WIN32_FAULTS_KEY holds the
// Windows error the call fails with (missing or 0: it does not fail). Read at
// each call of the ones that honour it: CertCreateCertificateContext,
// CertAddCertificateContextToStore, RegOpenKeyTransactedA and
// RegCreateKeyTransactedA. No Windows program calls this; it lives in
// zel_advapi32.
#pragma once
#include "win32/types.h"

inline constexpr char WIN32_FAULTS_KEY[] = "SYSTEM\\ZelMachine\\Faults";

// The error the machine says `call` fails with; 0 for none.
DWORD win32_machine_fault(const char* call);
