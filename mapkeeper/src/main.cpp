/*
 * Hands the command line to Dispatch, whose result is the exit code.
 */
#include "commands.h"

int main(int argc, char** argv) { return Dispatch(argc, argv); }
