// A text buffer that grows in steps of 256 bytes: small SQL texts stay in the
// object itself, long ones move to the heap.
#pragma once
#include <cstdarg>
#include <cstddef>

class XBuffer {
 public:
  XBuffer() = default;
  virtual ~XBuffer();
  XBuffer(const XBuffer&) = delete;
  XBuffer& operator=(const XBuffer&) = delete;

  // Formats into the buffer, growing it until the text fits. False when the
  // storage cannot be had or the format cannot be applied; the text is then
  // empty.
  bool FormatV(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

  const char* Text() const { return storage_; }
  std::size_t Capacity() const { return capacity_; }

 private:
  static constexpr std::size_t kStep = 256;
  bool Grow(std::size_t capacity);
  void Reset();

  char inline_[kStep] = {};
  std::size_t capacity_ = kStep;
  char* storage_ = inline_;
};
