// The host layer: the only code that talks to the operating system. It gives the BBS's DOS
// file semantics on a modern host: "\" or "/" separators, drive letters mapped to folders by
// DOS_DRIVE_<LETTER>, names matched without regard to ASCII case, and a rename that never
// replaces an existing file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <dulvan/console.h>
#include <dulvan/dos_file.h>
#include <dulvan/file.h>
#include <dulvan/thread.h>

namespace dulvan {

enum class HostWay {
    opened,
    missing,     // a folder on the way is missing, or its drive is not mapped
    not_folder,  // an entry on the way is no folder
    two_owners,  // as root: two users other than root own parts of the way
    no_identity, // as root: the identity of the way's owner cannot be taken
    failed,      // a folder cannot be opened, or links lead round in a loop
};

// The users other than root that own a folder or link on a way, in the order met.
struct HostOwners {
    std::uint32_t users[2];
    int count;
};

// Opens the folder at the DOS path (an empty one is the working directory), walking its host
// path from the root one component at a time, each opened without following a link: a link
// is read and its target walked in its place, so the walk knows every folder and link on the
// way. Names are matched ignoring case as dos_open matches them. Run as root, at the first
// folder or link of another user on the way, the process takes that user's identity for good
// (supplementary groups, group and user, each checked) before it opens anything of theirs, so
// that the kernel keeps it out of every file that user could not touch; a way with parts of
// two such users is refused, and so is one whose user has no entry in the user database. The
// users met are in owners either way.
HostWay host_open_folder(const char* dos_folder, Folder* folder, HostOwners* owners);

// The DOS path the folder was opened by.
const char* host_folder_path(const Folder& folder);

// Whether the process took another user's identity in host_open_folder, and whose.
bool host_identity_taken(std::uint32_t* user);

// The login name of a user, or its number where it has none, in dest.
void host_user_name(std::uint32_t user, char* dest, std::size_t size);

enum class HostOpen {
    opened,
    missing,     // no entry of that name
    link,        // a symbolic link, never followed
    not_regular, // a folder, FIFO, device or socket, refused without waiting on it
    leased,      // another program holds a lease on it and has been asked to let go
    denied,      // the permissions refuse it, or another error
};

// Opens the file of the folder named name (matched ignoring case) for reading, never
// following a link and never waiting: on a lease another program holds (a Samba client's
// oplock) the open is refused at once, and asked again it succeeds once that program let go.
// Null, with why set, when it cannot be opened.
File host_open_in(Folder& folder, const char* name, HostOpen* why);

// Whether a file or folder answers to the DOS path.
bool host_exists(const char* dos_path);

enum class HostEntry {
    missing, // nothing answers to the path, or only a link to nothing
    regular, // a regular file, after following links
    other,   // a folder, FIFO, device or socket
    link,    // a symbolic link (host_entry_in only, which follows none)
    folder,  // a folder (host_entry_in only)
    fifo,    // a FIFO (host_entry_in only)
};
HostEntry host_entry_kind(const char* dos_path);

// What the entry of the folder named name (matched ignoring case) is, following no link.
HostEntry host_entry_in(Folder& folder, const char* name);

// Whether the last component of the DOS path is a symbolic link (on Windows, any reparse
// point), whatever it points to.
bool host_is_symlink(const char* dos_path);

// The fallbacks dos_rename takes where the filesystem refuses a no-replace rename or hard
// links; exposed so that tests can run them on any filesystem. Same contract as dos_rename.
int host_rename_by_link(const char* from, const char* to);
int host_rename_by_placeholder(const char* from, const char* to);

// Deletes a file; 0, or -1 when it cannot be deleted.
int host_remove(const char* dos_path);

enum class WorkClaim {
    claimed,  // the stream is open for writing and no other process holds the file
    busy,     // another process holds it: a run that is still going
    not_file, // what has the name is no regular file (a folder, a FIFO, a link)
    failed,   // it cannot be created
};

// Creates the work file name in the folder afresh, exclusively and without following a link,
// and holds it against every other claim until the stream is closed (an advisory lock on POSIX
// hosts, a file opened without sharing on Windows). A file that a dead run left there is never
// opened for writing: its name is removed, under the lock, and a new file made in its place,
// so that a stale name linked to some other file cannot make the run write into that file.
WorkClaim host_claim_work_file(Folder& folder, const char* name, File* stream);

// Creates a new file name in the folder, never replacing or following anything there; null
// when an entry of that name (of any case) exists or the file cannot be created.
File host_create_new(Folder& folder, const char* name);

// Appends the bytes of source from offset from to its present end to dest, reading past any
// stream buffer; the bytes copied, or -1 on a read or write error.
long long host_copy_range(File& source, std::uint64_t from, File& dest);

// The name of an existing entry of the folder as the folder spells it (binlog.pb for
// BINLOG.PB on disk as binlog.pb), into dest; 0, or -1 when nothing answers to the name or it
// would not fit in size.
int host_disk_spelling(Folder& folder, const char* name, char* dest, std::size_t size);

// Whether both names of the folder name one existing file: two names of it, made by a hard
// link.
bool host_same_file(Folder& folder, const char* a, const char* b);

enum class HostLink {
    made,        // new_name is a second name of the file
    exists,      // an entry answering to new_name ignoring case is in the way
    unsupported, // the filesystem has no hard links (FAT, some network filesystems)
    failed,
};

// Gives the file existing of the folder a second name in it; never replaces an entry.
HostLink host_link(Folder& folder, const char* existing, const char* new_name);

enum class HostReplace {
    done,
    busy, // another program holds the target open and the host refuses (Windows)
    failed,
};

// Renames from to to in the folder in one atomic step, replacing the file at to: there is no
// moment at which nothing answers to to. A stream open on the file at to (open_target, or
// null) stays usable, on the same file, which afterwards answers to target_kept_as (a second
// name made beforehand); Windows, where an open file cannot be replaced, closes and reopens
// it.
HostReplace host_replace(Folder& folder, const char* from, const char* to, File* open_target,
                         const char* target_kept_as);

// Deletes the file name of the folder; 0, or -1 when it cannot be deleted.
int host_remove_in(Folder& folder, const char* name);

// From now on every write to the stream goes to the file's end as it then stands, after
// whatever another program wrote meanwhile, never over it; 0, or -1.
int host_append_only(File& stream);

// Whether the file has bytes past the stream's present position: a read there returns some.
bool host_has_more(File& stream);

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
// instead (in /proc on Linux, of this user only unless root; on Windows by opening it without
// write sharing): busy when one does.
HostLease host_take_lease(File& stream, const char* dos_path);

// Whether another process that opens the file for writing now waits on the lease held on it,
// or the lease is gone.
bool host_lease_broken(File& stream);

// Whether the lease still keeps writers out: unbroken, or broken but not yet given up, so that
// the openers that broke it are waiting still. The system gives up a broken lease by force
// after its break time (45 s by default on Linux): a process stalled past that (stopped, or
// writing to a terminal nobody reads) has lost it, and the openers have gone on.
bool host_lease_in_force(File& stream);

// Another process that has a file open, as /proc shows it.
struct HostHolder {
    char program[32]; // its name, empty when none is known
    long long process;
    bool writes; // it has the file open for writing
};

// A process other than this one that has the open file open, a writer first; false when none
// is seen (Windows, or another user's process to one who is not root).
bool host_find_holder(File& stream, HostHolder* holder);

// Drops the lease, letting the waiting opens go on; nothing when none is held.
void host_drop_lease(File& stream);

// Sleeps for the given milliseconds.
void host_sleep_ms(int milliseconds);

// Gives copy the read, write and execute bits of original (never its set-user-id,
// set-group-id or sticky bit) and, when running as root, its owner and group (on Windows its
// hidden, system and archive attributes); 0, or -1 when they cannot be set.
int host_copy_permissions(File& copy, File& original);

// Flushes the stream and then the file's data to stable storage; 0, or -1 on failure.
int host_sync(File& stream);

// Flushes the folder, which holds the entry name, to stable storage, so that a rename in it
// survives a power cut; 0, or -1 on failure. A filesystem that cannot flush folders counts as
// success.
int host_sync_folder(Folder& folder, const char* name);

// Interruption: SIGINT, SIGTERM, SIGHUP and SIGQUIT on POSIX hosts; Ctrl-C, Ctrl-Break and
// closing the console on Windows. Once armed, an interruption deletes the file that
// host_arm_deletion named (if any), writes message to standard error and ends the process as
// the signal would have (re-raised with its default action; on Windows the system's own
// end for a console event). 0, or -1 when the message is too long to be kept.
int host_arm_interrupts(const char* message);

// Names the file of the folder that an interruption deletes, arming the handler (with no
// message) where host_arm_interrupts has not; a null folder deletes nothing. 0, or -1 when
// the name is too long to be kept.
int host_arm_deletion(Folder* folder, const char* name);

// Delivers an interruption to this process as the system would: on Windows a Ctrl-Break
// console event to the handler, on its own thread, and then the end the system gives a
// process whose handlers let the event pass; on POSIX hosts SIGINT. For tests, where no
// console can carry an event. Does not return.
[[noreturn]] void host_deliver_interruption();

// Back to the default: an interruption ends the process and nothing else; nothing is deleted.
void host_disarm_interrupts();

// Holds interruptions off between the two calls, so that the steps between them are never
// cut short; one that arrives meanwhile acts at host_release_interrupts.
void host_hold_interrupts();
void host_release_interrupts();

// Whether the stream is a terminal (a console on Windows).
bool host_is_terminal(std::FILE* stream);

// Whether the processor has carry-less multiplication and SSE4.1.
bool host_cpu_has_clmul();

// Whether it also has the 256-bit carry-less multiplication of VPCLMULQDQ, with AVX2.
bool host_cpu_has_vpclmul();

// Whether it also has AVX-512, so that VPCLMULQDQ multiplies 512 bits at once, and the system
// keeps the 512-bit registers.
bool host_cpu_has_avx512_vpclmul();

// Whether the processor is an ARM one with the ARMv8 CRC32 instructions.
bool host_cpu_has_arm_crc32();

// Asks that the whole 2 MiB pages inside a large array be backed by huge pages, where the host
// has them on request: the random look-ups into a key set of many users then miss the TLB far
// less often, and the array faults in a page a 2 MiB. A hint that may do nothing.
void host_advise_huge_pages(void* address, std::size_t size);

// Tests observe the order of the steps that make a purge durable through this hook: it is
// called with "read-at" (path null) before each file_read_at, from the thread that reads,
// "sync" (path null) after host_sync, "sync-folder" after host_sync_folder,
// "rename" (the new name) after a successful dos_rename, "link" (the new name) after
// host_link, "replace" (the target) after host_replace, "lease" (the path) when a lease was
// taken and "unlease" (path null) when one was dropped; names in a folder are traced as the
// folder's DOS path and the name. Null, the default, calls nothing.
using HostTrace = void (*)(const char* event, const char* dos_path);
void host_set_trace(HostTrace trace);

} // namespace dulvan
