/*
 * Checks FormatMessageA against the example message table, message strings and the system's texts.
 * Two helpers feed it inserts in the two forms it accepts, a va_list or an array of pointer-sized
 * slots, and turn a failure into a text holding the error code, so a mismatch shows its cause. The
 * fixture installs the table as the program's own before each test, which is what a null module
 * source then reads.
 */
#include <cstdarg>
#include <string>
#include <vector>

#include "example_messages.h"
#include "machine_fixture.h"
#include "win32/message.h"
#include "win32/module.h"

namespace {

// The way a program prints its messages: inserts from its own argument list.
std::string format(DWORD id, ...) {
  va_list args;
  va_start(args, id);
  char* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer
  // that receives the text, hence the cast and the size of 0. The caller owns that text and frees
  // it with LocalFree, which returns null on success.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, id, 0,
                                 reinterpret_cast<LPSTR>(&text), 0, &args);
  va_end(args);
  if (n == 0) return "<failed " + std::to_string(GetLastError()) + ">";
  std::string out(text, n);
  EXPECT_EQ(LocalFree(text), nullptr);
  return out;
}

std::string format_array(DWORD flags, LPCVOID source, DWORD id, std::vector<DWORD_PTR> args) {
  char buffer[512];
  // The array flag makes the last argument a plain array despite its va_list type, one slot per
  // insert number. An empty list is passed as null.
  const DWORD n = FormatMessageA(flags | FORMAT_MESSAGE_ARGUMENT_ARRAY, source, id, 0, buffer, sizeof buffer,
                                 args.empty() ? nullptr : reinterpret_cast<va_list*>(args.data()));
  return n == 0 ? "<failed " + std::to_string(GetLastError()) + ">" : std::string(buffer, n);
}

DWORD_PTR text(const char* s) { return reinterpret_cast<DWORD_PTR>(s); }

struct Messages : ::testing::Test {
  void SetUp() override { win32_set_image_messages(&example_messages); }
};

TEST_F(Messages, TheGeneratorKeepsIdsAndCompiledLineEnds) {
  EXPECT_EQ(MSG_USAGE, 60000u);
  EXPECT_EQ(MSG_LISTING, 60001u);
  EXPECT_EQ(MSG_HEX_ID, 0xEA70u);
  ASSERT_EQ(example_messages.count, 6u);
  // Strictly ascending ids also rule out duplicates.
  for (std::size_t i = 1; i < example_messages.count; ++i)
    EXPECT_LT(example_messages.entries[i - 1].id, example_messages.entries[i].id);
  EXPECT_EQ(format(MSG_TWO_LINES), "first line\r\nsecond line\r\n");
  EXPECT_EQ(format(MSG_HEX_ID), "Caf\xE9 \"quoted\" \\ back");
}

TEST_F(Messages, InsertsRepeatPadAndFormat) {
  EXPECT_EQ(format(MSG_USAGE, "tool"), "tool Usage: tool [-x] <command>\r\nFor more information, type: tool help\r\n");
  // The insert is left-aligned in 12 columns: "help" gets 8 spaces, then the message's own space.
  // A longer name is not cut.
  EXPECT_EQ(format(MSG_LISTING, "help"), "help         Lists the things.\r\n");
  EXPECT_EQ(format(MSG_LISTING, "a-name-longer-than-12"), "a-name-longer-than-12 Lists the things.\r\n");
  EXPECT_EQ(format(MSG_NUMBERS, 42, 0xBEEFu, 255u, "ok"), "42 items, mask 0x0000BEEF, left ff, ok%");
  EXPECT_EQ(format(MSG_ESCAPES), "one\r\ntwo\tthree four .\r\n");
  EXPECT_EQ(format_array(FORMAT_MESSAGE_FROM_HMODULE, nullptr, MSG_USAGE, {text("t")}),
            "t Usage: t [-x] <command>\r\nFor more information, type: t help\r\n");
  // The slot holds -5 sign-extended to pointer size, yet the message prints it as a signed number.
  EXPECT_EQ(format_array(FORMAT_MESSAGE_FROM_HMODULE, nullptr, MSG_NUMBERS,
                         {static_cast<DWORD_PTR>(-5), 0x1u, 0x10u, text("x")}),
            "-5 items, mask 0x00000001, left 10, x%");
}

TEST_F(Messages, FromAStringWithLengthsAndWidths) {
  struct Case { const char* message; std::vector<DWORD_PTR> args; std::string expected; };
  // Inserts are picked by number, not order, so "[%2!c!%1]" prints the second slot first. "5.2s"
  // keeps "ab" of "abcdef" and pads it on the left to five columns. "hu" keeps the low 16 bits:
  // 0x12345 becomes 0x2345, which is 9029. An unknown escape such as %q stays as written, while %%
  // gives one percent sign.
  const std::vector<Case> cases = {
      {"%1!I64d!/%2!lu!/%3!5.2s!|", {static_cast<DWORD_PTR>(-1), 4000000000u, text("abcdef")}, "-1/4000000000/   ab|"},
      {"[%2!c!%1]", {text("b"), 'a'}, "[ab]"},
      {"%1!hu!,%2!ld!", {0x12345u, static_cast<DWORD_PTR>(-2)}, "9029,-2"},
      {"no inserts%n", {}, "no inserts\r\n"},
      {"100%% %q", {}, "100% %q"},
      {"%1!I64c!%2!hs!%1!hhc!", {'z', text("text")}, "ztextz"},  // lengths of text and characters are dropped
  };
  for (const auto& c : cases) EXPECT_EQ(format_array(FORMAT_MESSAGE_FROM_STRING, c.message, 0, c.args), c.expected) << c.message;
  // Under the width mask a line break inside the message turns into a space, while %n still breaks
  // the line.
  EXPECT_EQ(format_array(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_MAX_WIDTH_MASK, "a\r\nb%nc", 0, {}), "a b\r\nc");
}

// The text is at most 64K bytes: a width or precision that could only pass it
// is refused before anything is printed; below it every width is kept whole.
TEST_F(Messages, WidthsStayWithinTheTextLimit) {
  const DWORD_PTR seven[] = {7};
  std::vector<char> wide(1024);
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, "%1!600d!", 0, 0, wide.data(),
                           static_cast<DWORD>(wide.size()), reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(seven))),
            600u);
  // Reading up to the terminator shows that 599 spaces and the digit are followed by a NUL.
  EXPECT_EQ(std::string(wide.data()), std::string(599, ' ') + "7");
  char buffer[16];
  // The number alone decides, since the argument is just "x". 99999999999 does not fit in 32 bits,
  // so parsing must not let it wrap into range.
  for (const char* message : {"%1!65536s!", "%1!.99999999999s!", "%1!1000000000d!", "%1!5.70000s!"}) {
    const DWORD_PTR args[] = {text("x")};
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, message, 0, 0, buffer,
                             sizeof buffer, reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args))),
              0u)
        << message;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << message;
  }
  std::vector<char> big(70000);
  const DWORD_PTR args[] = {text("x")};
  // Each width of 40000 passes the check on its own; the total of 80000 does not fit, which is
  // reported as a buffer error and not as a bad parameter.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, "%1!40000s!%1!40000s!", 0, 0,
                           big.data(), static_cast<DWORD>(big.size()), reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args))),
            0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST_F(Messages, IgnoredInsertsPassThrough) {
  char buffer[256];
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, MSG_LISTING, 0,
                                 buffer, sizeof buffer, nullptr);
  EXPECT_EQ(std::string(buffer, n), "%1!-12s! Lists the things.\r\n");
}

TEST_F(Messages, SystemTextsAndTheModuleFirst) {
  EXPECT_EQ(format_array(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND, {}),
            "The system cannot find the file specified.\r\n");
  // The module is searched first and the system's texts serve only as the fallback, here for an id
  // the table lacks.
  EXPECT_EQ(format_array(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, {}),
            "Access is denied.\r\n");
  EXPECT_EQ(format_array(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, MSG_LISTING, {text("x")}),
            "x            Lists the things.\r\n");
}

TEST_F(Messages, FailuresSayWhy) {
  const HMODULE plain = win32_register_module("plain.dll", {}, nullptr);
  struct Case { DWORD flags; LPCVOID source; DWORD id; DWORD language; DWORD error; };
  // Different gaps give different errors: a missing id, a language the table lacks, a module
  // without a table and an unknown handle are told apart. A "*" width, the "n" format, a line
  // width of 80 and flags naming no source all count as bad parameters.
  const std::vector<Case> cases = {
      {FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 9999, 0, ERROR_MR_MID_NOT_FOUND},
      {FORMAT_MESSAGE_FROM_HMODULE, nullptr, 1, 0, ERROR_MR_MID_NOT_FOUND},
      {FORMAT_MESSAGE_FROM_HMODULE, nullptr, MSG_USAGE, MAKELANGID(0x07, 0x01), ERROR_RESOURCE_LANG_NOT_FOUND},
      {FORMAT_MESSAGE_FROM_HMODULE, plain, MSG_USAGE, 0, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {FORMAT_MESSAGE_FROM_HMODULE, reinterpret_cast<LPCVOID>(0x4444), MSG_USAGE, 0, ERROR_INVALID_HANDLE},
      {FORMAT_MESSAGE_FROM_HMODULE, nullptr, MSG_USAGE, 0, ERROR_INVALID_PARAMETER},  // inserts, no arguments
      {FORMAT_MESSAGE_FROM_STRING, "%1!*s!", 0, 0, ERROR_INVALID_PARAMETER},
      {FORMAT_MESSAGE_FROM_STRING, "%1!n!", 0, 0, ERROR_INVALID_PARAMETER},
      {FORMAT_MESSAGE_FROM_STRING | 80, "text", 0, 0, ERROR_INVALID_PARAMETER},
      {0, nullptr, MSG_USAGE, 0, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    char buffer[64];
    // Cleared so that an error left by the previous case cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(FormatMessageA(c.flags, c.source, c.id, c.language, buffer, sizeof buffer, nullptr), 0u) << c.id;
    EXPECT_EQ(GetLastError(), c.error) << c.flags << " " << c.id;
  }
  char small[27];  // "The parameter is incorrect.\r\n" needs 30 with the NUL
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_INVALID_PARAMETER, 0, small, sizeof small, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Exactly 29 characters and the NUL; the returned length leaves the NUL out.
  char exact[30];
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_INVALID_PARAMETER, 0, exact, sizeof exact, nullptr), 29u);
}

}  // namespace
