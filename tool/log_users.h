// The users the purge asks about: the index's, or for an index of many more users than the
// log has records, those among the log's own names. A record appended since the set was made,
// of a name the set was not made knowing, or of a user the set does not hold, is looked up in
// the index as it stands then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <dulvan/rewrite.h>
#include <dulvan/user_index.h>

struct LogUsers {
    dulvan::UserKeySet users;
    bool of_log_names;           // the set is of the log's own names, not of the whole index
    std::uint64_t records_known; // records of the log before the set was made
    // For a set of the log's names, of a chunk's records whose users it does not hold: their
    // keys, and where they are.
    std::unique_ptr<std::uint32_t[]> doubtful_keys;
    std::unique_ptr<std::size_t[]> doubtful_at;
    std::unique_ptr<bool[]> known;
};

// Loads the set before anything is changed, ending the program with the index's message when
// it cannot be loaded, or holds nobody. The log's names are read with rewrite_read up to
// log_size, in chunks of up to chunk_records through buffer, and the log is then rewound.
// For a set of the log's names, room to look up chunks of up to chunk_records records is made
// too.
void choose_users(LogUsers* users, dulvan::Rewrite* rewrite, std::uint64_t log_size,
                  unsigned char* buffer, std::size_t chunk_records);

// present[i] tells whether the user of keys[i] is present, for count keys of a chunk whose
// first record is the log's first_record'th (from 0); false when the index cannot be read for
// the records that need it. A record appended since the set was made is kept when the index
// holds its user by then: its key is looked up again in the index as it stands.
bool find_users(LogUsers* users, const std::uint32_t* keys, bool* present, std::size_t count,
                std::uint64_t first_record);
