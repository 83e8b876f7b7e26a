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
// channels that this process reads as it runs and hands to child.output: no file of the
// child's is read back, and nothing the child writes is kept here but what child.output keeps.
// On POSIX hosts they are socket pairs, which the child's user cannot open again through
// /proc (as it could a pipe) to write into; on Windows, pipes. They are read in rounds of a
// bounded size, so that a writer that never pauses keeps neither the child's end nor its time
// limit waiting; until the child has ended, and then what they hold, up to a few MiB: a
// descendant that keeps them open keeps nothing waiting. Its end; status -1 when it could not
// be started.
WatchedEnd run_program_watched(const char* const* arguments, const WatchedChild& child);

// How a monitored run ended, for the monitor (worker false) or the worker (worker true).
struct MonitorEnd {
    bool worker = false;      // this process is the worker: it goes on with the job
    int status = -1;          // the monitor's: the worker's, as run_program gives it
    bool out_of_time = false; // the monitor's: the worker was ended for the time limit
};

// For a job that root runs in another user's folder, as OpenSSH separates its privileges:
// this process splits in two. The worker returns at once (worker true) and does the job; it
// may take that user's identity, after which that user may signal it (stop it, say) and may
// reach every program it starts. This process stays with its identity as the monitor, reads
// and writes nothing, and waits for the worker. Past time_limit_ms (0: no limit) a worker that
// is stopped is killed at once (SIGKILL), as it can no longer end itself; one that runs is
// given grace_ms to end, then asked to stop (SIGTERM, with SIGCONT), and killed grace_ms after
// that, or as soon as it is found stopped. Whatever the worker started and left (a purge of
// that user's) is killed once the worker has gone, so that nothing of the job outlives it; a
// signal from root reaches them whatever their user did.
// Interruptions of the monitor are passed on to the worker, and once it has ended the monitor
// ends as the signal would. Returns in the monitor once the worker and all it left have ended,
// with the worker's status; status -1 when no worker could be started. Only where this process
// runs as root on a POSIX host; elsewhere (another user, who may stop the job anyway, or
// Windows) no monitor is needed: it returns at once as the worker.
MonitorEnd run_monitored(unsigned long time_limit_ms, unsigned long grace_ms);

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
