// A recording stand-in of zeldaqutil: it keeps every call the device library
// makes, answers requests as a test scripts them, and hands out a block of
// its own. The tests link it in place of libzeldaqutil.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "common/shared_block.h"
#include "win32/types.h"

namespace recorder {

struct Request {
  DWORD code;
  std::vector<std::uint8_t> input;
  bool has_output;
  DWORD output_length;
};

struct Close {
  DWORD block_size;
  HANDLE handle;
  PVOID block;
};

struct Lookup {
  DWORD first;  // device number, or product id for property values
  DWORD kind;
  DWORD id;
};

// What a request is answered with: the status, and the bytes written to the
// output when the status is 0 (at most the output length).
struct Answer {
  DWORD status = 0;
  std::vector<std::uint8_t> output;
};

inline const HANDLE DRIVER_HANDLE = reinterpret_cast<HANDLE>(std::uintptr_t{0x10004});

struct Recorder {
  DWORD open_status = 0;
  alignas(64) SharedDeviceBlock block{};
  std::vector<std::pair<DWORD, DWORD>> opens;  // device number, access mode
  std::vector<Close> closes;
  std::vector<Request> requests;
  std::vector<Lookup> lookups;
  DWORD lookup_status = 0;
  std::function<Answer(const Request&)> answer;  // unset: 0, output untouched
};

// The one recorder of the process, fresh for each test.
Recorder& current();
void reset();

// The requests sent with `code`.
std::vector<Request> sent(DWORD code);

}  // namespace recorder
