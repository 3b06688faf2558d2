// Moving a file on drive C:, over another when asked: the move of a file
// written beside its target is the step that makes the new contents appear
// whole.
#pragma once
#include "win32/errors.h"
#include "win32/types.h"

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

extern "C" {
// Renames within the drive. Without MOVEFILE_REPLACE_EXISTING an existing
// target fails with ERROR_ALREADY_EXISTS; with it the target is replaced in
// one step. With MOVEFILE_WRITE_THROUGH the call returns once the move is
// on the disk (the folder that holds the new name is synchronised), so a
// crash after it cannot bring the old file back. Other flags:
// ERROR_INVALID_PARAMETER.
BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags);
}
