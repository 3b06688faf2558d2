// The command line of setwright and its dispatch through a command table:
//
//   setwright [-r] [-m:\\<machine>] [-f] <command> [<arg>...]
#pragma once
#include "win32/types.h"

// Exit codes: the outcome of a command, which installer scripts test.
inline constexpr DWORD EXIT_RET_OK = 0;
inline constexpr DWORD EXIT_RET_REBOOT = 1;  // succeeded; a restart is needed
inline constexpr DWORD EXIT_RET_FAIL = 2;
inline constexpr DWORD EXIT_RET_USAGE = 3;   // the command line is not valid for the command
inline constexpr DWORD EXIT_RET_PARAM_TRUE = 0x10;   // a query's answer is yes
inline constexpr DWORD EXIT_RET_PARAM_FALSE = 0x11;  // a query's answer is no

// Bit 0 of a handler's flags: "-f" was given.
inline constexpr DWORD OPTION_FORCE = 0x1;

// Runs one command: the program's base name, the machine name of "-m:" (NULL
// when none was given), the option flags, and the arguments after the
// command word. Returns the exit code.
using CommandHandler = DWORD (*)(const char* baseName, const char* machine, DWORD flags, int argc, char** argv);

struct CommandEntry {
  const char* name;  // the command word, matched ignoring case; NULL ends the table
  CommandHandler handler;
  DWORD shortHelpId;  // the line in the general help; 0: not listed
  DWORD longHelpId;   // "help <command>"; 0: the general help instead
};

// The program's commands, in the order of the general help.
extern const CommandEntry CommandTable[];

// The first entry whose name equals `word`, ignoring case; NULL when none.
const CommandEntry* FindCommand(const CommandEntry* table, const char* word);

// The program's entry: traces its arguments, scans the options, runs the
// command of `table` that the command word names and turns its result into
// the exit code, printing the usage and failure messages on standard error.
DWORD Dispatch(const CommandEntry* table, int argc, char** argv);

// The general help, or the help of the command `topic` names, on standard
// output; `topic` may be NULL.
DWORD ShowHelp(const CommandEntry* table, const char* baseName, const char* topic);
