/*
 * Lets the user pick the I/O range, IRQs and DMA of an ISA board in a modal dialog built in
 * memory. FillLists offers the choices when the dialog opens, with OK disabled. CheckConflicts
 * copies the selections into the process-wide ResourceChoice, tests them and enables OK when none
 * conflicts. OK and Cancel just close the dialog, so the caller reads the result from
 * TheResourceChoice. Its ioLength must be set before the dialog is shown.
 */
#include "resource_dialog.h"

#include <cstdio>
#include <iterator>

#include "dialog_builder.h"
#include "setwright/legacy.h"
#include "win32/dialog.h"

namespace {

constexpr int IDC_IO_RANGE = 1000;
constexpr int IDC_IRQ = 1002;
constexpr int IDC_DMA = 1003;
constexpr int IDC_IRQ2 = 1004;
constexpr int IDC_TEST = 1020;
constexpr int IDC_CHECK_CONFLICT = 3;
constexpr DWORD FIRST_IO_BASE = 0x200;
constexpr DWORD IO_BASE_LIMIT = 0x3FF;
constexpr DWORD PREFERRED_IO_BASE = 0x300;
// In this table and the next, 0 stands for no resource. It comes first because FillChoices selects
// item 0.
constexpr DWORD IRQS[] = {0, 2, 3, 4, 5, 6, 7};
constexpr DWORD DMAS[] = {0, 1, 3};

// The drop-down list style allows no typing, so a selection is one of the items added here.
// Without a sort style the items keep the order in which they are added.
constexpr DWORD LIST = WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST;
constexpr DWORD LABEL = WS_VISIBLE | SS_LEFT;

// Dialog resource 102.
DialogTemplateBuilder IsaDialog() {
  DialogTemplateBuilder dialog("ISA Device Configure", "MS Shell Dlg", 8, 175, 105);
  dialog.AddControl(LABEL_ID, STATIC_CLASS, "I/O Range", LABEL, 7, 7, 62, 8);
  dialog.AddControl(IDC_IO_RANGE, COMBOBOX_CLASS, "", LIST, 7, 18, 65, 151);
  dialog.AddControl(LABEL_ID, STATIC_CLASS, "IRQ", LABEL, 94, 7, 14, 8);
  dialog.AddControl(IDC_IRQ, COMBOBOX_CLASS, "", LIST, 94, 18, 65, 91);
  dialog.AddControl(LABEL_ID, STATIC_CLASS, "DMA", LABEL, 7, 36, 16, 8);
  dialog.AddControl(IDC_DMA, COMBOBOX_CLASS, "", LIST, 7, 45, 65, 63);
  dialog.AddControl(LABEL_ID, STATIC_CLASS, "Second IRQ", LABEL, 94, 36, 39, 8);
  dialog.AddControl(IDC_IRQ2, COMBOBOX_CLASS, "", LIST, 92, 45, 67, 85);
  // Without WS_VISIBLE this button stays hidden, and IsaDialogProc has no case for it.
  dialog.AddControl(IDC_TEST, BUTTON_CLASS, "TEST", WS_TABSTOP, 7, 59, 39, 14);
  dialog.AddControl(IDC_CHECK_CONFLICT, BUTTON_CLASS, "Check Conflict", WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 7,
                    74, 50, 16);
  dialog.AddControl(IDOK, BUTTON_CLASS, "OK", WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 62, 74, 50, 16);
  dialog.AddControl(IDCANCEL, BUTTON_CLASS, "Cancel", WS_VISIBLE | WS_TABSTOP, 117, 74, 50, 16);
  return dialog;
}

// The number is stored as the item's data, so ReadSelection gets it back without parsing the text.
// The index comes from the list itself, as the data can only be set on an item that exists.
void AddItem(HWND dialog, int list, const char* text, DWORD number) {
  const LRESULT index = SendDlgItemMessageA(dialog, list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
  SendDlgItemMessageA(dialog, list, CB_SETITEMDATA, static_cast<WPARAM>(index), static_cast<LPARAM>(number));
}

void FillChoices(HWND dialog, int list, const DWORD* numbers, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(numbers[i]));
    // Zero is shown as "Disable" but keeps 0 as its data, which CheckConflicts skips.
    AddItem(dialog, list, numbers[i] == 0 ? "Disable" : text, numbers[i]);
  }
  SendDlgItemMessageA(dialog, list, CB_SETCURSEL, 0, 0);
}

void FillLists(HWND dialog) {
  // The length is the step of the loop below, so it must not be 0 or the loop would never end.
  const DWORD length = TheResourceChoice().ioLength;
  WPARAM selected = 0;
  WPARAM index = 0;
  // With a length of 0x10 the items run from "0x200~0x20f" to "0x3f0~0x3ff", 32 in all, and base
  // 0x300 is item 16. If no step lands on 0x300, item 0 is selected.
  for (DWORD base = FIRST_IO_BASE; base < IO_BASE_LIMIT; base += length, ++index) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%x~0x%x", static_cast<unsigned>(base), static_cast<unsigned>(base + length - 1));
    AddItem(dialog, IDC_IO_RANGE, text, base);
    if (base == PREFERRED_IO_BASE) selected = index;
  }
  SendDlgItemMessageA(dialog, IDC_IO_RANGE, CB_SETCURSEL, selected, 0);
  FillChoices(dialog, IDC_IRQ, IRQS, std::size(IRQS));
  FillChoices(dialog, IDC_IRQ2, IRQS, std::size(IRQS));
  FillChoices(dialog, IDC_DMA, DMAS, std::size(DMAS));
  // OK stays disabled until a conflict check passes.
  EnableWindow(GetDlgItem(dialog, IDOK), FALSE);
}

// A list without a selection leaves the number as it was.
void ReadSelection(HWND dialog, int list, DWORD& number) {
  const LRESULT selected = SendDlgItemMessageA(dialog, list, CB_GETCURSEL, 0, 0);
  if (selected != CB_ERR)
    number = static_cast<DWORD>(SendDlgItemMessageA(dialog, list, CB_GETITEMDATA, static_cast<WPARAM>(selected), 0));
}

// Checks the chosen resources in order; the first conflict is shown and keeps
// OK disabled, and only a passing check enables it.
void CheckConflicts(HWND dialog) {
  // This is a reference, so the selections are stored even when the check fails or the user
  // cancels afterwards.
  ResourceChoice& choice = TheResourceChoice();
  ReadSelection(dialog, IDC_IO_RANGE, choice.ioBase);
  ReadSelection(dialog, IDC_IRQ, choice.irq);
  ReadSelection(dialog, IDC_IRQ2, choice.irq2);
  ReadSelection(dialog, IDC_DMA, choice.dma);
  const struct {
    DWORD number;
    // One signature for all checks lets a single loop run them; the IRQ and DMA entries ignore the
    // length.
    DWORD (*check)(DWORD, DWORD);
    const char* message;
  } checks[] = {
      {choice.ioBase, [](DWORD base, DWORD length) { return IsaResCheckBaseAddrConflict(base, length); },
       "IO resource conflict"},
      {choice.irq, [](DWORD irq, DWORD) { return IsaResCheckIrqConflict(irq); }, "IRQ resource conflict"},
      {choice.irq2, [](DWORD irq, DWORD) { return IsaResCheckIrqConflict(irq); }, "The second IRQ resource conflict"},
      {choice.dma, [](DWORD dma, DWORD) { return IsaResCheckDmaConflict(dma); }, "DMA resource conflict"},
  };
  for (const auto& c : checks) {
    // A number of 0 asks for no resource, so there is nothing to check.
    if (c.number == 0 || c.check(c.number, choice.ioLength) == 0) continue;
    EnableWindow(GetDlgItem(dialog, IDOK), FALSE);
    MessageBoxA(dialog, c.message, "Error", MB_OK);
    return;
  }
  EnableWindow(GetDlgItem(dialog, IDOK), TRUE);
}

INT_PTR IsaDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_INITDIALOG) {
    FillLists(dialog);
    // TRUE lets the system give the focus to the first control that can take it.
    return TRUE;
  }
  if (message != WM_COMMAND) return FALSE;
  switch (LOWORD(wParam)) {
    case IDC_CHECK_CONFLICT:
      CheckConflicts(dialog);
      return TRUE;
    case IDOK:
    case IDCANCEL:
      // The button's id becomes the result of ShowResourceDialog: 1 for OK, 2 for Cancel. Esc
      // arrives as IDCANCEL too.
      EndDialog(dialog, LOWORD(wParam));
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

ResourceChoice& TheResourceChoice() {
  // Built on first use and kept until the process ends, so the last choices are still there when
  // the dialog opens again.
  static ResourceChoice choice;
  return choice;
}

LONG_PTR ShowResourceDialog() {
  // The template must outlive the call below, which returns only when the dialog has closed.
  const DialogTemplateBuilder dialog = IsaDialog();
  return DialogBoxIndirectParamA(nullptr, dialog.Template(), nullptr, IsaDialogProc, 0);
}
