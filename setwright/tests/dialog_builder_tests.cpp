#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dialog_builder.h"

namespace {

// The words of a template as the system lays them out: the dialog, its font,
// then each control on a 4-byte boundary.
TEST(DialogTemplateBuilder, WritesTheSystemsLayout) {
  DialogTemplateBuilder dialog("Hi", "F", 8, 100, 50);
  dialog.AddControl(7, BUTTON_CLASS, "OK", WS_VISIBLE, 1, 2, 3, 4);
  dialog.AddControl(LABEL_ID, STATIC_CLASS, "", WS_VISIBLE, 5, 6, 7, 8);
  const std::vector<WORD> expected = {
      0x00C0, 0x80C8, 0, 0, 2, 0, 0, 100, 50,  // popup, caption, close box, modal frame, font; 2 controls
      0, 0, 'H', 'i', 0, 8, 'F', 0,            // no menu, the dialog class, title, point size, font
      0,                                       // to the 4-byte boundary
      0, 0x5000, 0, 0, 1, 2, 3, 4, 7,          // child, visible; id 7
      0xFFFF, 0x0080, 'O', 'K', 0, 0,          // the button class, text, no creation data
      0,                                       // to the 4-byte boundary
      0, 0x5000, 0, 0, 5, 6, 7, 8, 0xFFFF,     // the label nobody addresses
      0xFFFF, 0x0082, 0, 0,                    // the static class, no text, no creation data
  };
  std::vector<WORD> written(expected.size());
  std::memcpy(written.data(), dialog.Template(), written.size() * sizeof(WORD));
  EXPECT_EQ(written, expected);
}

}  // namespace
