// The claim of a work file, and leases that hold other programs' writers off a file.
#pragma once

#include <cstdint>

#include <dulvan/file.h>
#include <dulvan/folder.h>
#include <dulvan/rewrite.h>

namespace dulvan {

enum class WorkClaim {
    claimed,  // the stream is open for writing and no other process holds the file
    busy,     // another process holds it: a run that is still going
    not_file, // what has the name is no regular file (a folder, a FIFO, a link)
    failed,   // it cannot be created
};

// Creates the work file name in the folder afresh, exclusively and without following a link,
// and holds it against every other claim until the stream is closed (an advisory lock on POSIX
// hosts; on Windows a lock on a byte far past its end, the file itself shared for everything,
// so that no node is refused once it is the log). A file that a dead run left there is never
// opened for writing: its name is removed, under the lock, and a new file made in its place,
// so that a stale name linked to some other file cannot make the run write into that file.
// After failed, errno holds the system's reason on POSIX hosts.
WorkClaim host_claim_work_file(Folder& folder, const char* name, File* stream);

enum class HostLease {
    held,      // no other process has the file open, and one that opens it now waits
    busy,      // another process has it open
    unguarded, // no lease can be had and no other holder is seen: nothing waits on it
};

// Takes a lease on the open file (POSIX: fcntl F_SETLEASE) against writers: on a stream open
// only for reading, a read lease, granted while no other process has the file open for
// writing, which makes a later open for writing wait until it is dropped and lets readers
// be; on a stream open for writing, a write lease, granted while no other process has the file
// open at all, which makes every later open wait. Where the host grants none (a filesystem
// without leases, Windows), looks for another process holding the file open for writing
// instead (in /proc on Linux, of this user only unless root; on Windows in the system's list
// of the file's users, or, where there is none, by an open without write sharing of a name
// only this run opens): busy when one does.
// name: whether other programs open the file by that name (the log's own), or only this run
// does (its backup's, its work file's), so that on Windows a check there may refuse an open
// for a moment.
enum class LeaseName { shared, ours };
HostLease host_take_lease(File& stream, const char* dos_path, LeaseName name = LeaseName::shared);

// Whether another process that opens the file for writing now waits on the lease held on it,
// or the lease is gone.
bool host_lease_broken(File& stream);

// Whether the lease still keeps writers out: unbroken, or broken but not yet given up, so that
// the openers that broke it are waiting still. The system gives up a broken lease by force
// after its break time (45 s by default on Linux): a process stalled past that (stopped, or
// writing to a terminal nobody reads) has lost it, and the openers have gone on.
bool host_lease_in_force(File& stream);

// A process other than this one that has the open file open, a writer first; false when none
// is seen (Windows, or another user's process to one who is not root).
bool host_find_holder(File& stream, RewriteHolder* holder);

// The same for the file name of the folder, which could not be opened for the lease another
// program holds on it: found by that lease, as the system lists it to every user (Linux's
// /proc/locks), where its descriptors are not to be seen; false when none is seen.
bool host_find_holder_in(Folder& folder, const char* name, RewriteHolder* holder);

// Windows has no leases: there the new file is held without sharing its writing from just
// before the rename until the old file's last records are in it, so that no node writes there
// first, and then shared again. The stream of the file name of the folder is opened again so,
// at the same place; later_name is its name once it is renamed, by which host_share_again
// opens it again after the rename. 0 when it is held so; 1 when another program has it open
// for writing, and -1 when it cannot be opened so, the stream then shared as before where it
// can be. Nothing on POSIX hosts, whose leases hold the writers off: 0.
int host_hold_alone(File& stream, Folder& folder, const char* name, const char* later_name);
bool host_holds_alone(File& stream);
// Shares the stream held so again, opened by its name or, once renamed, by later_name.
void host_share_again(File& stream, bool renamed);

// Drops the lease, letting the waiting opens go on; nothing when none is held.
void host_drop_lease(File& stream);

// Sleeps for the given milliseconds: between tries at a lease, or at a file another program
// holds for a moment.
void host_sleep_ms(int milliseconds);

} // namespace dulvan
