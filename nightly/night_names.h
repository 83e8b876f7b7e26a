// The names of the night's files in the backups folder, and the order of its nights. Tonight's
// backup is BINLOG-<night>.BAK and its list BINLOG-<night>.txt; a second backup of one night
// is BINLOG-<night>-2.BAK, and one that an earlier purge had left beside the log
// BINLOG-<night>-before.BAK. Older nights are kept as BINLOG-<night>.BAK.gz, made first as
// BINLOG-<night>.BAK.gz.part; a backup copied in from another filesystem is made first as
// BINLOG-<night>.BAK.part. A night is up to 32 letters, digits, "-" and "_". A file is one
// of the night's only if its name is one of these, byte for byte: BINLOG in capitals, the
// extensions as written here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

constexpr std::size_t longest_night = 32;

// Whether the text may be a night's name: it goes into file names, where it can neither
// leave the backups folder nor take a name of the purge's own.
bool is_night(std::string_view night);

enum class NightFile {
    none, // no file of the night's
    plain,
    packed,
    part,   // a compressed copy being made
    moving, // a backup being copied in
    list,
};

// What the folder's entry name is to the night, and its stem (BINLOG-2026-12-25-2) when it
// is one of its files.
NightFile night_file(std::string_view name, std::string* stem);

// The stem of the count'th backup of the night tag (2026-12-25, or 2026-12-25-before): the
// first has no count.
std::string night_stem(const std::string& tag, int count);

// A file of the stem: the extension that the kind of file takes added.
std::string night_file_name(const std::string& stem, NightFile kind);

// The stem of a name that night_file_name made for the kind.
std::string stem_of(const std::string& name, NightFile kind);

// Two stems in the order of their nights, as -2 before -10, and the backup from before a
// night first, then the night's own and its later ones: negative, 0 (the same stem) or
// positive. A total order: two different stems never tie, also where they differ only in
// leading zeros (-022 beside -22).
int compare_nights(const std::string& a, const std::string& b);
