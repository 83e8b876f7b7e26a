// Other programs run as children, and the environment they inherit.
#pragma once

#include <cstddef>

#include <dulvan/file.h>
#include <dulvan/folder.h>

namespace dulvan {

// Runs a program with arguments, a vector ended by null whose first element is the program: a
// path, or a bare name looked up on PATH (on Windows the running program's own folder comes
// first). It inherits the environment and standard input, and takes every signal as it would
// by default; its standard output and error go to out and err from their present positions
// (null: this process's own). Waits for it to end: its exit status (0 to 255 elsewhere, the
// exit code on Windows), 128 plus the number of the signal that ended it, or -1 when it could
// not be started (under a user-mode emulator such as qemu's, 127 instead, as from a shell).
int run_program(const char* const* arguments, File* out, File* err);

// Runs a program as run_program does, but apart from this process, for a child that another
// user may reach (one started after this process took that user's identity, which the user
// may then trace): its standard input is the null device, out and err (both required) are
// its only other descriptors, and on POSIX hosts it starts in a new session, with no
// controlling terminal. What this process holds, its caller's terminal included, never passes
// into it. An interruption of this process while it waits (SIGINT, SIGTERM, SIGHUP, SIGQUIT)
// is passed on to the child, which no longer hears the terminal's, and once it has ended this
// process ends as the signal would. On Windows, where no other user's identity is taken, the
// child gets the null device as standard input and is otherwise started as run_program starts
// it. Its status as run_program gives it; -1 also when out or err is null.
int run_program_apart(const char* const* arguments, File* out, File* err);

// How a child run by run_program_watched is started and watched.
struct WatchedChild {
    // The variables of this process's environment that the child gets, and no others: names,
    // or prefixes ended by '*' such as "LC_*", in a list ended by null (null: none at all).
    const char* const* environment = nullptr;
    // Its working folder, one held open; null: the root of the host's filesystem.
    Folder* folder = nullptr;
    // Milliseconds it may run, 0 for no limit. Past them it is asked to stop (SIGTERM, with
    // SIGCONT for one that was stopped), and made to after grace_ms more (SIGKILL); on Windows
    // it is ended at once.
    unsigned long time_limit_ms = 0;
    unsigned long grace_ms = 10000;
    // Called on the caller's thread with each piece of the child's standard output (stream 1)
    // and error (2) as it comes, a few KiB at most at a time; the pieces of one stream come
    // in order. Null: both are thrown away.
    void (*output)(void* context, int stream, const char* bytes, std::size_t size) = nullptr;
    void* context = nullptr;
};

struct WatchedEnd {
    int status = -1;          // as run_program gives it
    bool out_of_time = false; // ended for its time limit
};

// Runs a program apart, as run_program_apart does (the null device as standard input, no
// descriptor of this process's, a session of its own, interruptions passed on), but with the
// environment, folder and time limit of child, and its standard output and error through
// pipes that this process reads as it runs and hands to child.output: no file of the child's
// is read back, and nothing the child writes is kept here but what child.output keeps. The
// pipes are read until the child has ended, and what is in them then; a descendant that keeps
// them open keeps nothing waiting. Its end; status -1 when it could not be started.
WatchedEnd run_program_watched(const char* const* arguments, const WatchedChild& child);

// Makes this process, and every program it starts from now on, a plain program of the user
// it runs as: no file it creates is wider in its permissions than widest_mode (0644), added to
// the umask it has, and it leaves no core dump, nor may raise that limit again. 0, or -1;
// nothing on Windows, where files take their folder's permissions.
int limit_process(unsigned widest_mode);

// Closes every descriptor of this process from 3 up: what its caller left open (a root
// shell's file on descriptor 7) then passes to nothing this process starts, and to no user
// whose identity it takes. For a program to call first, before it opens anything; nothing on
// Windows, where a process inherits only the handles given to it.
void close_inherited_descriptors();

// The path of the program name (with ".exe" added on Windows) in the running program's own
// folder into dest; 0, or -1 (dest emptied) when no such program is there or it would not fit
// in size. Resolve it before the process takes another identity, which may hide its own path.
int program_beside_self(const char* name, char* dest, std::size_t size);

// Sets an environment variable of this process, seen by its later reads (PROBOARD,
// DOS_DRIVE_<LETTER>) and by the programs it runs; 0, or -1.
int set_environment(const char* name, const char* value);

} // namespace dulvan
