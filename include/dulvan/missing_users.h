// What a purge would remove, counted before it runs: each user of the log whom the index no
// longer holds, with the number of their records, for a dry run or another BBS tool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <dulvan/file.h>
#include <dulvan/user_index.h>

namespace dulvan {

struct MissingUser {
    std::string name;      // as the first of their records spells it, raw: show it with show_text
    std::uint64_t records; // how many of the log's records are theirs
};

struct MissingUsers {
    std::vector<MissingUser> users; // in the order their first records come in the log
    std::uint64_t removed = 0;      // records of all of them
    std::uint64_t records = 0;      // whole records of the log
};

// Reads the log from its present position to its end and counts, by the name key of each
// record as the purge judges it, the records of the users that set does not hold (a set of
// the whole index, from load_user_keys): the records the purge would remove. A trailing part
// of a record is no record. 0, or -1 when the log cannot be read (counts then partial).
int count_missing_users(File& log, const UserKeySet& set, MissingUsers* missing);

// The same, but of at most the next most_bytes of the log: a log that another user keeps
// growing, or makes sparse, is counted as far as its size when the caller looked.
int count_missing_users(File& log, const UserKeySet& set, MissingUsers* missing,
                        std::uint64_t most_bytes);

} // namespace dulvan
