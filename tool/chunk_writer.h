// The kept records of the log, written into the work file on a thread of their own while the
// next chunks are read and sorted: the chunks handed over wait in their buffers, in order,
// until they are written. Where no thread can be started, each chunk is written when it is
// handed over. The kernel is asked to write the new log out behind the writes, some megabytes
// at a time, so that the flush before the switch has little left to do.
//
//   ChunkWriter writer;
//   start_writing(&writer, &work, bytes_so_far, &written_back, first_turn);
//   ... hand_over(&writer, turn, runs, count, bytes); wait_for_writer(&writer, slots) ...
//   wait_for_writer(&writer, 1);   // all written
//   stop_writing(&writer);         // on every way out
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <dulvan/file.h>
#include <dulvan/thread.h>

// The buffers that take turns: one read into while the others wait to be written.
constexpr int writer_slots = 4;

struct ChunkWriter {
    dulvan::File* work;
    std::uint64_t done;          // bytes written
    std::uint64_t* written_back; // the caller's count, the writer's own while it runs
    dulvan::Thread* thread;
    std::mutex lock;
    std::condition_variable changed;
    const dulvan::FilePiece* runs[writer_slots]; // of each buffer handed over
    std::size_t run_counts[writer_slots];
    std::uint64_t bytes[writer_slots];
    int first;  // the buffer handed over first of those not yet written
    int queued; // how many are not yet written
    bool failed;
    bool stop;
    // Who sleeps on changed: each side wakes the other only then, not at every buffer.
    bool writer_asleep;
    bool caller_asleep;
};

// Starts a pass of writes into work, which holds done bytes, the bytes of which the kernel was
// asked to write out counted in written_back; the first buffer handed over is that of turn.
// Without own_thread (a pass of a few records, which a thread's start would only delay) each
// chunk is written as it is handed over.
void start_writing(ChunkWriter* writer, dulvan::File* work, std::uint64_t done,
                   std::uint64_t* written_back, int turn, bool own_thread = true);

// Hands over the runs of the buffer of turn, which stay untouched until they are written;
// false when a write failed.
bool hand_over(ChunkWriter* writer, int turn, const dulvan::FilePiece* runs, std::size_t run_count,
               std::uint64_t bytes);

// Waits until fewer than limit buffers wait to be written; false when a write failed.
bool wait_for_writer(ChunkWriter* writer, int limit);

// Ends the pass: what was handed over is written first, and the thread is joined. Safe to call
// more than once.
void stop_writing(ChunkWriter* writer);
