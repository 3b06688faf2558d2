// Moving a file on drive C:, over another when asked: the move of a file
// written beside its target is the step that makes the new contents appear
// whole.
#pragma once
#include "win32/errors.h"
#include "win32/types.h"

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;

extern "C" {
// Renames within the drive. Without MOVEFILE_REPLACE_EXISTING an existing
// target fails with ERROR_ALREADY_EXISTS; with it the target is replaced in
// one step. Other flags: ERROR_INVALID_PARAMETER.
BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags);
}
