// The command-line driver: banner, option scan, informational texts, exit status, and the one
// reporter of errors that end the program.
#pragma once

#include "host.h"

// Writes the lower-cased invocation name, ": " and the formatted message to standard error
// and ends the process with status 1.
[[noreturn]] void fatal(const char* format, ...) HOST_PRINTF_LIKE(1, 2);

// The invocation name, lower-cased, as fatal shows it ("dulvan" when there was none).
const char* program_name();

// Runs cleanup first when fatal ends the program, until it is called again with null: the
// purge's way to leave no work file behind when memory runs out somewhere deep.
void set_fatal_cleanup(void (*cleanup)());

// Runs the program on its arguments; the result is the exit status.
int run_driver(int argc, char** argv);
