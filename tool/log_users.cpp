#include "log_users.h"

#include <algorithm>
#include <limits>
#include <new>
#include <string_view>

#include <dulvan/binlog.h>

#include "fatal.h"
#include "purge_messages.h"

using namespace dulvan;

namespace {

// The key set is made of the index's users or, for an index of many more users than the log
// has records, of the log's own names, of which only those the index holds are kept: the
// index is then streamed past them instead of held. Measured, the second costs as much time
// at a hundred users a record and more at ten (each user is looked up in the log's keys,
// which outgrow the caches), but far less memory.
constexpr std::uint64_t users_a_record_for_log_keys = 16;

// The log's names, keyed from where it stands, a chunk at a time.
struct LogKeying {
    Rewrite* rewrite;
    unsigned char* buffer;
    std::size_t chunk_records;
    std::uint64_t left; // records still to key
};

long long key_log_records(void* context, std::uint32_t* keys, std::size_t room) {
    LogKeying& keying = *static_cast<LogKeying*>(context);
    std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::min(room, keying.chunk_records), keying.left));
    if (want == 0) return 0;
    long long read = rewrite_read(keying.rewrite, keying.buffer, want * binlog_record_size);
    if (read < 0) return -1;
    std::size_t whole = static_cast<std::size_t>(read) / binlog_record_size;
    std::string_view name;
    for (std::size_t i = 0; i < whole; ++i)
        keys[i] = binlog_user_key(keying.buffer + i * binlog_record_size, &name);
    keying.left = whole < want ? 0 : keying.left - whole;
    return static_cast<long long>(whole);
}

// Hands out the keys of an array.
struct KeyList {
    const std::uint32_t* keys;
    std::size_t left;
};

long long give_keys(void* context, std::uint32_t* keys, std::size_t room) {
    KeyList& list = *static_cast<KeyList*>(context);
    std::size_t given = std::min(room, list.left);
    std::copy(list.keys, list.keys + given, keys);
    list.keys += given;
    list.left -= given;
    return static_cast<long long>(given);
}

// The keys that the set was not made knowing, looked up in the index: a set of their own is
// made for them. False when the index cannot be read.
bool look_up_in_index(const std::uint32_t* keys, const std::size_t* at, std::size_t count,
                      bool* present) {
    UserKeySet apart;
    KeyList list{keys, count};
    std::size_t asked = 0;
    if (load_keys_of_users(&apart, count, give_keys, &list, &asked) != IndexLoad::loaded)
        return false;
    for (std::size_t i = 0; i < count; ++i)
        present[at[i]] = has_user_key(apart, keys[i]);
    return true;
}

} // namespace

void choose_users(LogUsers* users, Rewrite* rewrite, std::uint64_t log_size, unsigned char* buffer,
                  std::size_t chunk_records) {
    std::uint64_t records = log_size / binlog_record_size;
    users->records_known = records;
    std::int64_t entries = std::max<std::int64_t>(user_index_entries(), 0);
    users->of_log_names =
        static_cast<std::uint64_t>(entries) / users_a_record_for_log_keys > records &&
        records < std::numeric_limits<std::uint32_t>::max();
    users->doubtful_keys.reset(new (std::nothrow) std::uint32_t[chunk_records]);
    users->doubtful_at.reset(new (std::nothrow) std::size_t[chunk_records]);
    users->known.reset(new (std::nothrow) bool[chunk_records]);
    if (!users->doubtful_keys || !users->doubtful_at || !users->known) fatal_out_of_memory();
    if (!users->of_log_names) {
        // Read the way a single lookup finds it: an index that cannot be read, or one that
        // holds nobody, would make every record look like a missing user's.
        IndexLoad load = load_user_keys(&users->users);
        report_index(load, load == IndexLoad::loaded && user_keys_none(users->users));
        return;
    }
    LogKeying keying{rewrite, buffer, chunk_records, records};
    std::size_t asked = 0;
    IndexLoad load = load_keys_of_users(&users->users, static_cast<std::size_t>(records),
                                        key_log_records, &keying, &asked);
    if (load == IndexLoad::no_keys) fatal("%s.\n", record_error_message);
    report_index(load, false);
    if (rewrite_rewind(rewrite) < 0) fatal("%s.\n", record_error_message);
}

bool find_users(LogUsers* users, const std::uint32_t* keys, bool* present, std::size_t count,
                std::uint64_t first_record) {
    has_user_keys(users->users, keys, present, count);
    // A key in the set is known present. Of the others, those the set was not made knowing
    // (a set of the log's names) are looked up in the index; so are those of records appended
    // since the set was made, whose users the BBS may have added to the index meanwhile: a
    // record is removed only when its user is missing from the index as it stands after it
    // was written.
    std::uint64_t known_before = users->records_known > first_record
                                     ? users->records_known - first_record
                                     : 0; // of the chunk's records, those the set was made after
    std::size_t doubtful = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (present[i]) continue;
        users->doubtful_keys[doubtful] = keys[i];
        users->doubtful_at[doubtful++] = i;
    }
    if (doubtful == 0) return true;
    if (users->of_log_names)
        user_keys_known(users->users, users->doubtful_keys.get(), users->known.get(), doubtful);
    std::size_t unknown = 0;
    for (std::size_t j = 0; j < doubtful; ++j) {
        bool known = users->of_log_names ? users->known[j] : true;
        if (known && users->doubtful_at[j] < known_before) continue;
        users->doubtful_keys[unknown] = users->doubtful_keys[j];
        users->doubtful_at[unknown++] = users->doubtful_at[j];
    }
    return unknown == 0 ||
           look_up_in_index(users->doubtful_keys.get(), users->doubtful_at.get(), unknown, present);
}
