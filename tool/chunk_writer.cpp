#include "chunk_writer.h"

using namespace dulvan;

namespace {

// Writes out behind the purge every few megabytes.
constexpr std::uint64_t writeback_step = 8u << 20;

// Writes the runs into the work file; false when that fails.
bool write_runs(ChunkWriter* writer, const FilePiece* runs, std::size_t count,
                std::uint64_t bytes) {
    if (file_write_pieces(*writer->work, runs, count) < 0) return false;
    writer->done += bytes;
    std::uint64_t* back = writer->written_back;
    // With *back at 0, a done of 5 MiB asks for nothing; at 10 MiB the whole 10 MiB is started and
    // *back moves there.
    if (writer->done - *back >= writeback_step) {
        file_start_writeback(*writer->work, *back, writer->done - *back);
        *back = writer->done;
    }
    return true;
}

void run_writer(void* context) {
    ChunkWriter& writer = *static_cast<ChunkWriter*>(context);
    std::unique_lock<std::mutex> hold(writer.lock);
    for (;;) {
        while (writer.queued == 0 && !writer.stop) {
            writer.writer_asleep = true;
            writer.changed.wait(hold);
            writer.writer_asleep = false;
        }
        if (writer.queued == 0) return;
        int turn = writer.first;
        // After a failure the rest is dropped: the purge stops at its next hand-over.
        if (!writer.failed) {
            hold.unlock();
            bool wrote =
                write_runs(&writer, writer.runs[turn], writer.run_counts[turn], writer.bytes[turn]);
            hold.lock();
            writer.failed = !wrote;
        }
        writer.first = (turn + 1) % writer_slots;
        --writer.queued;
        if (writer.caller_asleep) writer.changed.notify_all();
    }
}

} // namespace

void start_writing(ChunkWriter* writer, File* work, std::uint64_t done, std::uint64_t* written_back,
                   int turn, bool own_thread) {
    writer->work = work;
    writer->done = done;
    writer->written_back = written_back;
    writer->first = turn;
    writer->queued = 0;
    writer->failed = false;
    writer->stop = false;
    writer->writer_asleep = false;
    writer->caller_asleep = false;
    writer->thread = own_thread ? start_thread(run_writer, writer) : nullptr;
}

bool hand_over(ChunkWriter* writer, int turn, const FilePiece* runs, std::size_t run_count,
               std::uint64_t bytes) {
    if (writer->thread == nullptr) {
        writer->failed = writer->failed || !write_runs(writer, runs, run_count, bytes);
        return !writer->failed;
    }
    std::lock_guard<std::mutex> hold(writer->lock);
    if (writer->failed) return false;
    writer->runs[turn] = runs;
    writer->run_counts[turn] = run_count;
    writer->bytes[turn] = bytes;
    ++writer->queued;
    if (writer->writer_asleep) writer->changed.notify_all();
    return true;
}

bool wait_for_writer(ChunkWriter* writer, int limit) {
    std::unique_lock<std::mutex> hold(writer->lock);
    while (writer->queued >= limit) {
        writer->caller_asleep = true;
        writer->changed.wait(hold);
        writer->caller_asleep = false;
    }
    return !writer->failed;
}

void stop_writing(ChunkWriter* writer) {
    if (writer->thread == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(writer->lock);
        writer->stop = true;
        writer->changed.notify_all();
    }
    join_thread(writer->thread);
    writer->thread = nullptr;
}
