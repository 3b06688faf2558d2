#include "dispatcher.h"
#include "setwright_messages.h"

namespace {

DWORD CommandHelp(const char* baseName, const char* /*machine*/, DWORD /*flags*/, int argc, char** argv) {
  return ShowHelp(CommandTable, baseName, argc > 0 ? argv[0] : nullptr);
}

}  // namespace

const CommandEntry CommandTable[] = {
    {"help", CommandHelp, MSG_HELP_SHORT, 0},
    {"?", CommandHelp, 0, 0},
    {nullptr, nullptr, 0, 0},
};
