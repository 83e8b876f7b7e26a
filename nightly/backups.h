// The folder of dated backups: BINLOG-<night>.BAK, the log as it was that night, beside
// BINLOG-<night>.txt, the records its purge removed. Older nights are kept as
// BINLOG-<night>.BAK.gz; a second backup of one night is BINLOG-<night>-2.BAK, and one that
// an earlier purge had left beside the log is BINLOG-<night>-before.BAK.
//
// The folder is held open, read once a night, and every file of it opened by name inside it,
// following no link. Each file renamed or moved is flushed under its new name, then the
// folders concerned, before anything relies on it: at a power cut every backup is whole, plain
// or compressed, and a plain one goes only once its compressed copy is on disk.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include <dulvan/file.h>
#include <dulvan/folder.h>
#include <dulvan/missing_users.h>
#include <dulvan/user_index.h>

struct DatedBackup {
    std::string stem; // BINLOG-2026-12-25
    bool plain = false;
    bool packed = false;
};

struct Backups {
    dulvan::Folder folder;
    std::vector<DatedBackup> backups;      // as read, and as moved in since
    std::vector<std::string> parts;        // compressed copies a killed run left unfinished
    std::vector<std::string> lists;        // their stems
    std::unordered_set<std::string> taken; // stems in use, lower-cased: names match in any case
    bool unsynced = false;                 // a flush of the folder failed
};

// Where a test ends the run at once, as a kill would, to see what a kill there leaves: when
// DULVAN_NIGHTLY_TEST_STOP names the moment.
void stop_if_asked(const char* moment);

// Reads the folder once, for the whole night; false when it cannot be read. A backup that is
// no regular file, an empty plain one, or one whose night is no name the nightly would make,
// is no night's: its stem is taken, and it is never counted, compressed or deleted.
bool read_backups(Backups* backups);

// The first stem BINLOG-<tag>, BINLOG-<tag>-2, BINLOG-<tag>-3 ... that no file of the folder
// uses yet, in any of its forms and any case; taken from here on.
std::string take_stem(Backups* backups, const std::string& tag);

// Whether the file start holds the first bytes of the file, byte for byte; when whole, all of
// them. Both are read from their present positions.
bool file_starts(dulvan::File& start, dulvan::File& file, bool whole);

// Counts, as count_missing_users does, the records of users that set lacks in the log name of
// the folder, as far as its size at its opening: one that the BBS's user keeps growing is no
// endless read. false when it cannot be opened or read.
bool count_missing_in(dulvan::Folder& folder, const std::string& name,
                      const dulvan::UserKeySet& set, dulvan::MissingUsers* missing);

// Moves the file name of the folder from into the backups folder as to, never replacing
// anything there: by a rename, or onto another filesystem by a copy flushed to disk and
// checked before the original is deleted. The moved file, then both folders, are flushed
// before it returns; true once the file is in place.
bool move_in(dulvan::Folder& from, const std::string& name, Backups* backups,
             const std::string& to);

// The backups that keep_newest counts, newest first (the first keep are kept, compressed but
// the newest, and the others deleted), and the later ones that it leaves alone.
struct KeepingPlan {
    std::vector<DatedBackup> counted;
    std::vector<DatedBackup> later;
};
KeepingPlan plan_keeping(const Backups& backups, const std::string& tonight);

struct Keeping {
    int kept = 0;       // backups in the folder afterwards, of the nights counted
    int compressed = 0; // compressed by this run
    int deleted = 0;    // deleted by this run, with their lists
    bool failed = false;
};

// Keeps the newest keep backups up to tonight's stem, by night, with their lists, and deletes
// the older ones; compresses each kept backup but the newest, and finishes what a killed run
// left: a compressed copy not yet in place is deleted, and one in place beside its plain
// backup is checked against it before the plain one goes. Backups that sort after tonight's
// (a clock that was wrong, or files someone else put there) are left alone, not counted, and
// named on standard error. Each failure is said on standard error.
Keeping keep_newest(Backups* backups, const std::string& tonight, int keep);
