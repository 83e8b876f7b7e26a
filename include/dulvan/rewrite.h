// The safe rewrite of one file of a BBS that may be running: the new content is written beside
// the file under a work name and switched in by commit, with the old file kept as a backup.
//
//   Rewrite rewrite;
//   if (rewrite_open(&rewrite, "C:\\BBS\\BINLOG.PB", ".BAK", ".$$$") != RewriteResult::done ||
//       rewrite_begin(&rewrite, "interrupted; the file is unchanged.\n") != RewriteResult::done)
//       ... refuse: nothing was changed
//   RewriteResult result = rewrite_commit(&rewrite, copy_what_i_keep, &my_state);
//
// The catch-up callback reads the old content with rewrite_read, from where it last stopped,
// and writes the new content with rewrite_write. commit calls it once for the bulk, and again
// while no other program can write the file, for what was appended meanwhile: a callback that
// filters records, keeping its place, is what commit expects.
//
// What it promises:
//   - Until the switch the file is only read: a failure, a rollback or an interruption
//     deletes the work file and leaves the file and its folder as they were.
//   - The switch is one atomic rename over the file, after the backup (a hard link, or a copy
//     where the filesystem has none) is made and the new content flushed to disk: there is
//     never a moment at which nothing answers to the file's name, and after done the folder
//     is flushed too.
//   - It never switches while another program has the file open for writing: on Linux a
//     read lease holds other programs' opens for writing off during the switch, and readers
//     go on reading (the old file, once it is switched); where no lease can be had, /proc
//     shows the writers (of this user only, unless root), and on Windows the system's list
//     of the file's users shows them, or, where it has none, the rename refuses while one
//     holds the file; nothing the rewrite holds there refuses another program's open. A
//     writer past rewrite_wait_ms refuses the rewrite with nothing changed.
//   - The lease is checked again before the rename and before the writes after it: one that
//     the system broke by force (the run was stalled past the lease-break time) undoes the
//     switch before the rename, and after it nothing another program may have written is
//     ever cut or overwritten: what is missing is appended, or left in the backup and said.
//   - The folder is opened once, by a walk that follows no link blindly, and every step is
//     done in it by name: a folder renamed or swapped for a link meanwhile changes nothing
//     outside it. Run as root where a user other than root owns a folder or link on the way,
//     the process takes that user's identity for good before it opens anything of theirs
//     (two such users refuse the rewrite); the kernel then keeps it out of every file that
//     user could not touch. On Windows the folder is held open so that it cannot be renamed
//     or removed meanwhile, and no identity is taken.
//   - A file that is a symbolic link is never followed, and the new file gets the old one's
//     read, write and execute bits (never a set-id or sticky bit) and, as root, its owner.
//   - The work file is claimed first, before the file is opened: a second run started while
//     one runs is refused at once, without holding the file open in the way of the first. A
//     work file that a killed run left is removed, never written through.
// What it does not:
//   - It keeps one backup: an existing one, in any case, refuses the rewrite. Moving it away
//     is the caller's.
//   - From rewrite_open to the end of commit or rollback it owns the process's handlers of
//     SIGINT, SIGTERM, SIGHUP, SIGQUIT (on Windows, the console's events) and SIGIO, and holds
//     them off during the switch. One rewrite at a time in a process, from one thread.
//   - Writers that keep the file open for good are not waited for; a program that opens the
//     file without the lease seeing it (another user's, without root) may write a record
//     that lands only in the backup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <dulvan/file.h>
#include <dulvan/paths.h>

namespace dulvan {

enum class RewriteResult {
    done,
    missing,       // nothing answers to the file's path
    not_regular,   // it is no regular file, or cannot be read
    is_link,       // it is a symbolic link, which is never followed
    backup_exists, // an earlier backup is in the way
    in_use,        // another program kept the file open for writing past the wait, or held
                   // a lease on it: nothing changed, or the switch undone with what it wrote
    work_busy,     // another run holds the work file: nothing changed
    work_failed,   // the work file cannot be created or given the file's owner and mode
    work_not_file, // the work file's name is taken by a folder, a FIFO or a link
    two_owners,    // run as root, two users other than root own parts of the way to the
                   // folder: nothing done
    no_identity,   // run as root, the identity of the way's owner cannot be taken
    backup_failed, // the backup could not be made: rolled back
    read_failed,   // reading the file failed: rolled back
    write_failed,  // writing or flushing the new content failed: rolled back
    place_failed,  // the new content could not take the file's name: rolled back
    // The switch is done, but:
    still_open,  // a program that found the old file keeps it open, and writes to the backup
    late_failed, // what was written to the old file during the switch is only in the backup
    not_durable, // the folder could not be flushed to disk: a power cut may undo the switch
    // And a call out of turn: open on a rewrite that is open, begin before open or twice,
    // commit before begin. Nothing was done.
    out_of_order,
};

// How long a program that has the file open is waited for before the rewrite gives up.
constexpr int rewrite_wait_ms = 5000;

// The users other than root that own a folder or link on the way to a folder, in the order
// met.
struct WayOwners {
    std::uint32_t users[2];
    int count;
};

// A program that has the file open, as the system shows it.
struct RewriteHolder {
    char program[32];  // its name, empty when none is known
    long long process; // 0 when none was seen
    bool writes;       // it has the file open for writing
};

// The transaction's own state: its step, the folder held open, the leases, the backup.
struct RewriteInside;
struct RewriteInsideFree {
    void operator()(RewriteInside* inside) const;
};

// One rewrite. The caller reads these fields; what the transaction works with is its own.
struct Rewrite {
    char path[path_size];        // the file, as the caller named it
    char on_disk[path_size];     // the same, its name spelled as its folder spells it
    char backup_path[path_size]; // the backup, its extension in the same case
    char work_path[path_size];   // the new content until the switch
    char mark_path[path_size];   // the switch's mark
    File original;               // the file, unbuffered: read it with rewrite_read
    File work;                   // the new content, unbuffered: write it with rewrite_write
    bool recovered;              // a switch that a killed run left half done was undone
    bool mark_damaged;           // after rewrite_put_back: the switch's mark cannot be read
    bool switched;               // the new content has taken the file's name
    bool backup_left;     // after a failure: the backup, a second name of the file, is left where
                          // another program holding the file kept it from being removed (Windows)
    RewriteHolder holder; // who kept the file open, after in_use
    WayOwners owners;     // after two_owners or no_identity
    const char* work_in_the_way; // after work_not_file: "a folder", "a FIFO", "a link"...
    int system_error; // after work_failed: the system's error number (errno), 0 when unknown
    // Set by the catch-up before it returns: the bytes it read but holds back, a record not
    // yet whole, which the new file does not hold yet.
    std::uint64_t held_back;
    // After still_open or late_failed: the bytes of the backup past what the new file holds,
    // which the next rewrite_put_back puts back.
    std::uint64_t left_behind;
    std::unique_ptr<RewriteInside, RewriteInsideFree> inside; // null when none is open
};

// Copies what the original holds past where the caller last read it, up to its present end,
// into work: done, read_failed or write_failed. Called by commit, with the context given to
// it.
using RewriteCatchUp = RewriteResult (*)(Rewrite* rewrite, void* context);

// Opens the file's folder, claims the work file (work_extension, such as ".$$$"; one that a
// dead run left is taken over) and opens the file for reading, checking that it can be
// rewritten: a regular file and no link, no backup (dos_path with backup_extension, such as
// ".BAK") in the way, not held open for writing, nor under a lease, by another program
// (waited for up to rewrite_wait_ms). From here until commit or rollback an interruption
// deletes the work file. done, missing, not_regular (also when the names beside it would not
// fit in path_size), is_link, backup_exists, in_use, work_busy, work_not_file, work_failed,
// two_owners or no_identity (also when memory runs out), or out_of_order when rewrite is
// still open; on failure nothing stays open or claimed.
RewriteResult rewrite_open(Rewrite* rewrite, const char* dos_path, const char* backup_extension,
                           const char* work_extension);

// Gives the work file the file's owner and mode. From here until commit or rollback an
// interruption also writes interrupted_message to standard error before it ends the process
// as the signal would. done, work_failed or backup_exists, after which everything is as
// before; out_of_order, with nothing done, when the rewrite is not open or was begun.
RewriteResult rewrite_begin(Rewrite* rewrite, const char* interrupted_message);

// Reads up to size bytes of the old content from where the last read stopped, seeing what
// other programs appended since; the bytes read (0 at the present end), or -1 on an error or
// when no rewrite is open.
long long rewrite_read(Rewrite* rewrite, void* buffer, std::size_t size);

// Moves the next rewrite_read past size bytes of the old content, unread, for a caller that
// checked them otherwise (by positioned reads of original, say, on a thread of its own); 0, or
// -1 when the old content holds fewer or no rewrite is open.
int rewrite_skip(Rewrite* rewrite, std::uint64_t size);

// Makes the next rewrite_read start from the old content's start again, for a caller that
// read ahead before the commit (to learn what it will keep); 0, or -1 when no rewrite is open
// or the commit has begun.
int rewrite_rewind(Rewrite* rewrite);

// Appends size bytes to the new content; 0, or -1 when they could not all be written or
// rewrite_begin has not been called.
int rewrite_write(Rewrite* rewrite, const void* data, std::size_t size);

// Switches the new content in: catch_up runs once before the switch and again while no other
// program can write the file, the work file is flushed, the backup made, and the work file
// renamed over the file. done, or one of the switch-done results (still_open, late_failed,
// not_durable), or a failure after which everything is rolled back. The files are closed
// in every case but out_of_order, which a commit of a rewrite not begun gets, with nothing
// done.
RewriteResult rewrite_commit(Rewrite* rewrite, RewriteCatchUp catch_up, void* context);

// A switch cut short after its rename (killed, a power cut, a writer of the old file past the
// wait, a full disk) leaves bytes in the backup past what the new file was made from, which the
// switch marks durably before its rename in a file beside the file (its name with
// switch_mark_extension). This finds them by that mark and appends to the file what keep makes
// of them, exactly once, while no other program can write the file (its lease on Linux; on
// Windows the file held without sharing its writing, refusing other writers' opens for that
// moment); the mark then goes. keep reads with rewrite_read, from where the new file stopped,
// and writes with rewrite_write, as a catch-up does. Run it before the backup is moved, read or
// removed. done (put_back the bytes appended; 0 when nothing was left behind, there is no
// mark, or the file cannot be found, which the rewrite that follows refuses), or in_use (a
// program still has the old file, or the file, open for writing past the wait), work_busy (a
// rewrite is running), not_regular, read_failed (also when the mark is damaged, mark_damaged
// set), write_failed or out_of_order, with the file as it was and the mark kept.
RewriteResult rewrite_put_back(Rewrite* rewrite, const char* dos_path, const char* backup_extension,
                               const char* work_extension, RewriteCatchUp keep, void* context,
                               std::uint64_t* put_back);

// What the last switch of a file made its new content of, as its mark says while it is there
// (a put-back, or the next switch, removes it): the file's first kept bytes held what the
// switch kept of its backup's first from bytes; whatever the file holds past them came later,
// the backup's bytes past from among it.
struct RewriteMade {
    std::uint64_t from;
    std::uint64_t kept;
};

// Reads that from the mark beside the file at dos_path: 1 when it says, 0 when there is no
// mark or one that does not say (made before the rename was due, or by an older version), -1
// when it cannot be read.
int rewrite_switch_made(const char* dos_path, const char* backup_extension,
                        const char* work_extension, RewriteMade* made);

// The extension of the switch's mark beside the file: BINLOG.$$M beside BINLOG.PB.
extern const char switch_mark_extension[];

// Puts everything back as it was: deletes the work file and whatever backup the run made,
// and closes the files. Safe in every state; after a finished switch it only closes.
void rewrite_rollback(Rewrite* rewrite);

// Walks the way to the folder at the DOS path as rewrite_open walks the way to the file's,
// taking, when run as root, the identity of the user other than root who owns a folder or link
// on it: for the other folders a run reads, such as the data directory, before anything is
// opened there. done, two_owners or no_identity (the users in owners); done also when the
// way cannot be walked, which the open that follows will report.
RewriteResult rewrite_take_way_owner(const char* dos_folder, WayOwners* owners);

// The login name of a user, or its number where it has none, in dest.
void rewrite_user_name(std::uint32_t user, char* dest, std::size_t size);

// Whether the process, run as root, took another user's identity on a way it walked; that
// user in user.
bool rewrite_identity_taken(std::uint32_t* user);

// Arms the handling of interruptions ahead of rewrite_open, for a caller that must say what
// an interruption at any moment left: from here until the rewrite's commit or rollback, an
// interruption writes message to standard error (after deleting the work file, once there is
// one) and ends the process as the signal would; rewrite_begin's message replaces it. 0, or
// -1 when the message is too long to be kept.
int rewrite_arm_interrupts(const char* message);

} // namespace dulvan
