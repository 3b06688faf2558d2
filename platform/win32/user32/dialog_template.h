// A dialog template in the system's binary layout (win32/dialog.h), read into
// what the dialog code draws.
#pragma once
#include <string>
#include <vector>

#include "win32/dialog.h"

namespace win32_internal {

struct DialogControl {
  WORD id;
  std::string windowClass;  // upper case: "BUTTON", "COMBOBOX", "STATIC", ...
  std::u16string text;
  DWORD style;
  short x, y, cx, cy;
};

struct DialogLayout {
  DWORD style;
  std::u16string title;
  std::u16string font;  // empty without DS_SETFONT
  WORD pointSize = 0;
  short cx, cy;
  std::vector<DialogControl> controls;
};

// False for an extended template (DLGTEMPLATEEX), which is not read. The
// template is the caller's, trusted as the system trusts it: the records and
// strings it announces must be there.
bool read_dialog_template(const DLGTEMPLATE* dialog, DialogLayout& layout);

}  // namespace win32_internal
