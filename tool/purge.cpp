#include "purge.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "fatal.h"
#include "host.h"
#include "rewrite.h"
#include <dulvan/paths.h>
#include <dulvan/user_index.h>

using namespace dulvan;

namespace {

// BINLOG.PB is a plain sequence of 200-byte records:
//   offset 0  9 bytes not interpreted here
//   offset 9  user name, ended by a NUL or by the record's end
constexpr std::size_t log_record_size = 200;
constexpr std::size_t user_name_offset = 9;
constexpr std::size_t user_name_room = log_record_size - user_name_offset;
static_assert(user_name_room == 191, "a name fills at most the rest of its record");

// Whole records a chunk, about 512 KiB: the log is streamed, never held whole.
constexpr std::size_t chunk_records = 2621;
constexpr std::size_t chunk_size = chunk_records * log_record_size;

// The new log is written beside the old one under this extension, the DOS habit for a work
// file, and only renamed into place once it is complete.
constexpr char work_extension[] = ".$$$";

// The log in chunks of whole records; a partial record at the end of one read waits at the
// start of the buffer for the rest of its bytes.
struct LogChunks {
    PageBuffer in;
    std::size_t held;       // bytes of a partial record at the start of in
    std::uint64_t written;  // bytes of kept records in the work file
    std::uint64_t log_size; // the log's length when the run began
    bool reserved;          // room for the new log was asked for
    // Per record of a chunk: its name, its key, whether its user is present.
    std::unique_ptr<std::string_view[]> names;
    std::unique_ptr<std::uint32_t[]> keys;
    std::unique_ptr<bool[]> present;
    // The runs of kept records, written straight from the chunk.
    std::unique_ptr<HostPiece[]> runs;
};

// False when memory runs out.
bool make_chunks(LogChunks* chunks) {
    chunks->in = host_page_buffer(chunk_size);
    chunks->names.reset(new (std::nothrow) std::string_view[chunk_records]);
    chunks->keys.reset(new (std::nothrow) std::uint32_t[chunk_records]);
    chunks->present.reset(new (std::nothrow) bool[chunk_records]);
    chunks->runs.reset(new (std::nothrow) HostPiece[chunk_records / 2 + 1]);
    chunks->held = 0;
    chunks->written = 0;
    chunks->log_size = 0;
    chunks->reserved = false;
    return chunks->in && chunks->names && chunks->keys && chunks->present && chunks->runs;
}

enum class CopyResult { done, read_failed, write_failed };

// The "Removing" lines, written to standard output a chunk at a time.
struct RemovedLines {
    char text[64 * 1024];
    std::size_t length;
    bool escape_controls; // standard output is a terminal
    bool held;            // interruptions are held off: keep the lines until they are not
};

constexpr char removing_head[] = "Removing '";
constexpr char removing_tail[] = "'...\n";
constexpr std::size_t escaped_byte_size = 4; // \xHH
constexpr std::size_t removing_line_max =
    sizeof removing_head - 1 + user_name_room * escaped_byte_size + sizeof removing_tail - 1;

// Output errors on standard output are not reported, as for every message.
void flush_removed(RemovedLines* lines) {
    if (lines->length > 0) host_write_stream(stdout, lines->text, lines->length);
    lines->length = 0;
}

bool is_control(unsigned char byte) {
    return byte < 0x20 || byte == 0x7F;
}

// Names come from remote callers: on a terminal a control byte is shown as \xHH, so that a
// name cannot move the cursor or rewrite the screen. Elsewhere the name stays byte for byte.
char* append_name(char* at, const char* name, std::size_t length, bool escape_controls) {
    if (!escape_controls) {
        std::memcpy(at, name, length);
        return at + length;
    }
    static const char hex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char byte = static_cast<unsigned char>(name[i]);
        if (!is_control(byte)) {
            *at++ = name[i];
            continue;
        }
        *at++ = '\\';
        *at++ = 'x';
        *at++ = hex[byte >> 4];
        *at++ = hex[byte & 0xF];
    }
    return at;
}

void add_removed(RemovedLines* lines, const char* name, std::size_t length) {
    // Held lines are only flushed early when a switch finds more removals than the buffer
    // holds; the records appended during a switch are few.
    if (sizeof lines->text - lines->length < removing_line_max) flush_removed(lines);
    char* at = lines->text + lines->length;
    std::memcpy(at, removing_head, sizeof removing_head - 1);
    at += sizeof removing_head - 1;
    at = append_name(at, name, length, lines->escape_controls);
    std::memcpy(at, removing_tail, sizeof removing_tail - 1);
    at += sizeof removing_tail - 1;
    lines->length = static_cast<std::size_t>(at - lines->text);
}

// The user name of a record: up to its first NUL, or to the record's end.
std::string_view user_name(const unsigned char* record) {
    const char* name = reinterpret_cast<const char*>(record + user_name_offset);
    const void* nul = std::memchr(name, '\0', user_name_room);
    return std::string_view(name,
                            nul != nullptr ? static_cast<const char*>(nul) - name : user_name_room);
}

// Ends with "unable to <action> file '<path>'.", naming the variable to set when the path's
// drive has no folder on this host.
[[noreturn]] void fatal_file(const char* action, const char* path) {
    if (char drive = host_unmapped_drive(path))
        fatal("unable to %s file '%s' (drive %c: has no folder: set DOS_DRIVE_%c).\n", action, path,
              drive, drive);
    fatal("unable to %s file '%s'.\n", action, path);
}

// Reads the user index the way a single lookup finds it, before anything is changed: an index
// that cannot be read would otherwise make every record look like a missing user's.
void load_users(UserKeySet* users) {
    switch (load_user_keys(users)) {
    case IndexLoad::loaded:
        return;
    case IndexLoad::no_memory:
        fatal("out of memory.\n");
    case IndexLoad::no_config: {
        const char* config = system_path("CONFIG.PRO");
        fatal_file("read", config != nullptr ? config : "CONFIG.PRO");
    }
    case IndexLoad::no_index:
        break;
    }
    const char* index_path = config_path("USERSIDX.BBS");
    if (index_path == nullptr)
        fatal("path of file 'USERSIDX.BBS' in the data directory is too long.\n");
    fatal_file("open", index_path);
}

struct Purge {
    Rewrite rewrite;
    const UserKeySet* users;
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
        host_reserve(purge.rewrite.work, static_cast<std::uint64_t>(guess)); // failure is fine
}

// Keys all records of a chunk first, then looks them all up: the look-ups do not wait on each
// other, so their cache misses overlap.
void find_users(Purge& purge, std::size_t records) {
    LogChunks* chunks = &purge.chunks;
    for (std::size_t i = 0; i < records; ++i) {
        chunks->names[i] = user_name(chunks->in.get() + i * log_record_size);
        chunks->keys[i] = name_key(chunks->names[i].data(), chunks->names[i].size());
    }
    has_user_keys(*purge.users, chunks->keys.get(), chunks->present.get(), records);
}

// The kept records of a chunk as runs of adjacent records, the removed ones as their lines;
// the bytes kept.
std::size_t sort_chunk(Purge& purge, std::size_t records, std::size_t* run_count) {
    LogChunks* chunks = &purge.chunks;
    HostPiece* runs = chunks->runs.get();
    std::size_t kept = 0;
    *run_count = 0;
    for (std::size_t i = 0; i < records; ++i) {
        if (!chunks->present[i]) {
            add_removed(purge.removed.get(), chunks->names[i].data(), chunks->names[i].size());
            continue;
        }
        const unsigned char* record = chunks->in.get() + i * log_record_size;
        HostPiece* last = *run_count > 0 ? &runs[*run_count - 1] : nullptr;
        if (last != nullptr && static_cast<const unsigned char*>(last->data) + last->size == record)
            last->size += log_record_size;
        else
            runs[(*run_count)++] = HostPiece{record, log_record_size};
        kept += log_record_size;
    }
    return kept;
}

// Copies the kept records from where the last pass stopped to the log's present end. The
// first pass writes its lines as it goes; the later ones run during the switch, while other
// programs wait on the log, so theirs wait too, for a reader of standard output that may be
// slow.
RewriteResult copy_kept(Rewrite* rewrite, void* context) {
    Purge& purge = *static_cast<Purge*>(context);
    LogChunks* chunks = &purge.chunks;
    purge.removed->held = purge.passes++ > 0;
    for (;;) {
        std::size_t room = chunk_size - chunks->held;
        long long read = host_read(rewrite->original, chunks->in.get() + chunks->held, room);
        if (read < 0) return RewriteResult::read_failed;
        std::size_t have = chunks->held + static_cast<std::size_t>(read);
        std::size_t records = have / log_record_size;
        find_users(purge, records);
        std::size_t run_count = 0;
        std::size_t kept = sort_chunk(purge, records, &run_count);
        if (!purge.removed->held) flush_removed(purge.removed.get());
        if (run_count > 0) {
            if (host_write_pieces(rewrite->work, chunks->runs.get(), run_count) < 0)
                return RewriteResult::write_failed;
            chunks->written += kept;
        }
        if (!chunks->reserved) reserve_room(purge, have, kept);
        std::size_t used = records * log_record_size;
        chunks->held = have - used;
        std::memmove(chunks->in.get(), chunks->in.get() + used, chunks->held);
        if (static_cast<std::size_t>(read) < room) break;
    }
    // A reservation may have made the file longer than what was written. A trailing partial
    // record is no failure; only a stop before the end is.
    if (host_set_size(rewrite->work, chunks->written) < 0) return RewriteResult::write_failed;
    return RewriteResult::done;
}

void form_log_path(char* log_path) {
    const char* directory = bbs_directory();
    char backup[path_size], work[path_size];
    if (join_path(log_path, path_size, directory, "BINLOG.PB") < 0 ||
        change_extension(backup, sizeof backup, log_path, ".BAK") == nullptr ||
        change_extension(work, sizeof work, log_path, work_extension) == nullptr)
        fatal("directory '%s' is too long for the paths of its log.\n", directory);
}

// Ends with the message for a rewrite that failed, or says how a finished switch fell short.
void report(const Rewrite& rewrite, RewriteResult result) {
    switch (result) {
    case RewriteResult::done:
        return;
    case RewriteResult::missing:
        if (host_unmapped_drive(rewrite.path) != 0) fatal_file("backup", rewrite.path);
        fatal("unable to backup file '%s' (no such file).\n", rewrite.path);
    case RewriteResult::not_regular:
    case RewriteResult::backup_failed:
        fatal("unable to backup file '%s'.\n", rewrite.path);
    case RewriteResult::backup_exists:
        fatal("unable to backup file '%s' (backup '%s' already exists).\n", rewrite.path,
              rewrite.backup_path);
    case RewriteResult::in_use:
        fatal("unable to backup file '%s' (in use by another program).\n", rewrite.path);
    case RewriteResult::work_busy:
        fatal("unable to create file '%s' (another purge is running).\n", rewrite.work_path);
    case RewriteResult::work_failed:
        fatal_file("create", rewrite.work_path);
    case RewriteResult::read_failed:
        fatal("error processing BINLOG record.\n");
    case RewriteResult::write_failed:
        fatal("unable to write file '%s'.\n", rewrite.path);
    case RewriteResult::place_failed:
        fatal("unable to create file '%s'.\n", rewrite.path);
    case RewriteResult::still_open:
        fatal("the purge is done, but another program still has the old log open; what it "
              "writes now goes to '%s'.\n",
              rewrite.backup_path);
    case RewriteResult::late_failed:
        fatal("the purge is done, but records written to the log during the switch could not "
              "be copied; they are in '%s'.\n",
              rewrite.backup_path);
    case RewriteResult::not_durable:
        fatal("unable to write the folder of file '%s' to disk; the purge is done, but a power "
              "cut may still undo it.\n",
              rewrite.path);
    }
}

void begin_rewrite(Purge& purge, const char* interrupted) {
    Rewrite& rewrite = purge.rewrite;
    report(rewrite, rewrite_begin(&rewrite, interrupted));
    if (rewrite.recovered)
        std::fprintf(stderr,
                     "%s: a purge cut short had left '%s' as a second name of the log itself; "
                     "that name is removed.\n",
                     program_name(), rewrite.backup_path);
}

// Formatted now: the interruption handler can format nothing.
void format_interrupted(char* message, std::size_t size, const char* log_path) {
    int length = std::snprintf(message, size, "%.64s: interrupted; the log '%s' is unchanged.\n",
                               program_name(), log_path);
    if (length < 0 || static_cast<std::size_t>(length) >= size)
        std::strcpy(message, "dulvan: interrupted; the log is unchanged.\n");
}

bool switch_done(RewriteResult result) {
    return result == RewriteResult::done || result == RewriteResult::still_open ||
           result == RewriteResult::late_failed || result == RewriteResult::not_durable;
}

} // namespace

void purge_log() {
    char log_path[path_size];
    form_log_path(log_path);
    // A reader that quits early, or a file-size limit, must not kill the process half-way.
    host_ignore_write_signals();
    char interrupted[path_size + 128];
    format_interrupted(interrupted, sizeof interrupted, log_path);
    // Armed from the start, so that an interruption at any moment says what it left; there is
    // nothing to delete until the work file exists.
    host_arm_interrupts(nullptr, interrupted);

    // Everything that can refuse the run is checked before anything is created.
    std::unique_ptr<Purge> purge(new Purge());
    report(purge->rewrite, rewrite_open(&purge->rewrite, log_path, ".BAK", work_extension));
    UserKeySet users;
    load_users(&users);
    purge->users = &users;
    purge->removed.reset(new (std::nothrow) RemovedLines());
    if (!make_chunks(&purge->chunks) || !purge->removed) fatal("out of memory.\n");
    purge->removed->escape_controls = host_is_terminal(stdout);
    if (host_file_size(purge->rewrite.original, &purge->chunks.log_size) < 0)
        purge->chunks.log_size = 0;

    active_purge = purge.get();
    set_fatal_cleanup(roll_back_active_purge);
    begin_rewrite(*purge, interrupted);
    // The chunks are the buffers; the streams' own would only add a copy.
    if (std::setvbuf(purge->rewrite.original.get(), nullptr, _IONBF, 0) != 0 ||
        std::setvbuf(purge->rewrite.work.get(), nullptr, _IONBF, 0) != 0)
        fatal("unable to write file '%s'.\n", log_path);

    // Until the switch the live log is only read: a failure or interruption before it deletes
    // the work file and leaves the installation as it was.
    RewriteResult result = rewrite_commit(&purge->rewrite, copy_kept, purge.get());
    set_fatal_cleanup(nullptr);
    active_purge = nullptr;
    if (switch_done(result)) {
        purge->removed->held = false;
        flush_removed(purge->removed.get());
    }
    report(purge->rewrite, result);
}
