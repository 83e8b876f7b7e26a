// The rewrite of a file that another program may be writing: the new content is written beside
// it under a work name and switched in by commit, with the old file kept as a backup. Until the
// switch the file is only read; the switch never leaves a moment at which nothing answers to
// the file's name, and never happens while another program has the file open.
#pragma once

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

struct Rewrite {
    char path[path_size];        // the file, as the caller named it
    char on_disk[path_size];     // the same, its name spelled as its folder spells it
    char backup_path[path_size]; // the backup, its extension in the same case
    char work_path[path_size];   // the new content until the switch
    File original;               // the file, read by the caller from where it stands
    File work;                   // the new content, written by the caller
    bool recovered;              // a switch that a killed run left half done was undone
    bool switched;               // the new content has taken the file's name

    // The transaction's own, set only by the calls below.
    int state;
    bool cut_short;
    bool original_leased;
    bool work_leased;
    File backup;                 // where the backup had to be a copy: open until the end
    std::uint64_t backup_copied; // bytes of the old file in that copy
};

// Copies what the original holds past where the caller last read it, up to its present end,
// into work: done, read_failed or write_failed. Called by commit while no other program can
// write the file.
using RewriteCatchUp = RewriteResult (*)(Rewrite* rewrite, void* context);

// Opens the file at the DOS path for reading and checks that it can be rewritten: a regular
// file, no backup (backup_extension, ".BAK") in the way, not held open by another program
// (waited for up to rewrite_wait_ms). Creates nothing. done, missing, not_regular (also
// when the names beside it would not fit), is_link, backup_exists or in_use; on failure
// nothing stays open.
RewriteResult rewrite_open(Rewrite* rewrite, const char* dos_path, const char* backup_extension,
                           const char* work_extension);

// Creates the work file, taking over one that a dead run left, and gives it the file's owner
// and mode. From here until commit or rollback an interruption deletes the work file, writes
// interrupted_message to standard error and ends the process as the signal would. done,
// work_busy, work_failed or backup_exists; after a failure everything is as before.
RewriteResult rewrite_begin(Rewrite* rewrite, const char* interrupted_message);

// Switches the new content in: catch_up runs once before the switch and again while no other
// program can write the file, the work file is flushed, the backup made, and the work file
// renamed over the file. done, or one of the switch-done results, or a failure after which
// everything is rolled back.
RewriteResult rewrite_commit(Rewrite* rewrite, RewriteCatchUp catch_up, void* context);

// Puts everything back as it was: deletes the work file and whatever backup the run made,
// and closes the files. Safe in every state; after a finished switch it only closes.
void rewrite_rollback(Rewrite* rewrite);

} // namespace dulvan
