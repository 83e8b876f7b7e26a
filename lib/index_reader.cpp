/*
 * Opens the user index, sorting a failure into missing configuration or missing index, and probes
 * for growth past a known length.
 */
#include "index_reader.h"

#include <dulvan/paths.h>

namespace dulvan {

File open_index(IndexLoad* result) {
    // On success result is left untouched.
    File index = open_config_file(user_index_name, "rb");
    if (!index) {
        ConfigBlock block;
        *result = read_config_block(&block) < 0 ? IndexLoad::no_config : IndexLoad::no_index;
    }
    return index;
}

int index_grew(File& index, std::size_t entries) {
    unsigned char beyond[index_entry_size];
    long long more =
        file_read_at(index, beyond, sizeof beyond, std::uint64_t{entries} * index_entry_size);
    // A partial entry at the end counts as no growth, as read_index_chunks also drops it.
    return more < 0 ? -1 : more == static_cast<long long>(index_entry_size) ? 1 : 0;
}

} // namespace dulvan
