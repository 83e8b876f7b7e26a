// The user index USERSIDX.BBS in the data directory: one 8-byte entry a user, holding the name
// keys of the user's name and second name. An entry's position, from 0, identifies the user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace dulvan {

// An entry, two little-endian keys:
//   offset 0  key of the user's name
//   offset 4  key of the user's second name
constexpr std::size_t index_entry_size = 8;

struct UserIndexEntry {
    std::uint32_t name_key;
    std::uint32_t second_key;
};

void encode_index_entry(const UserIndexEntry& entry, unsigned char* bytes);
UserIndexEntry decode_index_entry(const unsigned char* bytes);

// The key of a text: the CRC-32 register, before its final complement, over the text with
// ASCII letters upper-cased. Texts that differ only in ASCII case share a key.
std::uint32_t name_key(const char* text, std::size_t length);
std::uint32_t name_key(const char* text);

void make_index_entry(UserIndexEntry* entry, const char* name, const char* second_name);

// The position of the first entry whose name key (by_name) or second key matches the text's
// key; -1 when none does or the index cannot be found or read.
std::int32_t find_user(const char* text, bool by_name);
std::int32_t find_user_by_name(const char* name);
std::int32_t find_user_by_second_name(const char* second_name);

// The name keys of the whole index, read once, for callers that look up many names: the keys
// grouped by their top bits into buckets of about 8 to 16, and where each bucket starts, so
// that a look-up reads a cache line or two. A set never loaded is a valid empty one.
struct UserKeySet {
    std::unique_ptr<std::uint32_t[]> keys; // bucket by bucket, in no order within one
    std::size_t key_count = 0;
    std::unique_ptr<std::uint32_t[]> bucket_starts; // one more than there are buckets
    unsigned bucket_shift = 32;                     // a key's bucket is key >> bucket_shift
};

enum class IndexLoad {
    loaded,    // the set holds every name key of the index (none for an empty index)
    no_config, // CONFIG.PRO cannot be read, so the index cannot be found
    no_index,  // the index cannot be opened or read, or kept changing while it was read
    no_memory, // the keys do not fit in the memory to be had; the set is left empty
};

// Storage is sized from the index's length: 4 bytes a user and a quarter to half a byte more.
IndexLoad load_user_keys(UserKeySet* set);

// Whether a user has this name key: the answer find_user_by_name gives on the same index.
bool has_user_key(const UserKeySet& set, std::uint32_t key);

// The same for count keys at once, faster than one at a time: present[i] answers keys[i].
void has_user_keys(const UserKeySet& set, const std::uint32_t* keys, bool* present,
                   std::size_t count);

} // namespace dulvan
