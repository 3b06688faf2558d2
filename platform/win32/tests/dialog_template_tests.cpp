#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dialog_template.h"

namespace {

using win32_internal::DialogLayout;
using win32_internal::read_dialog_template;

// A template as a resource compiler writes one, as words.
const DLGTEMPLATE* as_template(const std::vector<WORD>& words) { return reinterpret_cast<const DLGTEMPLATE*>(words.data()); }

// The font block comes only with DS_SETFONT; a control's class is an atom or
// a name, its text a name or an ordinal; its creation data (whose length
// counts its own word) is skipped, and the next control starts on the next
// 4-byte boundary.
TEST(DialogTemplate, ReadsTheSystemsLayout) {
  const std::vector<WORD> words = {
      0x00C0, 0x80C8, 0, 0, 2, 0, 0, 175, 105,     // DS_SETFONT among the style bits; 2 controls
      0, 0, 'I', 'S', 'A', 0, 8, 'M', 'S', 0,      // no menu, the dialog class, title, point size, font
      0,                                           // to the 4-byte boundary
      0, 0x5001, 0, 0, 7, 74, 50, 16, 1,           // id 1
      'b', 'u', 't', 't', 'o', 'n', 0,             // a class by name
      'O', 'K', 0, 4, 0xABCD,                      // text; 2 bytes of creation data
      0,                                           // to the 4-byte boundary
      0, 0x5000, 0, 0, 7, 7, 62, 8, 0xFFFF,        // the label nobody addresses
      0xFFFF, 0x0085, 0xFFFF, 12, 0,               // the combo box class; an ordinal for text
  };
  DialogLayout layout;
  ASSERT_TRUE(read_dialog_template(as_template(words), layout));
  EXPECT_EQ(layout.title, u"ISA");
  EXPECT_EQ(layout.font, u"MS");
  EXPECT_EQ(layout.pointSize, 8);
  EXPECT_EQ(layout.cx, 175);
  EXPECT_EQ(layout.cy, 105);
  ASSERT_EQ(layout.controls.size(), 2u);
  const auto& button = layout.controls[0];
  EXPECT_EQ(button.id, 1);
  EXPECT_EQ(button.windowClass, "BUTTON");
  EXPECT_EQ(button.text, u"OK");
  EXPECT_EQ(button.style, 0x50010000u);
  EXPECT_EQ(button.x, 7);
  EXPECT_EQ(button.cy, 16);
  const auto& list = layout.controls[1];
  EXPECT_EQ(list.id, 0xFFFF);
  EXPECT_EQ(list.windowClass, "COMBOBOX");
  EXPECT_EQ(list.text, u"");
  EXPECT_EQ(list.cx, 62);
}

TEST(DialogTemplate, WithoutAFontTheTitleEndsTheHeader) {
  const std::vector<WORD> words = {0, 0x80C8, 0, 0, 0, 0, 0, 10, 20, 0xFFFF, 5, 0, 'T', 0};
  DialogLayout layout;
  ASSERT_TRUE(read_dialog_template(as_template(words), layout));
  EXPECT_EQ(layout.title, u"T");
  EXPECT_TRUE(layout.font.empty());
  EXPECT_TRUE(layout.controls.empty());
}

TEST(DialogTemplate, TheExtendedTemplateIsNotRead) {
  const std::vector<WORD> words = {1, 0xFFFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  DialogLayout layout;
  EXPECT_FALSE(read_dialog_template(as_template(words), layout));
  SetLastError(0);
  const DLGPROC proc = [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; };
  EXPECT_EQ(DialogBoxIndirectParamA(nullptr, as_template(words), nullptr, proc, 0), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
