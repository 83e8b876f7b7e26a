// The folder of dated backups: BINLOG-<night>.BAK, the log as it was that night, beside
// BINLOG-<night>.txt, the records its purge removed. Older nights are kept as
// BINLOG-<night>.BAK.gz; a second backup of one night is BINLOG-<night>-2.BAK, and one that
// an earlier purge had left beside the log is BINLOG-<night>-before.BAK.
#pragma once

#include <string>

// The DOS path of a file of the backups folder.
std::string in_backups(const std::string& folder, const std::string& name);

// The first stem BINLOG-<tag>, BINLOG-<tag>-2, BINLOG-<tag>-3 ... that no file of the folder
// uses yet, in any of its forms.
std::string free_stem(const std::string& folder, const std::string& tag);

// Whether the file at start holds the first bytes of the one at file, byte for byte; when
// whole, all of them.
bool file_starts(const std::string& start, const std::string& file, bool whole);

// Moves the file from to the new name to, never replacing anything there: by a rename, or
// onto another filesystem by a copy flushed to disk and checked before from is deleted.
bool move_file(const std::string& from, const std::string& to);

struct Keeping {
    int kept = 0;       // backups in the folder afterwards
    int compressed = 0; // compressed by this run
    int deleted = 0;    // deleted by this run, with their lists
    bool failed = false;
};

// Keeps the newest keep backups, by night, with their lists, and deletes the older ones;
// compresses each kept backup but the newest, and finishes what a killed run left: a
// compressed copy not yet in place is deleted, and one in place beside its plain backup is
// checked against it before the plain one goes. Each failure is said on standard error.
Keeping keep_newest(const std::string& folder, int keep);
