// The one reader of the user index: its entries in chunks by position, from any thread, and
// what a pass over them saw, so that two passes over an index the BBS rewrote in between can
// be told apart.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes.h"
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

// Whether two passes saw the same entries.
inline bool same_pass(const IndexPass& a, const IndexPass& b) {
    return a.count == b.count && a.digest == b.digest;
}

// An entry's term of the digest of a pass.
inline std::uint64_t digest_term(std::uint32_t name_key) {
    std::uint64_t key = name_key;
    return (key | key << 32) * 0x9E3779B97F4A7C15u;
}

constexpr std::size_t index_chunk_entries = 4096; // a read, on the reading thread's stack

enum class IndexRead {
    done,    // every entry from first up to end, or up to the file's end, was handed over
    stopped, // take refused an entry
    failed,  // a read failed
};

// Hands the whole entries from position first up to end, or to the file's end, to take a
// chunk at a time: take(entries, count) returns how many of them it took, fewer to stop. pass
// counts the entries taken. Reads by position: several threads may read one index at once.
template <typename TakeChunk>
IndexRead read_index_chunks(File& index, std::size_t first, std::size_t end, IndexPass* pass,
                            TakeChunk take) {
    unsigned char chunk[index_chunk_entries * index_entry_size];
    for (std::size_t at = first; at < end;) {
        std::size_t want = end - at < index_chunk_entries ? end - at : index_chunk_entries;
        long long got = file_read_at(index, chunk, want * index_entry_size,
                                     std::uint64_t{at} * index_entry_size);
        if (got < 0) return IndexRead::failed;
        std::size_t entries = static_cast<std::size_t>(got) / index_entry_size;
        std::size_t taken = take(static_cast<const unsigned char*>(chunk), entries);
        pass->count += taken;
        if (taken < entries) return IndexRead::stopped;
        at += entries;
        if (entries < want) break;
    }
    return IndexRead::done;
}

// Hands each whole entry (index_entry_size bytes) to take, which returns false to stop.
template <typename Take>
IndexRead read_index_entries(File& index, std::size_t first, std::size_t end, IndexPass* pass,
                             Take take) {
    return read_index_chunks(index, first, end, pass,
                             [&take](const unsigned char* entries, std::size_t count) {
                                 std::size_t i = 0;
                                 while (i < count && take(entries + i * index_entry_size))
                                     ++i;
                                 return i;
                             });
}

// Hands each entry's name key to take, which returns false to stop, and counts the keys into
// the pass's digest: a chunk's terms are summed apart, so that the loop keeps them in
// registers.
template <typename Take>
IndexRead read_name_keys(File& index, std::size_t first, std::size_t end, IndexPass* pass,
                         Take take) {
    return read_index_chunks(
        index, first, end, pass, [pass, &take](const unsigned char* entries, std::size_t count) {
            std::uint64_t digest = 0;
            std::size_t i = 0;
            for (; i < count; ++i) {
                std::uint32_t key = load_le32(entries + i * index_entry_size); // the name key
                digest += digest_term(key);
                if (!take(key)) break;
            }
            pass->digest += digest;
            return i;
        });
}

// Whether the index holds an entry past those it held when its length was taken; -1 when it
// cannot be read.
int index_grew(File& index, std::size_t entries);

} // namespace dulvan
