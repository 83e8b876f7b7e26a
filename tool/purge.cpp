#include "purge.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include <dulvan/binlog.h>
#include <dulvan/console.h>
#include <dulvan/file.h>
#include <dulvan/left_behind.h>
#include <dulvan/paths.h>
#include <dulvan/records.h>
#include <dulvan/rewrite.h>

#include "chunk_writer.h"
#include "fatal.h"
#include "log_chunks.h"
#include "log_place.h"
#include "log_users.h"
#include "progress.h"
#include "purge_messages.h"
#include "removed_lines.h"

using namespace dulvan;

namespace {

constexpr std::size_t log_record_size = binlog_record_size;

struct Purge {
    Rewrite rewrite;
    LogUsers users;
    LogChunks chunks;
    std::unique_ptr<RemovedLines> removed;
    std::uint64_t log_size; // the log's length when the run began
    bool reserved;          // room for the new log was asked for
    int passes;             // over the log: the first reads it whole, the others what was appended
    std::uint64_t records_read;
};

// The purge that fatal must undo when memory runs out deep inside a step.
Purge* active_purge = nullptr;

void roll_back_active_purge() {
    if (active_purge != nullptr) rewrite_rollback(&active_purge->rewrite);
}

// Room asked for the new log before it is written lets the filesystem lay it out in one
// piece. Its size is guessed from the first chunk's share of kept records, with a margin, so
// that a log that loses most of its records does not reserve what it will never use; where
// the disk has no such room the log is written without it, and what is left over is cut
// before the switch.
void reserve_room(Purge& purge, std::size_t read, std::size_t kept) {
    purge.reserved = true;
    if (read == 0 || purge.log_size <= read) return;
    double share = static_cast<double>(kept) / static_cast<double>(read);
    double guess = static_cast<double>(purge.log_size) * std::min(1.0, share * 1.1);
    if (guess > static_cast<double>(purge.chunks.written))
        file_reserve(purge.rewrite.work, static_cast<std::uint64_t>(guess)); // failure is fine
}

// The kept records of a chunk as runs of adjacent records, the removed ones as their lines;
// the bytes kept.
std::size_t sort_chunk(Purge& purge, std::size_t records, std::size_t* run_count) {
    LogChunks* chunks = &purge.chunks;
    FilePiece* runs = chunks->runs;
    std::size_t kept = 0;
    *run_count = 0;
    for (std::size_t i = 0; i < records; ++i) {
        if (!chunks->present[i]) {
            add_removed(purge.removed.get(), chunks->names[i].data(), chunks->names[i].size());
            continue;
        }
        const unsigned char* record = chunk_record(*chunks, i);
        FilePiece* last = *run_count > 0 ? &runs[*run_count - 1] : nullptr;
        if (last != nullptr && static_cast<const unsigned char*>(last->data) + last->size == record)
            last->size += log_record_size;
        else
            runs[(*run_count)++] = FilePiece{record, log_record_size};
        kept += log_record_size;
    }
    return kept;
}

// The kept runs of a chunk go to the writer thread; once the new log is in place, they go
// through the rewrite, which appends them only once the switch's mark says so.
bool hand_on(Purge& purge, ChunkWriter* writer, std::size_t run_count, std::size_t kept) {
    LogChunks* chunks = &purge.chunks;
    if (!purge.rewrite.switched)
        return hand_over(writer, chunks->turn, chunks->runs, run_count, kept);
    for (std::size_t i = 0; i < run_count; ++i)
        if (rewrite_write(&purge.rewrite, chunks->runs[i].data, chunks->runs[i].size) < 0)
            return false;
    return true;
}

// Looks up the users of the whole records of a chunk of have bytes, lists the removed ones and
// hands the kept ones to the writer, then reads on into the next buffer. Keyed all first, then
// looked up all at once: the look-ups do not wait on each other, so their cache misses overlap.
RewriteResult filter_chunk(Purge& purge, ChunkWriter* writer, std::size_t have) {
    LogChunks* chunks = &purge.chunks;
    std::size_t records = have / log_record_size;
    key_records(chunks, records);
    if (!find_users(&purge.users, chunks->keys.get(), chunks->present.get(), records,
                    purge.records_read))
        return RewriteResult::read_failed;
    std::size_t run_count = 0;
    std::size_t kept = sort_chunk(purge, records, &run_count);
    if (!purge.removed->held) flush_removed(purge.removed.get());
    // Before the switch a list that cannot be written stops the purge; after it, the purge is
    // done and only the list falls short.
    if (purge.removed->failed && !purge.rewrite.switched) return RewriteResult::write_failed;
    if (!purge.reserved) reserve_room(purge, have, kept); // before the first write
    if (!hand_on(purge, writer, run_count, kept)) return RewriteResult::write_failed;
    chunks->written += kept;
    purge.records_read += records;
    if (purge.passes == 1) show_progress(purge.records_read);
    // The next buffer must be written out before it is read into.
    if (!wait_for_writer(writer, chunk_buffers)) return RewriteResult::write_failed;
    take_turns(chunks, records * log_record_size, have);
    return RewriteResult::done;
}

// Copies the kept records from where the last pass stopped to the log's present end. The
// first pass writes its lines as it goes; the later ones run during the switch, while other
// programs wait on the log, so theirs wait too, for a reader of standard output that may be
// slow.
RewriteResult copy_kept(Rewrite* rewrite, void* context) {
    Purge& purge = *static_cast<Purge*>(context);
    LogChunks* chunks = &purge.chunks;
    purge.removed->held = purge.passes++ > 0;
    if (purge.passes == 1) start_progress(purge.log_size / log_record_size);
    ChunkWriter writer;
    // Once the new log is in place, what is copied is the few records written meanwhile, and
    // goes through the rewrite.
    start_writing(&writer, &rewrite->work, chunks->written, &chunks->written_back, chunks->turn,
                  !rewrite->switched);
    // Stopped on every way out of the pass.
    struct Stop {
        ChunkWriter* writer;
        ~Stop() { stop_writing(writer); }
    } stop{&writer};
    for (;;) {
        std::size_t room = chunk_size - chunks->held;
        long long read = rewrite_read(rewrite, chunks->in + chunks->held, room);
        if (read < 0) return RewriteResult::read_failed;
        RewriteResult filtered =
            filter_chunk(purge, &writer, chunks->held + static_cast<std::size_t>(read));
        if (filtered != RewriteResult::done) return filtered;
        if (static_cast<std::size_t>(read) < room) break;
    }
    // The passes after the first run while other programs wait on the log.
    end_progress();
    if (!wait_for_writer(&writer, 1)) return RewriteResult::write_failed;
    rewrite->held_back = chunks->held; // a record not yet whole
    // A reservation may have made the file longer than what was written; it is cut before the
    // switch, never after it, when other programs may have appended to the new log. A
    // trailing partial record is no failure; only a stop before the end is.
    // Only when it differs: a size set to what it is dirties the file on ext4, and the flush
    // under the lease then commits the journal for nothing.
    std::uint64_t size = 0;
    if (!rewrite->switched && (file_size(rewrite->work, &size) < 0 || size != chunks->written) &&
        file_set_size(rewrite->work, chunks->written) < 0)
        return RewriteResult::write_failed;
    return RewriteResult::done;
}

void begin_rewrite(Purge& purge, const char* interrupted) {
    Rewrite& rewrite = purge.rewrite;
    report_rewrite(rewrite, rewrite_begin(&rewrite, interrupted), false, false);
    if (rewrite.recovered)
        std::fprintf(stderr,
                     "%s: a purge cut short had left '%s' as a second name of the log itself; "
                     "that name is removed.\n",
                     program_name(), rewrite.backup_path);
}

// Formatted now: the interruption handler can format nothing.
void format_interrupted(char* message, std::size_t size, const char* log_path) {
    // On a terminal it covers the progress line first.
    int length =
        std::snprintf(message, size, "%s%.64s: interrupted; the log '%s' is unchanged (%s).\n",
                      progress_cover(), program_name(), log_path, none_removed);
    if (length < 0 || static_cast<std::size_t>(length) >= size)
        std::snprintf(message, size, "%.64s: interrupted; the log is unchanged.\n", program_name());
}

// Everything that can refuse the run is checked before the log changes. The work file is
// claimed first, before the log is opened, so that a second purge is refused at once.
std::unique_ptr<Purge> open_purge(const char* log_path, const char* interrupted) {
    std::unique_ptr<Purge> purge(new Purge());
    purge->removed.reset(new_removed_lines());
    if (!purge->removed) fatal_out_of_memory();
    report_rewrite(purge->rewrite,
                   rewrite_open(&purge->rewrite, log_path, backup_extension, purge_work_extension),
                   false, false);
    // The work file is claimed: every way out from here takes it back.
    active_purge = purge.get();
    set_fatal_cleanup(roll_back_active_purge);
    if (!make_chunks(&purge->chunks)) fatal_out_of_memory();
    if (file_size(purge->rewrite.original, &purge->log_size) < 0) purge->log_size = 0;
    choose_users(&purge->users, &purge->rewrite, purge->log_size, purge->chunks.in, chunk_records);
    begin_rewrite(*purge, interrupted);
    return purge;
}

// The lines held back during the switch, then what the commit did.
void report_commit(Purge& purge, RewriteResult result) {
    end_progress();
    RemovedLines* removed = purge.removed.get();
    bool switched = purge.rewrite.switched;
    if (switched) {
        removed->held = false;
        flush_removed(removed);
    }
    bool list_short = switched && removed->failed;
    if (list_short && result != RewriteResult::done)
        std::fprintf(stderr, "%s: %s.\n", program_name(), list_short_message);
    report_rewrite(purge.rewrite, result, true, removed->failed);
    if (list_short) fatal("%s.\n", list_short_message);
}

} // namespace

void purge_log() {
    char log_path[path_size];
    form_log_path(log_path);
    take_owner_of_ways(log_path);
    // A reader that quits early, or a file-size limit, must not kill the process half-way.
    ignore_write_signals();
    char interrupted[path_size + 256];
    format_interrupted(interrupted, sizeof interrupted, log_path);
    // Armed from the start, so that an interruption at any moment says what it left; there is
    // nothing to delete until the work file exists.
    rewrite_arm_interrupts(interrupted);
    // What a switch cut short left in the backup goes back into the log before anything else.
    {
        LeftBehind left;
        put_back_left_behind(log_path, &left);
        report_put_back(left);
    }
    std::unique_ptr<Purge> purge = open_purge(log_path, interrupted);
    // Until the switch the live log is only read: a failure or interruption before it deletes
    // the work file and leaves the installation as it was.
    RewriteResult result = rewrite_commit(&purge->rewrite, copy_kept, purge.get());
    set_fatal_cleanup(nullptr);
    active_purge = nullptr;
    report_commit(*purge, result);
}
