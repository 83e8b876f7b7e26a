// The one reader of the user index: its entries in chunks by position, from any thread, and
// what a pass over them saw, so that two passes over an index the BBS rewrote in between can
// be told apart.
#pragma once

#include <cstddef>
#include <cstdint>

#include <dulvan/file.h>
#include <dulvan/user_index.h>

namespace dulvan {

// The index in the data directory, opened for one pass; when it cannot be, null with why in
// result (no_config or no_index).
File open_index(IndexLoad* result);

// How many entries a pass saw, and a digest of their name keys. The order of the keys does
// not matter to a key set, so neither does it to the digest, whose terms are independent.
struct IndexPass {
    std::size_t count = 0;
    std::uint64_t digest = 0;
};

// The name key of an entry, counted into the digest of the pass that read it.
inline std::uint32_t seen_name_key(IndexPass* pass, const unsigned char* entry) {
    UserIndexEntry decoded = decode_index_entry(entry);
    std::uint64_t key = decoded.name_key;
    pass->digest += (key | key << 32) * 0x9E3779B97F4A7C15u;
    return decoded.name_key;
}

constexpr std::size_t index_chunk_entries = 4096; // a read, on the reading thread's stack

enum class IndexRead {
    done,    // every entry from first up to end, or up to the file's end, was handed over
    stopped, // take refused an entry
    failed,  // a read failed
};

// Hands each whole entry (index_entry_size bytes) from position first up to end, or to the
// file's end, to take, which returns false to stop; pass counts the entries handed over.
// Reads by position: several threads may read one index at once.
template <typename Take>
IndexRead read_index_entries(File& index, std::size_t first, std::size_t end, IndexPass* pass,
                             Take take) {
    unsigned char chunk[index_chunk_entries * index_entry_size];
    for (std::size_t at = first; at < end;) {
        std::size_t want = end - at < index_chunk_entries ? end - at : index_chunk_entries;
        long long got = file_read_at(index, chunk, want * index_entry_size,
                                     std::uint64_t{at} * index_entry_size);
        if (got < 0) return IndexRead::failed;
        std::size_t entries = static_cast<std::size_t>(got) / index_entry_size;
        for (std::size_t i = 0; i < entries; ++i) {
            if (!take(&chunk[i * index_entry_size])) return IndexRead::stopped;
            ++pass->count;
        }
        at += entries;
        if (entries < want) break;
    }
    return IndexRead::done;
}

// The same for the entries' name keys, each counted into the pass's digest.
template <typename Take>
IndexRead read_name_keys(File& index, std::size_t first, std::size_t end, IndexPass* pass,
                         Take take) {
    return read_index_entries(index, first, end, pass, [pass, &take](const unsigned char* entry) {
        return take(seen_name_key(pass, entry));
    });
}

// Whether the index holds an entry past those it held when its length was taken; -1 when it
// cannot be read.
int index_grew(File& index, std::size_t entries);

} // namespace dulvan
