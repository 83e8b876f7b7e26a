#include "purge.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string_view>

#include "chunk_writer.h"
#include "fatal.h"
#include "hints.h"
#include "purge_messages.h"
#include "shown_text.h"
#include <dulvan/binlog.h>
#include <dulvan/console.h>
#include <dulvan/file.h>
#include <dulvan/paths.h>
#include <dulvan/rewrite.h>
#include <dulvan/user_index.h>

using namespace dulvan;

namespace {

constexpr std::size_t log_record_size = binlog_record_size;

// Whole records a chunk, about 128 KiB, in four buffers that take turns, about 512 KiB in
// all: the log is streamed, never held whole.
constexpr std::size_t chunk_records = 655;
constexpr std::size_t chunk_size = chunk_records * log_record_size;
constexpr int chunk_buffers = writer_slots;

// The new log is written beside the old one under this extension, the DOS habit for a work
// file, and only renamed into place once it is complete.
constexpr char work_extension[] = ".$$$";

// The log in chunks of whole records; a partial record at the end of one read waits at the
// start of the next buffer for the rest of its bytes. The buffers take turns: the kept records
// of the chunks before are written from theirs while the next chunk is read and sorted.
struct LogChunks {
    PageBuffer buffers[chunk_buffers];
    std::unique_ptr<FilePiece[]> run_lists[chunk_buffers];
    int turn;                   // the buffer being read into, and its list of runs
    unsigned char* in;          // buffers[turn]
    FilePiece* runs;            // run_lists[turn]
    std::size_t held;           // bytes of a partial record at the start of in
    std::uint64_t written;      // bytes of kept records handed to be written
    std::uint64_t written_back; // of those, the bytes the kernel was asked to write out
    std::uint64_t log_size;     // the log's length when the run began
    bool reserved;              // room for the new log was asked for
    // Per record of a chunk: its name, its key, whether its user is present.
    std::unique_ptr<std::string_view[]> names;
    std::unique_ptr<std::uint32_t[]> keys;
    std::unique_ptr<bool[]> present;
};

// False when memory runs out.
bool make_chunks(LogChunks* chunks) {
    for (int turn = 0; turn < chunk_buffers; ++turn) {
        chunks->buffers[turn] = page_buffer(chunk_size);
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
    chunks->log_size = 0;
    chunks->reserved = false;
    return chunks->names && chunks->keys && chunks->present;
}

// The "Removing" lines, written to standard output a chunk at a time.
struct RemovedLines {
    char text[64 * 1024];
    std::size_t length;
    Terminal terminal; // names on a terminal are shown as it can show them
    bool held;         // interruptions are held off: keep the lines until they are not
    bool reader_gone;  // standard output is a pipe nobody reads: the lines go nowhere
    bool failed;       // a write failed: the list is incomplete
};

constexpr char removing_head[] = "Removing '";
constexpr char removing_tail[] = "'...\n";
constexpr std::size_t removing_line_max =
    sizeof removing_head - 1 + binlog_user_name_room * shown_byte_max + sizeof removing_tail - 1;

// A reader that has gone (| head) is no failure: the purge goes on without its lines.
void flush_removed(RemovedLines* lines) {
    if (lines->length > 0 && !lines->reader_gone && !lines->failed) {
        StreamWrite wrote = write_stream(stdout, lines->text, lines->length);
        lines->reader_gone = wrote == StreamWrite::reader_gone;
        lines->failed = wrote == StreamWrite::failed;
    }
    lines->length = 0;
}

void add_removed(RemovedLines* lines, const char* name, std::size_t length) {
    // Held lines are only flushed early when a switch finds more removals than the buffer
    // holds; the records appended during a switch are few.
    if (sizeof lines->text - lines->length < removing_line_max) flush_removed(lines);
    char* at = lines->text + lines->length;
    std::memcpy(at, removing_head, sizeof removing_head - 1);
    at += sizeof removing_head - 1;
    // Names come from remote callers: on a terminal, none may move the cursor or rewrite
    // the screen. Elsewhere a name stays byte for byte.
    at = show_text(at, name, length, lines->terminal);
    std::memcpy(at, removing_tail, sizeof removing_tail - 1);
    at += sizeof removing_tail - 1;
    lines->length = static_cast<std::size_t>(at - lines->text);
}

// Reads the user index the way a single lookup finds it, before anything is changed: an index
// that cannot be read, or one that holds nobody, would make every record look like a missing
// user's.
void load_users(UserKeySet* users) {
    IndexLoad load = load_user_keys(users);
    report_index(load, load == IndexLoad::loaded && users->key_count == 0);
}

struct Purge {
    Rewrite rewrite;
    UserKeySet users;
    // The set holds the index's users, or the keys of the log's first covered records, those
    // the index holds: a record past them is looked up in the index apart.
    std::uint64_t covered;
    std::uint64_t looked_up; // records looked up so far, in the log's order
    LogChunks chunks;
    std::unique_ptr<RemovedLines> removed;
    int passes; // over the log: the first reads it whole, the others what was appended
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
    LogChunks* chunks = &purge.chunks;
    chunks->reserved = true;
    if (read == 0 || chunks->log_size <= read) return;
    double share = static_cast<double>(kept) / static_cast<double>(read);
    double guess = static_cast<double>(chunks->log_size) * std::min(1.0, share * 1.1);
    if (guess > static_cast<double>(chunks->written))
        file_reserve(purge.rewrite.work, static_cast<std::uint64_t>(guess)); // failure is fine
}

// Records appended past those the set was made for, from first on: their keys are looked up
// in a set of their own, for which the index is read once more. False when it cannot be.
bool find_appended_users(Purge& purge, std::size_t first, std::size_t records) {
    LogChunks* chunks = &purge.chunks;
    UserKeySet appended;
    std::size_t count = records - first;
    if (!make_room_for_keys(&appended, count)) return false;
    std::copy(chunks->keys.get() + first, chunks->keys.get() + records, appended.keys.get());
    if (keep_keys_of_users(&appended, count) != IndexLoad::loaded) return false;
    has_user_keys(appended, chunks->keys.get() + first, chunks->present.get() + first, count);
    return true;
}

// Keys all records of a chunk first, then looks them all up: the look-ups do not wait on each
// other, so their cache misses overlap. False when the index cannot be read for records past
// those the set was made for.
bool find_users(Purge& purge, std::size_t records) {
    LogChunks* chunks = &purge.chunks;
    for (std::size_t i = 0; i < records; ++i)
        chunks->keys[i] = binlog_user_key(chunks->in + i * log_record_size, &chunks->names[i]);
    has_user_keys(purge.users, chunks->keys.get(), chunks->present.get(), records);
    std::uint64_t first = purge.looked_up;
    purge.looked_up += records;
    if (purge.covered >= purge.looked_up) return true;
    std::size_t from = purge.covered > first ? static_cast<std::size_t>(purge.covered - first) : 0;
    return find_appended_users(purge, from, records);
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
        const unsigned char* record = chunks->in + i * log_record_size;
        FilePiece* last = *run_count > 0 ? &runs[*run_count - 1] : nullptr;
        if (last != nullptr && static_cast<const unsigned char*>(last->data) + last->size == record)
            last->size += log_record_size;
        else
            runs[(*run_count)++] = FilePiece{record, log_record_size};
        kept += log_record_size;
    }
    return kept;
}

// Moves the partial record at the end of the chunk to the start of the next buffer, which
// the writer is done with, and reads on into that one.
void take_turns(LogChunks* chunks, std::size_t used, std::size_t have) {
    int next = (chunks->turn + 1) % chunk_buffers;
    chunks->held = have - used;
    std::memcpy(chunks->buffers[next].get(), chunks->in + used, chunks->held);
    chunks->turn = next;
    chunks->in = chunks->buffers[next].get();
    chunks->runs = chunks->run_lists[next].get();
}

// Copies the kept records from where the last pass stopped to the log's present end. The
// first pass writes its lines as it goes; the later ones run during the switch, while other
// programs wait on the log, so theirs wait too, for a reader of standard output that may be
// slow.
RewriteResult copy_kept(Rewrite* rewrite, void* context) {
    Purge& purge = *static_cast<Purge*>(context);
    LogChunks* chunks = &purge.chunks;
    purge.removed->held = purge.passes++ > 0;
    ChunkWriter writer;
    start_writing(&writer, &rewrite->work, chunks->written, &chunks->written_back, chunks->turn);
    // Stopped on every way out of the pass.
    struct Stop {
        ChunkWriter* writer;
        ~Stop() { stop_writing(writer); }
    } stop{&writer};
    for (;;) {
        std::size_t room = chunk_size - chunks->held;
        long long read = file_read(rewrite->original, chunks->in + chunks->held, room);
        if (read < 0) return RewriteResult::read_failed;
        std::size_t have = chunks->held + static_cast<std::size_t>(read);
        std::size_t records = have / log_record_size;
        if (!find_users(purge, records)) return RewriteResult::read_failed;
        std::size_t run_count = 0;
        std::size_t kept = sort_chunk(purge, records, &run_count);
        if (!purge.removed->held) flush_removed(purge.removed.get());
        // Before the switch a list that cannot be written stops the purge; after it, the
        // purge is done and only the list falls short.
        if (purge.removed->failed && !rewrite->switched) return RewriteResult::write_failed;
        if (!chunks->reserved) reserve_room(purge, have, kept); // before the first write
        if (!hand_over(&writer, chunks->turn, chunks->runs, run_count, kept))
            return RewriteResult::write_failed;
        chunks->written += kept;
        // The next buffer must be written out before it is read into.
        if (!wait_for_writer(&writer, chunk_buffers)) return RewriteResult::write_failed;
        take_turns(chunks, records * log_record_size, have);
        if (static_cast<std::size_t>(read) < room) break;
    }
    if (!wait_for_writer(&writer, 1)) return RewriteResult::write_failed;
    // A reservation may have made the file longer than what was written; it is cut before the
    // switch, never after it, when other programs may have appended to the new log. A
    // trailing partial record is no failure; only a stop before the end is.
    if (!rewrite->switched && file_set_size(rewrite->work, chunks->written) < 0)
        return RewriteResult::write_failed;
    return RewriteResult::done;
}

// The entries that the index holds, as its size says; 0 when it cannot be had.
std::uint64_t index_entries() {
    File index = open_config_file("USERSIDX.BBS", "rb");
    std::uint64_t size = 0;
    if (!index || file_size(index, &size) < 0) return 0;
    return size / index_entry_size;
}

// The keys of the log's own names, read from its start up to records of them; false when the
// log cannot be read. The log is then read again from its start.
bool key_log_names(Purge& purge, std::uint64_t records) {
    if (!make_room_for_keys(&purge.users, static_cast<std::size_t>(records)))
        fatal("out of memory.\n");
    LogChunks* chunks = &purge.chunks;
    std::uint32_t* keys = purge.users.keys.get();
    std::uint64_t keyed = 0;
    while (keyed < records) {
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk_records, records - keyed));
        long long read = file_read(purge.rewrite.original, chunks->in, want * log_record_size);
        if (read < 0) return false;
        std::size_t whole = static_cast<std::size_t>(read) / log_record_size;
        std::string_view name;
        for (std::size_t i = 0; i < whole; ++i)
            keys[keyed++] = binlog_user_key(chunks->in + i * log_record_size, &name);
        if (whole < want) break;
    }
    purge.covered = keyed;
    return file_seek(purge.rewrite.original, 0) == 0;
}

// The key set is made of the index's users or, for an index of many more users than the log
// has records, of the log's own names, of which only those the index holds are kept: the
// index is then streamed past them instead of held. Measured, the second costs as much time
// at a hundred users a record and more at ten (each user is looked up in the log's keys,
// which outgrow the caches), but far less memory.
constexpr std::uint64_t users_a_record_for_log_keys = 16;

void choose_users(Purge& purge) {
    std::uint64_t records = purge.chunks.log_size / log_record_size;
    std::uint64_t entries = index_entries();
    purge.looked_up = 0;
    if (entries / users_a_record_for_log_keys <= records ||
        records >= std::numeric_limits<std::uint32_t>::max()) {
        load_users(&purge.users);
        purge.covered = std::numeric_limits<std::uint64_t>::max();
        return;
    }
    if (!key_log_names(purge, records)) fatal("error processing BINLOG record.\n");
    report_index(keep_keys_of_users(&purge.users, static_cast<std::size_t>(purge.covered)), false);
}

void form_log_path(char* log_path) {
    Hint message;
    if (const char* hint = proboard_hint())
        fail(say(&message, "unable to backup file '%s\\BINLOG.PB'", bbs_directory()), hint);
    const char* directory = bbs_directory();
    char backup[path_size], work[path_size];
    if (join_path(log_path, path_size, directory, binlog_name) < 0 ||
        change_extension(backup, sizeof backup, log_path, ".BAK") == nullptr ||
        change_extension(work, sizeof work, log_path, work_extension) == nullptr)
        fail(say(&message, "directory '%s' is too long for the paths of its log", directory),
             long_path_hint(directory));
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
    int length =
        std::snprintf(message, size, "%.64s: interrupted; the log '%s' is unchanged (%s).\n",
                      program_name(), log_path, none_removed);
    if (length < 0 || static_cast<std::size_t>(length) >= size)
        std::strcpy(message, "dulvan: interrupted; the log is unchanged.\n");
}

// Run as root, the purge takes the identity of the user who owns the way to the BBS directory
// or to the data directory before it opens anything there; a way of two users is refused.
void take_owner_of_ways(const char* log_path) {
    WayOwners owners;
    Hint message;
    RewriteResult result = rewrite_take_way_owner(bbs_directory(), &owners);
    if (result != RewriteResult::done)
        refuse_way(say(&message, "unable to backup file '%s'", log_path), result, owners);
    const char* index_path = config_path("USERSIDX.BBS");
    if (index_path == nullptr) return; // reported when the index is loaded
    char folder[path_size];
    std::snprintf(folder, sizeof folder, "%s", index_path);
    *std::strrchr(folder, '\\') = '\0';
    result = rewrite_take_way_owner(folder, &owners);
    if (result != RewriteResult::done) {
        ShownText shown;
        refuse_way(say(&message, "unable to open file '%s'", shown_on_stderr(&shown, index_path)),
                   result, owners);
    }
}

} // namespace

void purge_log() {
    char log_path[path_size];
    form_log_path(log_path);
    take_owner_of_ways(log_path);
    // A reader that quits early, or a file-size limit, must not kill the process half-way.
    ignore_write_signals();
    char interrupted[path_size + 128];
    format_interrupted(interrupted, sizeof interrupted, log_path);
    // Armed from the start, so that an interruption at any moment says what it left; there is
    // nothing to delete until the work file exists.
    rewrite_arm_interrupts(interrupted);

    // Everything that can refuse the run is checked before the log changes. The work file is
    // claimed first, before the log is opened, so that a second purge is refused at once.
    std::unique_ptr<Purge> purge(new Purge());
    purge->removed.reset(new (std::nothrow) RemovedLines());
    if (!purge->removed) fatal("out of memory.\n");
    purge->removed->terminal = terminal_kind(stdout);
    report_rewrite(purge->rewrite, rewrite_open(&purge->rewrite, log_path, ".BAK", work_extension),
                   false, false);
    // The work file is claimed: every way out from here takes it back.
    active_purge = purge.get();
    set_fatal_cleanup(roll_back_active_purge);
    if (!make_chunks(&purge->chunks)) fatal("out of memory.\n");
    if (file_size(purge->rewrite.original, &purge->chunks.log_size) < 0) purge->chunks.log_size = 0;
    choose_users(*purge);
    begin_rewrite(*purge, interrupted);

    // Until the switch the live log is only read: a failure or interruption before it deletes
    // the work file and leaves the installation as it was.
    RewriteResult result = rewrite_commit(&purge->rewrite, copy_kept, purge.get());
    set_fatal_cleanup(nullptr);
    active_purge = nullptr;
    RemovedLines* removed = purge->removed.get();
    bool switched = purge->rewrite.switched;
    if (switched) {
        removed->held = false;
        flush_removed(removed);
    }
    bool list_short = switched && removed->failed;
    if (list_short && result != RewriteResult::done)
        std::fprintf(stderr, "%s: %s.\n", program_name(), list_short_message);
    report_rewrite(purge->rewrite, result, true, removed->failed);
    if (list_short) fatal("%s.\n", list_short_message);
}
