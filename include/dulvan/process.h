// Other programs run as children, and the environment they inherit.
#pragma once

#include <cstddef>

#include <dulvan/file.h>

namespace dulvan {

// Runs a program with arguments, a vector ended by null whose first element is the program: a
// path, or a bare name looked up on PATH (on Windows the running program's own folder comes
// first). It inherits the environment and standard input, and takes every signal as it would
// by default; its standard output and error go to out and err from their present positions
// (null: this process's own). Waits for it to end: its exit status (0 to 255 elsewhere, the
// exit code on Windows), 128 plus the number of the signal that ended it, or -1 when it could
// not be started (under a user-mode emulator such as qemu's, 127 instead, as from a shell).
int run_program(const char* const* arguments, File* out, File* err);

// The path of the program name (with ".exe" added on Windows) in the running program's own
// folder into dest; 0, or -1 (dest emptied) when no such program is there or it would not fit
// in size. Resolve it before the process takes another identity, which may hide its own path.
int program_beside_self(const char* name, char* dest, std::size_t size);

// Sets an environment variable of this process, seen by its later reads (PROBOARD,
// DOS_DRIVE_<LETTER>) and by the programs it runs; 0, or -1.
int set_environment(const char* name, const char* value);

} // namespace dulvan
