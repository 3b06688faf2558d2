/*
 * Hands the command line to Dispatch with CommandTable and returns its result as the exit code.
 */
#include "dispatcher.h"

int main(int argc, char** argv) { return static_cast<int>(Dispatch(CommandTable, argc, argv)); }
