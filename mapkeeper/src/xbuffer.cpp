#include "xbuffer.h"

#include <cstdio>
#include <new>

XBuffer::~XBuffer() { Reset(); }

void XBuffer::Reset() {
  if (storage_ != inline_) delete[] storage_;
  storage_ = inline_;
  capacity_ = kStep;
  inline_[0] = '\0';
}

// The old heap block goes before the new one is taken, so a failed allocation
// leaves the buffer at its inline storage.
bool XBuffer::Grow(std::size_t capacity) {
  Reset();
  char* block = new (std::nothrow) char[capacity];
  if (block == nullptr) return false;
  storage_ = block;
  capacity_ = capacity;
  return true;
}

bool XBuffer::FormatV(const char* format, va_list args) {
  for (;;) {
    va_list attempt;
    va_copy(attempt, args);
    const int length = std::vsnprintf(storage_, capacity_, format, attempt);
    va_end(attempt);
    if (length < 0) {
      storage_[0] = '\0';
      return false;
    }
    const auto needed = static_cast<std::size_t>(length);
    if (needed < capacity_) return true;
    // Growing 256 bytes at a time until the text fits ends at the smallest
    // multiple of 256 above its length; go there in one step.
    if (!Grow((needed / kStep + 1) * kStep)) return false;
  }
}
