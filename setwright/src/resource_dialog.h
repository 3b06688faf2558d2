// The resource dialog of a legacy board (dialog resource 102).
#pragma once
#include "win32/types.h"

// What the user chose for a board; the I/O length is set before the dialog
// opens, the rest by the last conflict check that passed or failed.
struct ResourceChoice {
  DWORD ioBase = 0;
  DWORD ioLength = 0;
  DWORD irq = 0;
  DWORD irq2 = 0;
  DWORD dma = 0;
};

// The process's resource choice, which persists from one dialog to the next.
ResourceChoice& TheResourceChoice();

// Shows the dialog: 1 when closed with OK, 2 when cancelled, -1 when it
// cannot be shown.
LONG_PTR ShowResourceDialog();
