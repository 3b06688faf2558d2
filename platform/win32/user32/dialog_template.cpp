/*
 * Turns a dialog template in memory into a DialogLayout by walking it once from front to back. The
 * format has no offsets to its parts, so a Cursor reads each variable-length field in turn, even
 * those whose value is dropped, to reach the next. read_dialog_template takes the header, the
 * names and the font, then calls read_control once per announced item.
 */
#include "dialog_template.h"

#include <cstdint>
#include <cstring>

namespace win32_internal {

namespace {

constexpr WORD ORDINAL = 0xFFFF;
constexpr WORD EXTENDED_SIGNATURE = 0xFFFF;

// The system's predefined control classes by atom.
const char* class_of_atom(WORD atom) {
  switch (atom) {
    case 0x0080: return "BUTTON";
    case 0x0081: return "EDIT";
    case 0x0082: return "STATIC";
    case 0x0083: return "LISTBOX";
    case 0x0084: return "SCROLLBAR";
    case 0x0085: return "COMBOBOX";
    default: return "";
  }
}

class Cursor {
 public:
  explicit Cursor(const DLGTEMPLATE* start) : start_(reinterpret_cast<const std::uint8_t*>(start)), at_(start_) {}

  // Copied with memcpy because a record may lie at an address not aligned for its type.
  template <class Record>
  Record record() {
    Record value;
    std::memcpy(&value, at_, sizeof value);
    at_ += sizeof value;
    return value;
  }
  WORD word() { return record<WORD>(); }
  std::u16string string() {
    std::u16string text;
    for (WORD c; (c = word()) != 0;) text += static_cast<char16_t>(c);
    return text;
  }
  // A menu, class or text: a name, or ORDINAL and a number (`ordinal`).
  std::u16string name_or_ordinal(WORD& ordinal) {
    WORD first;
    std::memcpy(&first, at_, sizeof first);
    ordinal = 0;
    if (first != ORDINAL) return string();
    word();
    ordinal = word();
    return {};
  }
  void skip(std::size_t bytes) { at_ += bytes; }
  // Controls start on a 4-byte boundary from the template's start.
  void align() { at_ += (4 - (at_ - start_) % 4) % 4; }

 private:
  const std::uint8_t* start_;
  const std::uint8_t* at_;
};

std::string upper_ascii(const std::u16string& text) {
  std::string name;
  for (char16_t c : text) name += static_cast<char>(c >= u'a' && c <= u'z' ? c - u'a' + u'A' : c);
  return name;
}

// The fields must be read in this order. Creation data is skipped: a length word of 6 leaves 4
// more bytes to pass.
DialogControl read_control(Cursor& cursor) {
  cursor.align();
  const auto item = cursor.record<DLGITEMTEMPLATE>();
  DialogControl control{item.id, {}, {}, item.style, item.x, item.y, item.cx, item.cy};
  WORD atom = 0;
  const std::u16string class_name = cursor.name_or_ordinal(atom);
  control.windowClass = atom != 0 ? class_of_atom(atom) : upper_ascii(class_name);
  WORD ordinal = 0;
  control.text = cursor.name_or_ordinal(ordinal);
  // The length word of the creation data counts itself.
  if (const WORD data = cursor.word(); data > sizeof(WORD)) cursor.skip(data - sizeof(WORD));
  return control;
}

}  // namespace

bool read_dialog_template(const DLGTEMPLATE* dialog, DialogLayout& layout) {
  Cursor cursor(dialog);
  const auto header = cursor.record<DLGTEMPLATE>();
  // An extended template begins with the words 1 and 0xFFFF, which read as a style of 0xFFFF0001.
  // The layout is left untouched then.
  if (HIWORD(header.style) == EXTENDED_SIGNATURE && LOWORD(header.style) == 1) return false;
  layout = DialogLayout{header.style, {}, {}, 0, header.cx, header.cy, {}};
  WORD ordinal = 0;
  cursor.name_or_ordinal(ordinal);  // menu
  cursor.name_or_ordinal(ordinal);  // class
  layout.title = cursor.string();
  // The point size and font name are present only with this style bit; reading them without it
  // would eat into the first control.
  if (header.style & DS_SETFONT) {
    layout.pointSize = cursor.word();
    layout.font = cursor.string();
  }
  for (WORD i = 0; i < header.cdit; ++i) layout.controls.push_back(read_control(cursor));
  return true;
}

}  // namespace win32_internal
