#include "user_index.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "bytes.h"
#include "crc32.h"
#include "host.h"
#include "paths.h"

namespace {

constexpr std::size_t index_buffer_size = 16384;
constexpr std::size_t load_chunk_entries = 2048;

// Keys are CRCs, so their top bits spread them evenly: about two to four keys a bucket.
constexpr unsigned max_bucket_bits = 24;

std::size_t bucket_of(const UserKeySet& set, std::uint32_t key) {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(key) >> set.bucket_shift);
}

// False when the directory does not fit in memory.
bool index_buckets(UserKeySet* set) {
    unsigned bits = 0;
    while (bits < max_bucket_bits && (std::size_t{4} << bits) <= set->key_count)
        ++bits;
    std::size_t buckets = std::size_t{1} << bits;
    set->bucket_starts.reset(new (std::nothrow) std::uint32_t[buckets + 1]);
    if (!set->bucket_starts) return false;
    set->bucket_shift = 32 - bits;
    std::size_t i = 0;
    for (std::size_t bucket = 0; bucket <= buckets; ++bucket) {
        while (i < set->key_count && bucket_of(*set, set->sorted_keys[i]) < bucket)
            ++i;
        set->bucket_starts[bucket] = static_cast<std::uint32_t>(i);
    }
    return true;
}

// Room for count keys, keeping the first kept of them; false when memory runs out.
bool grow_keys(std::unique_ptr<std::uint32_t[]>* keys, std::size_t kept, std::size_t count) {
    std::unique_ptr<std::uint32_t[]> larger(new (std::nothrow) std::uint32_t[count]);
    if (!larger) return false;
    if (kept > 0) std::memcpy(larger.get(), keys->get(), kept * sizeof(std::uint32_t));
    *keys = std::move(larger);
    return true;
}

} // namespace

void encode_index_entry(const UserIndexEntry& entry, unsigned char* bytes) {
    store_le32(bytes, entry.name_key);
    store_le32(bytes + 4, entry.second_key);
}

UserIndexEntry decode_index_entry(const unsigned char* bytes) {
    return UserIndexEntry{load_le32(bytes), load_le32(bytes + 4)};
}

std::uint32_t name_key(const char* text, std::size_t length) {
    return ~crc32_extend_upper_case(0, text, length);
}

std::uint32_t name_key(const char* text) {
    return name_key(text, std::strlen(text));
}

void make_index_entry(UserIndexEntry* entry, const char* name, const char* second_name) {
    entry->name_key = name_key(name);
    entry->second_key = name_key(second_name);
}

std::int32_t find_user(const char* text, bool by_name) {
    File index = open_config_file("USERSIDX.BBS", "rb");
    if (!index) return -1;
    std::setvbuf(index.get(), nullptr, _IOFBF, index_buffer_size);
    std::uint32_t key = name_key(text);
    unsigned char bytes[index_entry_size];
    // Every whole entry is compared, the last one too; a trailing partial entry is not.
    for (std::int32_t position = 0; std::fread(bytes, sizeof bytes, 1, index.get()) == 1;
         ++position) {
        UserIndexEntry entry = decode_index_entry(bytes);
        if ((by_name ? entry.name_key : entry.second_key) == key) return position;
    }
    return -1;
}

std::int32_t find_user_by_name(const char* name) {
    return find_user(name, true);
}

std::int32_t find_user_by_second_name(const char* second_name) {
    return find_user(second_name, false);
}

IndexLoad load_user_keys(UserKeySet* set) {
    *set = UserKeySet();
    File index = open_config_file("USERSIDX.BBS", "rb");
    if (!index) {
        ConfigBlock block;
        return read_config_block(&block) < 0 ? IndexLoad::no_config : IndexLoad::no_index;
    }
    std::uint64_t length = 0;
    if (host_file_size(index, &length) < 0) return IndexLoad::no_index;
    if (length / index_entry_size > std::numeric_limits<std::uint32_t>::max())
        return IndexLoad::no_memory; // positions past 2^32 cannot be kept as bucket starts
    // Sized from the length, not grown by doubling; only an index that grows while it is read
    // needs more.
    std::size_t capacity = static_cast<std::size_t>(length / index_entry_size) + 1;
    std::unique_ptr<std::uint32_t[]> keys;
    if (!grow_keys(&keys, 0, capacity)) return IndexLoad::no_memory;
    unsigned char chunk[load_chunk_entries * index_entry_size];
    std::size_t count = 0;
    std::size_t got;
    while ((got = std::fread(chunk, index_entry_size, load_chunk_entries, index.get())) > 0) {
        if (capacity - count < got) {
            std::size_t larger = capacity + capacity / 4 + load_chunk_entries;
            if (larger > std::numeric_limits<std::uint32_t>::max() ||
                !grow_keys(&keys, count, larger))
                return IndexLoad::no_memory;
            capacity = larger;
        }
        for (std::size_t i = 0; i < got; ++i)
            keys[count++] = load_le32(&chunk[i * index_entry_size]);
    }
    if (std::ferror(index.get())) return IndexLoad::no_index;
    std::sort(keys.get(), keys.get() + count);
    set->key_count =
        static_cast<std::size_t>(std::unique(keys.get(), keys.get() + count) - keys.get());
    set->sorted_keys = std::move(keys);
    if (!index_buckets(set)) {
        *set = UserKeySet();
        return IndexLoad::no_memory;
    }
    return IndexLoad::loaded;
}

bool has_user_key(const UserKeySet& set, std::uint32_t key) {
    if (set.key_count == 0) return false;
    std::size_t bucket = bucket_of(set, key);
    for (std::uint32_t i = set.bucket_starts[bucket]; i < set.bucket_starts[bucket + 1]; ++i) {
        if (set.sorted_keys[i] >= key) return set.sorted_keys[i] == key;
    }
    return false;
}
