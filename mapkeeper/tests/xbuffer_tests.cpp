/*
 * Checks that XBuffer formats printf-style text and grows its storage to fit, through a variadic
 * helper because FormatV takes a va_list.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "xbuffer.h"

namespace {

bool Format(XBuffer& buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool Format(XBuffer& buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = buffer.FormatV(format, args);
  va_end(args);
  return ok;
}

TEST(XBuffer, GrowsInStepsOf256UntilTheTextFits) {
  struct Case {
    std::size_t length;
    std::size_t capacity;
  };
  XBuffer buffer;
  EXPECT_EQ(buffer.Capacity(), 256u);
  // The closing NUL needs a byte too: 255 characters fit in 256, but 256 need 512. Lengths must
  // rise from case to case, since the buffer keeps its grown storage.
  for (const Case& c : {Case{255, 256}, Case{256, 512}, Case{700, 768}, Case{767, 768}, Case{768, 1024}}) {
    const std::string text(c.length, 'q');
    ASSERT_TRUE(Format(buffer, "%s", text.c_str()));
    EXPECT_EQ(buffer.Text(), text);
    EXPECT_EQ(buffer.Capacity(), c.capacity) << c.length;
  }
  ASSERT_TRUE(Format(buffer, "SELECT %d;", 42));  // a short text keeps the grown storage
  EXPECT_STREQ(buffer.Text(), "SELECT 42;");
  EXPECT_EQ(buffer.Capacity(), 1024u);
}

}  // namespace
