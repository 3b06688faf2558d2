/*
 * Prints the long help of one command, or else a heading and the short help of the table's
 * commands up to the entry with a null name.
 */
#include <cstdio>

#include "dispatcher.h"
#include "messages.h"
#include "setwright_messages.h"

DWORD ShowHelp(const CommandEntry* table, const char* baseName, const char* topic) {
  const CommandEntry* entry = topic == nullptr ? nullptr : FindCommand(table, topic);
  if (entry != nullptr && entry->longHelpId != 0) {
    PrintMessage(stdout, entry->longHelpId, baseName, entry->name);
    return EXIT_RET_OK;
  }
  // A known command without long help also gets here and takes the MSG_HELP branch.
  if (topic != nullptr && entry == nullptr)
    PrintMessage(stdout, MSG_UNKNOWN_COMMAND);
  else
    PrintMessage(stdout, MSG_HELP, baseName, entry != nullptr ? entry->name : "");
  for (entry = table; entry->name != nullptr; ++entry) {
    if (entry->shortHelpId == 0) continue;
    PrintMessage(stdout, entry->shortHelpId, entry->name);
    std::fputs("\n", stdout);
  }
  return EXIT_RET_OK;
}
