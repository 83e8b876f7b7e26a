/*
 * Allocates the buffers and lists for a chunked read of the log, keys each chunk's records, and
 * carries a cut-off record into the next buffer. make_chunks must succeed first. After that, in
 * and runs must match turn, so take_turns moves all three together.
 */
#include "log_chunks.h"

#include <cstring>
#include <new>

using namespace dulvan;

bool make_chunks(LogChunks* chunks) {
    for (int turn = 0; turn < chunk_buffers; ++turn) {
        chunks->buffers[turn] = page_buffer(chunk_size);
        // Adjacent kept records share a run, so the most runs come from kept and removed records
        // alternating: of 655, 328 kept ones, which is 655 / 2 + 1.
        chunks->run_lists[turn].reset(new (std::nothrow) FilePiece[chunk_records / 2 + 1]);
        if (!chunks->buffers[turn] || !chunks->run_lists[turn]) return false;
    }
    chunks->turn = 0;
    chunks->in = chunks->buffers[0].get();
    chunks->runs = chunks->run_lists[0].get();
    chunks->names.reset(new (std::nothrow) std::string_view[chunk_records]);
    chunks->keys.reset(new (std::nothrow) std::uint32_t[chunk_records]);
    chunks->present.reset(new (std::nothrow) bool[chunk_records]);
    chunks->held = 0;
    chunks->written = 0;
    chunks->written_back = 0;
    return chunks->names && chunks->keys && chunks->present;
}

void key_records(LogChunks* chunks, std::size_t records) {
    for (std::size_t i = 0; i < records; ++i)
        chunks->keys[i] = binlog_user_key(chunk_record(*chunks, i), &chunks->names[i]);
}

void take_turns(LogChunks* chunks, std::size_t used, std::size_t have) {
    int next = (chunks->turn + 1) % chunk_buffers;
    chunks->held = have - used;
    std::memcpy(chunks->buffers[next].get(), chunks->in + used, chunks->held);
    chunks->turn = next;
    chunks->in = chunks->buffers[next].get();
    chunks->runs = chunks->run_lists[next].get();
}
