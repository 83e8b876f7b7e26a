// The one reporter of errors that end the program.
#pragma once

#include <dulvan/console.h>

// Keeps argv[0] (or null, when the vector had none) for the messages.
void set_invocation_name(char* name);

// Writes the lower-cased invocation name, ": " and the formatted message to standard error
// and ends the process with status 1.
[[noreturn]] void fatal(const char* format, ...) DULVAN_PRINTF_LIKE(1, 2);

// Ends the program for memory that could not be had: also the handler of a failed new, so
// that an allocation anywhere ends it with a message, never with an exception.
[[noreturn]] void fatal_out_of_memory();

// The invocation name, lower-cased, as fatal shows it ("dulvan" when there was none).
const char* program_name();

// Runs cleanup first when fatal ends the program, until it is called again with null: the
// purge's way to leave no work file behind when memory runs out somewhere deep.
void set_fatal_cleanup(void (*cleanup)());
