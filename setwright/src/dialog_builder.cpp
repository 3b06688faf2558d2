/*
 * Lays out a dialog template as a growing run of 16-bit words: the constructor writes the header
 * and font, then each AddControl appends one item and raises the count in the header. Items appear
 * in call order. Growth can move the words, so Template should be fetched after the last control.
 */
#include "dialog_builder.h"

#include <cstddef>
#include <cstring>

namespace {

constexpr DWORD DIALOG_STYLE = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
constexpr WORD NONE = 0;
constexpr WORD ORDINAL = 0xFFFF;
constexpr std::size_t CONTROL_ALIGNMENT_WORDS = 2;
// Where the control count sits in the template.
constexpr std::size_t COUNT_WORD = offsetof(DLGTEMPLATE, cdit) / sizeof(WORD);

}  // namespace

DialogTemplateBuilder::DialogTemplateBuilder(const char* title, const char* font, WORD pointSize, short cx, short cy) {
  Append(DLGTEMPLATE{DIALOG_STYLE, 0, 0, 0, 0, cx, cy});
  words_.push_back(NONE);  // menu
  words_.push_back(NONE);  // the dialog class
  AppendText(title);
  words_.push_back(pointSize);
  AppendText(font);
}

void DialogTemplateBuilder::AddControl(WORD id, WORD classAtom, const char* text, DWORD style, short x, short y,
                                       short cx, short cy) {
  // Rounds up to an even word count: 13 words become 14, the added one zero, and 14 stay 14.
  words_.resize((words_.size() + CONTROL_ALIGNMENT_WORDS - 1) / CONTROL_ALIGNMENT_WORDS * CONTROL_ALIGNMENT_WORDS);
  Append(DLGITEMTEMPLATE{WS_CHILD | style, 0, x, y, cx, cy, id});
  words_.push_back(ORDINAL);
  words_.push_back(classAtom);
  AppendText(text);
  words_.push_back(NONE);  // no creation data
  // Addressed by index, since the appends above may have moved the storage.
  ++words_[COUNT_WORD];
}

template <class Record>
void DialogTemplateBuilder::Append(const Record& record) {
  static_assert(sizeof record % sizeof(WORD) == 0);
  const std::size_t at = words_.size();
  words_.resize(at + sizeof record / sizeof(WORD));
  std::memcpy(words_.data() + at, &record, sizeof record);
}

void DialogTemplateBuilder::AppendText(const char* text) {
  for (const char* c = text; *c != '\0'; ++c) words_.push_back(static_cast<unsigned char>(*c));
  words_.push_back(0);
}
