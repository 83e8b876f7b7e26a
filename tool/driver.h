// The command-line driver: banner, option scan, informational texts, exit status, and the one
// reporter of errors that end the program.
#pragma once

#include "host.h"

// Writes the lower-cased invocation name, ": " and the formatted message to standard error
// and ends the process with status 1.
[[noreturn]] void fatal(const char* format, ...) HOST_PRINTF_LIKE(1, 2);

// Runs the program on its arguments; the result is the exit status.
int run_driver(int argc, char** argv);
