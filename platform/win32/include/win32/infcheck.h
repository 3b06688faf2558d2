// The INF reader of the setup library on arbitrary bytes, for fuzzing: it
// parses them and extracts what an installation would (models, files to copy,
// services). Lives in zel_setupapi; not a Windows call.
#pragma once
#include <cstddef>
#include <cstdint>

#include "win32/types.h"

// 0 when the bytes are a package INF the reader accepts, else the setup error
// code it refuses them with. Never reads outside [data, data + size).
extern "C" DWORD win32_inf_check(const std::uint8_t* data, std::size_t size);
