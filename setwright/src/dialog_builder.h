// A dialog template built in memory, in the system's binary layout, for
// DialogBoxIndirectParamA: the dialog and its font, then each control on a
// 4-byte boundary with its class atom and text (ASCII, stored as UTF-16).
#pragma once
#include <vector>

#include "win32/dialog.h"

// The system's predefined control classes, by atom.
inline constexpr WORD BUTTON_CLASS = 0x0080;
inline constexpr WORD STATIC_CLASS = 0x0082;
inline constexpr WORD COMBOBOX_CLASS = 0x0085;
// The id of a label nobody addresses.
inline constexpr WORD LABEL_ID = 0xFFFF;

class DialogTemplateBuilder {
 public:
  // A modal dialog with a caption and a close box, in the given font.
  DialogTemplateBuilder(const char* title, const char* font, WORD pointSize, short cx, short cy);

  // A visible-or-not child control; the style adds WS_CHILD.
  void AddControl(WORD id, WORD classAtom, const char* text, DWORD style, short x, short y, short cx, short cy);

  const DLGTEMPLATE* Template() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

 private:
  template <class Record>
  void Append(const Record& record);
  void AppendText(const char* text);

  // Words, so the template starts on a boundary the system can read it from.
  std::vector<WORD> words_;
};
