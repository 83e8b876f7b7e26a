// What every run of the nightly does first: the installation's files found, its folders
// opened (as the BBS's user, when run as root), the process limited, the lock taken.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <dulvan/console.h>
#include <dulvan/file.h>
#include <dulvan/folder.h>
#include <dulvan/rewrite.h>

#include "backups.h"
#include "settings.h"

struct Night {
    const NightlySettings* settings;
    std::string program; // the purge
    std::string log;     // DOS paths: the log, its backup beside it, the backups folder
    std::string backup;
    std::string folder;
    std::string log_name; // the names of the log and its backup in the BBS directory
    std::string backup_name;
    dulvan::Folder bbs; // the BBS directory, held open
    Backups backups;
    std::string stem;  // tonight's files: BINLOG-2026-12-25
    int status = 0;    // the purge's
    long removed = 0;  // records it listed
    bool kept = false; // tonight's backup is in the folder
    bool failed = false;
};

// The DOS path of a file of the backups folder, for messages.
std::string in_backups(const std::string& folder, const std::string& name);

// A path or name for a message on standard error, its controls escaped.
std::string shown(const std::string& path);

// Appends the text to lines as one line of its own (its new line added), shown as it is safe
// on an output of that kind: no control character of it raw.
void append_shown_line(std::string* lines, std::string_view text, dulvan::Terminal terminal);

// The files of the installation, by DOS path; false, said, when PROBOARD names none.
bool find_files(Night* night);

// The purge beside this program, where there is one, else the one on PATH. Looked up before
// an identity is taken, which hides this program's own path.
void choose_program(Night* night);

// The BBS directory held open: run as root, as the user who owns it; a folder on the way that
// others may write is refused. false, said, when it cannot be used.
bool open_bbs(Night* night);

// The backups folder, made where it is missing (unless make is false: then a missing one is
// no failure, and the folder stays closed), held open with exact names. false, said, when it
// cannot be used.
bool open_backups(Night* night, bool make = true);

// From here on no file of the night's is readable by more users than the log is, and the
// night leaves no core dump of what it read.
void limit_night(Night* night);

// One nightly run at a time: held until the process ends, however it ends. The folder is read
// once it is taken; a night that ended without its summary is named. Null, said, when another
// run holds it or it cannot be had.
dulvan::File take_lock(Night* night);

// A night that ends, however it went, leaves its lock empty.
void end_night(dulvan::File& lock);

// Puts back into the log what a switch cut short left in the backup beside it, saying how
// many records; false, said, when they could not be, and the backup must stay where it is.
bool put_back_beside(Night* night);

// The purge's work file beside the log, which a restore claims as well: the two never run at
// once.
extern const char work_file_extension[];

// The line a night's list ends with, by which a restore lines the night up exactly: what the
// last switch of the log kept, as its mark says, with the CRC-32 of those bytes of the log.
// "Kept <kept> bytes of the log, made of the first <from> of its backup, CRC-32 <crc>"
extern const char kept_line_head[];
bool parse_kept_line(std::string_view line, dulvan::RewriteMade* made, std::uint32_t* crc);

// The first line of a restore's list, written before its switch.
extern const char restoring_line_head[];

// Reads that line where it ends a list of the backups folder, looking only at the list's last
// few kilobytes: false when the list ends otherwise, or cannot be read.
bool read_kept_line(Backups* backups, const std::string& list, dulvan::RewriteMade* made,
                    std::uint32_t* crc);

// That line for the log as the last switch left it, with its line end; empty when the mark
// does not say, or the log no longer holds those bytes. Read before the mark goes: the
// put-back removes it.
std::string kept_line(Night* night);

// The same, for a caller that wrote the log itself and knows the CRC-32 of its first length
// bytes: read only when the switch kept another length.
std::string kept_line(Night* night, std::uint64_t length, std::uint32_t crc);

// Whether a BINLOG.BAK is beside the log that is not a second name of the log itself (which a
// switch killed between its link and its rename leaves, and the next switch removes).
bool backup_beside(Night* night);

// What a BINLOG.BAK beside the log that is no regular file is ("a link", "no file"), which the
// night never moves; null for a file, or nothing.
const char* backup_beside_is_not_a_file(Night* night);

// Writes text at the end of the list of the backups folder (made anew when create), flushed to
// disk; false when it cannot be.
bool add_to_list(Backups* backups, const std::string& list, const std::string& text, bool create);

// The newest list of a restore whose backup is not in the folder: a restore cut short, before
// its switch (the log unchanged) or after it (the log it replaced left beside the log). Empty
// when there is none.
std::string cut_short_restore(Night* night);

// A restore cut short after its switch leaves the log it replaced beside the log: it goes in
// under its list's stem, with its list ended, so that it can be undone in turn; the list of
// one cut short before its switch goes. false, said, when that cannot be done.
bool finish_cut_short_restore(Night* night);

// A backup that an earlier purge left beside the log would refuse tonight's (a restore cut
// short is finished first): moved aside as
// BINLOG-<night>-before.BAK. One that is a second name of the log is left for the switch to
// remove. false, said, when it cannot be moved.
bool move_earlier_backup(Night* night);
