// The INF calls a program reads a package's INF with: open, count and walk a
// section's lines, read their fields, and where a source file lies.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "handles.h"
#include "inf.h"
#include "internal.h"
#include "win32/setupapi.h"

using namespace win32_internal;

namespace {

// What an HINF stands for. The pointers in sections lead into file, so file must stay as loaded
// while contexts refer to it, and entries are only ever appended, so a number given out keeps its
// meaning.
struct OpenInf : HandleObject {
  inf::InfFile file;
  std::vector<const inf::Section*> sections;  // those a context has named, by its Section number
};

std::shared_ptr<OpenInf> open_inf(HINF handle) {
  // The shared pointer keeps the INF alive for the rest of a call even if its handle is closed
  // meanwhile.
  auto found = find_handle_as<OpenInf>(handle);
  if (!found) SetLastError(ERROR_INVALID_HANDLE);
  return found;
}

// Compares by address and reuses a number already given: the first section named gets 0, the next
// 1, and the first again 0. Walking a section line by line therefore adds one entry, not one per
// line.
UINT section_number(OpenInf& inf, const inf::Section* section) {
  for (UINT i = 0; i < inf.sections.size(); ++i)
    if (inf.sections[i] == section) return i;
  inf.sections.push_back(section);
  return static_cast<UINT>(inf.sections.size() - 1);
}

// The line returned belongs to the INF, so the caller must hold on to inf for as long as it uses
// the line.
const inf::Line* line_of(PINFCONTEXT context, std::shared_ptr<OpenInf>& inf) {
  if (context == nullptr) return fail(ERROR_INVALID_PARAMETER, nullptr);
  inf = open_inf(context->Inf);
  // The context is the program's own memory, so its numbers are checked on each use. A closed
  // handle ends here as ERROR_INVALID_PARAMETER, replacing the error open_inf set.
  if (!inf || context->Section >= inf->sections.size()) return fail(ERROR_INVALID_PARAMETER, nullptr);
  const inf::Section* section = inf->sections[context->Section];
  if (context->Line >= section->lines.size()) return fail(ERROR_LINE_NOT_FOUND, nullptr);
  return &section->lines[context->Line];
}

// The size needed, terminator included, is reported even on failure. For "abc" that is 4: a null
// buffer of size 0 succeeds as a size query, and a buffer of 3 fails with nothing copied.
BOOL put_text(const std::string& text, PSTR buffer, DWORD size, PDWORD required) {
  if (required != nullptr) *required = static_cast<DWORD>(text.size() + 1);
  if (buffer == nullptr) return size == 0 ? TRUE : fail(ERROR_INVALID_PARAMETER, FALSE);
  if (size < text.size() + 1) return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return TRUE;
}

}  // namespace

HINF SetupOpenInfFileA(PCSTR FileName, PCSTR InfClass, DWORD InfStyle, PUINT ErrorLine) {
  if (ErrorLine != nullptr) *ErrorLine = 0;
  // Failure is INVALID_HANDLE_VALUE, not null. Other style bits may be set as long as
  // INF_STYLE_WIN4 is among them.
  if (FileName == nullptr || (InfStyle & INF_STYLE_WIN4) == 0) return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  auto inf = std::make_shared<OpenInf>();
  std::string why;
  if (const DWORD e = inf->file.load(FileName, why); e != ERROR_SUCCESS) return fail(e, INVALID_HANDLE_VALUE);
  // A null InfClass accepts an INF of any class.
  if (InfClass != nullptr && !equal_nocase(inf->file.value("Version", "Class"), InfClass))
    return fail(ERROR_CLASS_MISMATCH, INVALID_HANDLE_VALUE);
  // The handle is made last, so a failure above leaves none to close; the INF is freed with its
  // shared pointer.
  return insert_handle(std::move(inf));
}

void SetupCloseInfFile(HINF InfHandle) { remove_handle_as<OpenInf>(InfHandle); }

// A section that exists but has no lines gives 0, while -1 means an error.
LONG SetupGetLineCountA(HINF InfHandle, PCSTR Section) {
  const auto inf = open_inf(InfHandle);
  if (!inf || Section == nullptr) return -1;
  const inf::Section* section = inf->file.section(Section);
  return section == nullptr ? fail(ERROR_SECTION_NOT_FOUND, LONG{-1}) : static_cast<LONG>(section->lines.size());
}

BOOL SetupGetLineByIndexA(HINF InfHandle, PCSTR Section, DWORD Index, PINFCONTEXT Context) {
  const auto inf = open_inf(InfHandle);
  if (!inf) return FALSE;
  if (Section == nullptr || Context == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
  const inf::Section* section = inf->file.section(Section);
  if (section == nullptr) return fail(ERROR_SECTION_NOT_FOUND, FALSE);
  // Index counts from 0. It is checked before section_number runs, so a failed call registers no
  // section.
  if (Index >= section->lines.size()) return fail(ERROR_LINE_NOT_FOUND, FALSE);
  *Context = {InfHandle, InfHandle, section_number(*inf, section), static_cast<UINT>(Index)};
  return TRUE;
}

BOOL SetupGetStringFieldA(PINFCONTEXT Context, DWORD FieldIndex, PSTR ReturnBuffer, DWORD ReturnBufferSize,
                          PDWORD RequiredSize) {
  std::shared_ptr<OpenInf> inf;
  const inf::Line* line = line_of(Context, inf);
  if (line == nullptr) return FALSE;
  // Field 0 is the key; a line without one starts with field 1.
  if (FieldIndex == 0) return put_text(line->key, ReturnBuffer, ReturnBufferSize, RequiredSize);
  // Fields count from 1: for "a = x, y" field 1 is x, field 2 is y and field 3 fails here.
  if (FieldIndex > line->fields.size()) return fail(ERROR_INVALID_PARAMETER, FALSE);
  return put_text(line->fields[FieldIndex - 1], ReturnBuffer, ReturnBufferSize, RequiredSize);
}

BOOL SetupGetSourceFileLocationA(HINF InfHandle, PINFCONTEXT InfContext, PCSTR FileName, PUINT SourceId,
                                 PSTR ReturnBuffer, DWORD ReturnBufferSize, PDWORD RequiredSize) {
  const auto inf = open_inf(InfHandle);
  if (!inf) return FALSE;
  std::string name = FileName != nullptr ? FileName : "";
  // A context overrides FileName: the key of its line is the file's name. The lookups below still
  // use InfHandle's INF, whichever INF the context belongs to.
  if (InfContext != nullptr) {
    std::shared_ptr<OpenInf> owner;
    const inf::Line* line = line_of(InfContext, owner);
    if (line == nullptr) return FALSE;
    name = line->key;
  }
  if (name.empty()) return fail(ERROR_INVALID_PARAMETER, FALSE);
  const std::string source = inf->file.source_of(name);
  if (source.empty()) return fail(ERROR_LINE_NOT_FOUND, FALSE);
  if (SourceId != nullptr) {
    // The amd64 section is asked first and the plain one only when it has no entry. The first
    // value is the disk number, and a file in neither section gets 0.
    std::vector<std::string> entry = inf->file.values("SourceDisksFiles.amd64", name);
    if (entry.empty()) entry = inf->file.values("SourceDisksFiles", name);
    *SourceId = entry.empty() ? 0 : static_cast<UINT>(std::strtoul(entry[0].c_str(), nullptr, 10));
  }
  // The folder relative to the package, without the file's own name.
  const std::size_t cut = source.rfind('\\');
  // "sub\x.sys" gives "sub", and a bare "x.sys" gives an empty string with a required size of 1.
  // SourceId is already set by now, even if the buffer proves too small.
  return put_text(cut == std::string::npos ? std::string() : source.substr(0, cut), ReturnBuffer, ReturnBufferSize,
                  RequiredSize);
}
