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
//   - It never switches while another program has the file open: on Linux a write lease
//     holds other programs' opens off during the switch; where no lease can be had, /proc
//     shows the holders (of this user only, unless root), and on Windows a holder is seen by
//     an open that refuses to share writing. A holder past rewrite_wait_ms refuses the
//     rewrite with nothing changed.
//   - A file that is a symbolic link is never followed, and the new file gets the old one's
//     read, write and execute bits (never a set-id or sticky bit) and, as root, its owner.
//   - A work file that a killed run left is removed, never written through; a run that is
//     still going is seen and refused.
// What it does not:
//   - It keeps one backup: an existing one, in any case, refuses the rewrite. Moving it away
//     is the caller's.
//   - From rewrite_begin to the end of commit or rollback it owns the process's handlers of
//     SIGINT, SIGTERM, SIGHUP, SIGQUIT (on Windows, the console's events) and SIGIO, and holds
//     them off during the switch. One rewrite at a time in a process, from one thread.
//   - Writers that keep the file open for good are not waited for; a program that opens the
//     file without the lease seeing it (another user's, without root) may write a record
//     that lands only in the backup.
#pragma once

#include <cstddef>
#include <cstdint>

#include <dulvan/file.h>
#include <dulvan/paths.h>

namespace dulvan {

enum class RewriteResult {
    done,
    missing,       // nothing answers to the file's path
    not_regular,   // it is no regular file, or cannot be read
    is_link,       // it is a symbolic link, which is never followed
    backup_exists, // an earlier backup is in the way
    in_use,        // another program kept the file open past the wait: nothing changed, or
                   // the switch undone with what it wrote in the file
    work_busy,     // another run holds the work file: nothing changed
    work_failed,   // the work file cannot be created or given the file's owner and mode
    backup_failed, // the backup could not be made: rolled back
    read_failed,   // reading the file failed: rolled back
    write_failed,  // writing or flushing the new content failed: rolled back
    place_failed,  // the new content could not take the file's name: rolled back
    // The switch is done, but:
    still_open,  // a program that found the old file keeps it open, and writes to the backup
    late_failed, // what was written to the old file during the switch is only in the backup
    not_durable, // the folder could not be flushed to disk: a power cut may undo the switch
};

// How long a program that has the file open is waited for before the rewrite gives up.
constexpr int rewrite_wait_ms = 5000;

// One rewrite. The caller reads the first group of fields; the rest is the transaction's own.
struct Rewrite {
    char path[path_size];        // the file, as the caller named it
    char on_disk[path_size];     // the same, its name spelled as its folder spells it
    char backup_path[path_size]; // the backup, its extension in the same case
    char work_path[path_size];   // the new content until the switch
    File original;               // the file, unbuffered: read it with rewrite_read
    File work;                   // the new content, unbuffered: write it with rewrite_write
    bool recovered;              // a switch that a killed run left half done was undone
    bool switched;               // the new content has taken the file's name

    int state;
    bool cut_short;
    bool original_leased;
    bool work_leased;
    File backup;                 // where the backup had to be a copy: open until the end
    std::uint64_t backup_copied; // bytes of the old file in that copy
};

// Copies what the original holds past where the caller last read it, up to its present end,
// into work: done, read_failed or write_failed. Called by commit, with the context given to
// it.
using RewriteCatchUp = RewriteResult (*)(Rewrite* rewrite, void* context);

// Opens the file at the DOS path for reading and checks that it can be rewritten: a regular
// file and no link, no backup (dos_path with backup_extension, such as ".BAK") in the way, not
// held open by another program (waited for up to rewrite_wait_ms). work_extension names the
// work file (".$$$"). Creates nothing. done, missing, not_regular (also when the names beside
// it would not fit in path_size), is_link, backup_exists or in_use; on failure nothing stays
// open.
RewriteResult rewrite_open(Rewrite* rewrite, const char* dos_path, const char* backup_extension,
                           const char* work_extension);

// Creates the work file, taking over one that a dead run left, and gives it the file's owner
// and mode. From here until commit or rollback an interruption deletes the work file, writes
// interrupted_message to standard error and ends the process as the signal would. done,
// work_busy, work_failed or backup_exists; after a failure everything is as before.
RewriteResult rewrite_begin(Rewrite* rewrite, const char* interrupted_message);

// Reads up to size bytes of the old content from where the last read stopped, seeing what
// other programs appended since; the bytes read (0 at the present end), or -1 on an error.
long long rewrite_read(Rewrite* rewrite, void* buffer, std::size_t size);

// Appends size bytes to the new content; 0, or -1 when they could not all be written.
int rewrite_write(Rewrite* rewrite, const void* data, std::size_t size);

// Switches the new content in: catch_up runs once before the switch and again while no other
// program can write the file, the work file is flushed, the backup made, and the work file
// renamed over the file. done, or one of the switch-done results (still_open, late_failed,
// not_durable), or a failure after which everything is rolled back. The files are closed
// in every case.
RewriteResult rewrite_commit(Rewrite* rewrite, RewriteCatchUp catch_up, void* context);

// Puts everything back as it was: deletes the work file and whatever backup the run made,
// and closes the files. Safe in every state; after a finished switch it only closes.
void rewrite_rollback(Rewrite* rewrite);

} // namespace dulvan
