// The index's format and its keys, and the look-up of one user.
#include <dulvan/user_index.h>

#include <cstring>
#include <limits>

#include "bytes.h"
#include "index_reader.h"
#include "name_field.h"
#include <dulvan/crc32.h>
#include <dulvan/file.h>

namespace dulvan {

// The name key takes bytes 0 to 3 and the second key bytes 4 to 7, both little-endian whatever the
// host, so bytes needs room for 8.
void encode_index_entry(const UserIndexEntry& entry, unsigned char* bytes) {
    store_le32(bytes, entry.name_key);
    store_le32(bytes + 4, entry.second_key);
}

UserIndexEntry decode_index_entry(const unsigned char* bytes) {
    return UserIndexEntry{load_le32(bytes), load_le32(bytes + 4)};
}

// Keys in an index already written match only while the seed, the upper-casing and the final
// complement stay as they are here.
std::uint32_t name_key(const char* text, std::size_t length) {
    return ~crc32_extend_upper_case(0, text, length);
}

std::uint32_t name_key_of_field(const char* field, std::size_t room, std::size_t* length) {
    return ~crc32_extend_upper_case_field(0, field, room, length);
}

std::uint32_t name_key(const char* text) {
    return name_key(text, std::strlen(text));
}

void make_index_entry(UserIndexEntry* entry, const char* name, const char* second_name) {
    entry->name_key = name_key(name);
    entry->second_key = name_key(second_name);
}

// Compares keys, not text, so another name with the same CRC matches too, and the first in file
// order wins. The result is -1 both when the index cannot be opened and when nothing matches.
std::int32_t find_user(const char* text, bool by_name) {
    IndexLoad why = IndexLoad::no_index;
    File index = open_index(&why);
    if (!index) return -1;
    std::uint32_t key = name_key(text);
    std::int32_t position = 0;
    IndexPass pass;
    // Every whole entry is compared, the last one too; a trailing partial entry is not.
    constexpr std::size_t positions = std::numeric_limits<std::int32_t>::max();
    IndexRead read =
        read_index_entries(index, 0, positions, &pass, [&](const unsigned char* bytes) {
            UserIndexEntry entry = decode_index_entry(bytes);
            // Stops before position is raised: a match in the third entry follows two increments
            // and gives 2.
            if ((by_name ? entry.name_key : entry.second_key) == key) return false;
            ++position;
            return true;
        });
    return read == IndexRead::stopped ? position : -1;
}

std::int64_t user_index_entries() {
    IndexLoad why = IndexLoad::no_index;
    File index = open_index(&why);
    std::uint64_t size = 0;
    if (!index || file_size(index, &size) < 0) return -1;
    // The division drops a trailing partial entry: with 8-byte entries, 20 bytes count as 2. An
    // empty index gives 0, an unreadable one -1.
    return static_cast<std::int64_t>(size / index_entry_size);
}

std::int32_t find_user_by_name(const char* name) {
    return find_user(name, true);
}

std::int32_t find_user_by_second_name(const char* second_name) {
    return find_user(second_name, false);
}

} // namespace dulvan
