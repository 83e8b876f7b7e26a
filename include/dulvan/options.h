// The command-line option scanner, in the manner of getopt, with three differences: "/"
// introduces options as "-" does, an unknown letter skips the rest of its argument, and the
// diagnostics go to standard output.
#pragma once

namespace dulvan {

// Process-wide state: one scan of one argument vector per process, from one thread. To scan
// again, set opt_index to 1 and opt_pos to 1.
extern int opt_index;  // index in the argument vector of the argument being scanned
extern int opt_report; // when nonzero, the scanner writes its diagnostics
extern int opt_pos;    // position of the next letter in that argument; 1 at a new argument
extern int opt_char;   // the letter examined by the last call, sign-extended from its byte
extern char* opt_arg;  // the argument of the last option that takes one; null after one without

// The next option letter of the vector, with opt_arg set for a letter followed by ":" in
// options; '?' for a letter not in options (or ":"), ':' for an option whose argument is
// missing, -1 when no options are left. Both diagnostics lower-case argv[0] in place.
int next_option(int argc, char** argv, const char* options);

// Lowers the ASCII letters of the program's invocation name in place, as DOS names a program
// in its messages: DULVAN.EXE's begin "dulvan.exe: ". next_option does it to argv[0].
void lower_program_name(char* name);

} // namespace dulvan
