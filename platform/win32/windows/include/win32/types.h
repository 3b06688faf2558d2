// Windows: the system's own headers. The status values come from <ntstatus.h>
// alone, as a program that uses both sets of names must take them.
#pragma once
#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <winternl.h>
#include <ntstatus.h>
