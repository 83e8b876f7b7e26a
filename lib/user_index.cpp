#include "user_index.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bytes.h"
#include "crc32.h"
#include "paths.h"

namespace {

constexpr std::size_t index_buffer_size = 16384;
constexpr std::size_t key_work_size = 512;
constexpr std::size_t load_chunk_entries = 8192;

// Keys are CRCs, so their top bits spread them evenly: about two to four keys a bucket.
constexpr unsigned max_bucket_bits = 24;

std::size_t bucket_of(const UserKeySet& set, std::uint32_t key) {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(key) >> set.bucket_shift);
}

void index_buckets(UserKeySet* set) {
    unsigned bits = 0;
    while (bits < max_bucket_bits && (std::size_t{4} << bits) <= set->sorted_keys.size())
        ++bits;
    set->bucket_shift = 32 - bits;
    std::size_t buckets = std::size_t{1} << bits;
    set->bucket_starts.assign(buckets + 1, 0);
    std::size_t i = 0;
    for (std::size_t bucket = 0; bucket <= buckets; ++bucket) {
        while (i < set->sorted_keys.size() && bucket_of(*set, set->sorted_keys[i]) < bucket)
            ++i;
        set->bucket_starts[bucket] = static_cast<std::uint32_t>(i);
    }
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
    // Folded a piece at a time, so a text of any length is keyed whole.
    char work[key_work_size];
    std::uint32_t crc = 0;
    while (length > 0) {
        std::size_t piece = std::min(length, sizeof work);
        for (std::size_t i = 0; i < piece; ++i)
            work[i] = ascii_upper(text[i]);
        crc = crc32_extend(crc, work, piece);
        text += piece;
        length -= piece;
    }
    return ~crc;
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
    File index = open_config_file("USERSIDX.BBS", "rb");
    if (!index) {
        ConfigBlock block;
        return read_config_block(&block) < 0 ? IndexLoad::no_config : IndexLoad::no_index;
    }
    std::vector<unsigned char> chunk(load_chunk_entries * index_entry_size);
    std::vector<std::uint32_t> keys;
    std::size_t got;
    while ((got = std::fread(chunk.data(), index_entry_size, load_chunk_entries, index.get())) >
           0) {
        for (std::size_t i = 0; i < got; ++i)
            keys.push_back(load_le32(&chunk[i * index_entry_size]));
    }
    if (std::ferror(index.get())) return IndexLoad::no_index;
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    keys.shrink_to_fit();
    set->sorted_keys = std::move(keys);
    index_buckets(set);
    return IndexLoad::loaded;
}

bool has_user_key(const UserKeySet& set, std::uint32_t key) {
    std::size_t bucket = bucket_of(set, key);
    for (std::uint32_t i = set.bucket_starts[bucket]; i < set.bucket_starts[bucket + 1]; ++i) {
        if (set.sorted_keys[i] >= key) return set.sorted_keys[i] == key;
    }
    return false;
}
