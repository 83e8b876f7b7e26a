// The log read in chunks of whole records into buffers that take turns: the kept records of
// the chunks before are written from theirs while the next chunk is read and sorted. A partial
// record at the end of one read waits at the start of the next buffer for the rest of its
// bytes. The log is streamed, never held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "chunk_writer.h"
#include <dulvan/binlog.h>
#include <dulvan/file.h>

// Whole records a chunk, about 128 KiB, in four buffers, about 512 KiB in all.
constexpr std::size_t chunk_records = 655;
constexpr std::size_t chunk_size = chunk_records * dulvan::binlog_record_size;
constexpr int chunk_buffers = writer_slots;

struct LogChunks {
    dulvan::PageBuffer buffers[chunk_buffers];
    std::unique_ptr<dulvan::FilePiece[]> run_lists[chunk_buffers];
    int turn;                   // the buffer being read into, and its list of runs
    unsigned char* in;          // buffers[turn]
    dulvan::FilePiece* runs;    // run_lists[turn]
    std::size_t held;           // bytes of a partial record at the start of in
    std::uint64_t written;      // bytes of kept records handed to be written
    std::uint64_t written_back; // of those, the bytes the kernel was asked to write out
    // Per record of a chunk: its name, its key, whether its user is present.
    std::unique_ptr<std::string_view[]> names;
    std::unique_ptr<std::uint32_t[]> keys;
    std::unique_ptr<bool[]> present;
};

// The buffers and the lists; false when memory runs out.
bool make_chunks(LogChunks* chunks);

// The record of the chunk at index.
inline const unsigned char* chunk_record(const LogChunks& chunks, std::size_t index) {
    return chunks.in + index * dulvan::binlog_record_size;
}

// Keys the chunk's first records, their names into names.
void key_records(LogChunks* chunks, std::size_t records);

// Moves the partial record past used, of the have bytes in the chunk, to the start of the next
// buffer, which the writer must be done with, and reads on into that one.
void take_turns(LogChunks* chunks, std::size_t used, std::size_t have);
