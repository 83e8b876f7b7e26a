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

struct Purge {
    char log_path[path_size];
    char backup_path[path_size];
    char work_path[path_size];
    File log;         // the live log, read where it stands
    File work;        // the new log, written beside it
    bool work_owned;  // the work file is this run's to delete
    bool log_renamed; // the old log stands under the backup's name, the new one not yet in place
};

// The purge that fatal must undo when memory runs out deep inside a step.
Purge* active_purge = nullptr;

// The log in chunks of whole records; a partial record at the end of one read waits at the
// start of the buffer for the rest of its bytes.
struct LogChunks {
    PageBuffer in;
    std::size_t held;       // bytes of a partial record at the start of in
    std::uint64_t written;  // bytes of kept records in the work file
    bool unsynced;          // the work file was never flushed to disk, or written since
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
    chunks->unsynced = true;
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

// The log cannot be backed up: says whether it is missing or an earlier backup is in the way.
[[noreturn]] void refuse_backup(const Purge& purge) {
    if (host_unmapped_drive(purge.log_path) != 0) fatal_file("backup", purge.log_path);
    HostEntry log = host_entry_kind(purge.log_path);
    if (log == HostEntry::missing)
        fatal("unable to backup file '%s' (no such file).\n", purge.log_path);
    if (log == HostEntry::regular && host_exists(purge.backup_path))
        fatal("unable to backup file '%s' (backup '%s' already exists).\n", purge.log_path,
              purge.backup_path);
    fatal("unable to backup file '%s'.\n", purge.log_path);
}

enum class Undone {
    all,         // the log is back as it was and the work file is gone
    backup_kept, // a new file of the log's name is in the way: the backup and work file stay
};

// Puts everything back as it was before the run. Once the log was renamed, a file another
// program made under its name meanwhile is neither deleted nor replaced.
Undone undo(Purge& purge, bool keep_complete_work) {
    host_hold_interrupts();
    host_disarm_interrupts();
    set_fatal_cleanup(nullptr);
    purge.work.reset();
    purge.log.reset();
    if (purge.log_renamed) {
        if (host_rename(purge.backup_path, purge.log_path) != 0) {
            if (purge.work_owned && !keep_complete_work) host_remove(purge.work_path);
            return Undone::backup_kept;
        }
        purge.log_renamed = false;
    }
    if (purge.work_owned) host_remove(purge.work_path);
    purge.work_owned = false;
    return Undone::all;
}

void undo_active_purge() {
    if (active_purge != nullptr) undo(*active_purge, false);
}

[[noreturn]] void fail_writing(Purge& purge) {
    if (undo(purge, false) == Undone::all) fatal("unable to write file '%s'.\n", purge.log_path);
    fatal("unable to write file '%s'; the old log is kept in '%s'.\n", purge.log_path,
          purge.backup_path);
}

[[noreturn]] void fail_reading(Purge& purge) {
    if (undo(purge, false) == Undone::all) fatal("error processing BINLOG record.\n");
    fatal("error processing BINLOG record; the old log is kept in '%s'.\n", purge.backup_path);
}

// The purged log is complete but cannot take the log's name.
[[noreturn]] void fail_placing(Purge& purge) {
    if (undo(purge, true) == Undone::all) fatal("unable to create file '%s'.\n", purge.log_path);
    fatal("unable to create file '%s': another file of that name is in the way; the old log is "
          "kept in '%s' and the purged log in '%s'.\n",
          purge.log_path, purge.backup_path, purge.work_path);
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

// Creates the work file, or takes over the one a dead run left; a run still going keeps it.
void claim_work_file(Purge& purge) {
    switch (host_claim_work_file(purge.work_path, &purge.work)) {
    case WorkClaim::claimed:
        break;
    case WorkClaim::busy:
        fatal("unable to create file '%s' (another purge is running).\n", purge.work_path);
    case WorkClaim::failed:
        fatal_file("create", purge.work_path);
    }
    // A run that finished between our checks and the claim has renamed the log away: the file
    // just claimed may then be its new log, which must not be emptied.
    if (!host_exists(purge.log_path) || host_exists(purge.backup_path)) {
        purge.work.reset();
        refuse_backup(purge);
    }
    purge.work_owned = true;
    if (host_truncate(purge.work) < 0 || host_copy_permissions(purge.work, purge.log) < 0) {
        purge.work.reset();
        host_remove(purge.work_path);
        fatal_file("create", purge.work_path);
    }
}

// Room asked for the new log before it is written lets the filesystem lay it out in one
// piece. Its size is guessed from the first chunk's share of kept records, with a margin, so
// that a log that loses most of its records does not reserve what it will never use; where
// the disk has no such room the log is written without it, and what is left over is cut
// before the switch.
void reserve_room(Purge& purge, LogChunks* chunks, std::size_t read, std::size_t kept) {
    chunks->reserved = true;
    if (read == 0 || chunks->log_size <= read) return;
    double share = static_cast<double>(kept) / static_cast<double>(read);
    double guess = static_cast<double>(chunks->log_size) * std::min(1.0, share * 1.1);
    if (guess > static_cast<double>(chunks->written))
        host_reserve(purge.work, static_cast<std::uint64_t>(guess)); // a hint: failure is fine
}

// Copies the kept records from where the last call stopped to the log's present end.
CopyResult copy_to_end(Purge& purge, const UserKeySet& users, LogChunks* chunks,
                       RemovedLines* removed) {
    unsigned char* in = chunks->in.get();
    std::string_view* names = chunks->names.get();
    std::uint32_t* keys = chunks->keys.get();
    bool* present = chunks->present.get();
    HostPiece* runs = chunks->runs.get();
    for (;;) {
        std::size_t room = chunk_size - chunks->held;
        long long read = host_read(purge.log, in + chunks->held, room);
        if (read < 0) return CopyResult::read_failed;
        std::size_t got = static_cast<std::size_t>(read);
        std::size_t have = chunks->held + got;
        std::size_t records = have / log_record_size;
        // All keys of the chunk first, then all look-ups: the look-ups do not wait on each
        // other, so their cache misses overlap.
        for (std::size_t i = 0; i < records; ++i) {
            names[i] = user_name(in + i * log_record_size);
            keys[i] = name_key(names[i].data(), names[i].size());
        }
        has_user_keys(users, keys, present, records);
        std::size_t run_count = 0;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < records; ++i) {
            if (!present[i]) {
                add_removed(removed, names[i].data(), names[i].size());
                continue;
            }
            const unsigned char* record = in + i * log_record_size;
            if (run_count > 0 && static_cast<const unsigned char*>(runs[run_count - 1].data) +
                                         runs[run_count - 1].size ==
                                     record)
                runs[run_count - 1].size += log_record_size;
            else
                runs[run_count++] = HostPiece{record, log_record_size};
            kept += log_record_size;
        }
        if (!removed->held) flush_removed(removed);
        if (run_count > 0) {
            if (host_write_pieces(purge.work, runs, run_count) < 0) return CopyResult::write_failed;
            chunks->written += kept;
            chunks->unsynced = true;
        }
        if (!chunks->reserved) reserve_room(purge, chunks, have, kept);
        std::size_t used = records * log_record_size;
        chunks->held = have - used;
        std::memmove(in, in + used, chunks->held);
        if (got < room) break;
    }
    // A trailing partial record is no failure; only a stop before the end is.
    return CopyResult::done;
}

void copy_or_fail(Purge& purge, const UserKeySet& users, LogChunks* chunks, RemovedLines* removed) {
    switch (copy_to_end(purge, users, chunks, removed)) {
    case CopyResult::done:
        break;
    case CopyResult::read_failed:
        fail_reading(purge);
    case CopyResult::write_failed:
        fail_writing(purge);
    }
    // A reservation may have made the file longer than what was written.
    if (chunks->unsynced &&
        (host_set_size(purge.work, chunks->written) < 0 || host_sync(purge.work) < 0))
        fail_writing(purge);
    chunks->unsynced = false;
}

void form_paths(Purge& purge) {
    const char* directory = bbs_directory();
    if (join_path(purge.log_path, sizeof purge.log_path, directory, "BINLOG.PB") < 0 ||
        change_extension(purge.backup_path, sizeof purge.backup_path, purge.log_path, ".BAK") ==
            nullptr ||
        change_extension(purge.work_path, sizeof purge.work_path, purge.log_path, work_extension) ==
            nullptr)
        fatal("directory '%s' is too long for the paths of its log.\n", directory);
}

} // namespace

void purge_log() {
    Purge purge{};
    form_paths(purge);
    // A reader that quits early, or a file-size limit, must not kill the process half-way.
    host_ignore_write_signals();
    // Formatted now: the interruption handler can format nothing.
    char interrupted[path_size + 128];
    int length = std::snprintf(interrupted, sizeof interrupted,
                               "%.64s: interrupted; the log '%s' is unchanged.\n", program_name(),
                               purge.log_path);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof interrupted)
        std::strcpy(interrupted, "dulvan: interrupted; the log is unchanged.\n");

    // Armed from the start, so that an interruption at any moment says what it left; there is
    // nothing to delete until the work file exists. Unarmed, an interruption this early would
    // change nothing either.
    host_arm_interrupts(nullptr, interrupted);

    // Everything that can refuse the run is checked before anything is created.
    purge.log = host_open(purge.log_path, "rb");
    if (!purge.log) refuse_backup(purge);
    if (host_exists(purge.backup_path)) refuse_backup(purge);
    UserKeySet users;
    load_users(&users);
    LogChunks chunks;
    std::unique_ptr<RemovedLines> removed(new (std::nothrow) RemovedLines());
    if (!make_chunks(&chunks) || !removed) fatal("out of memory.\n");
    removed->escape_controls = host_is_terminal(stdout);
    host_hold_interrupts();
    claim_work_file(purge);
    active_purge = &purge;
    set_fatal_cleanup(undo_active_purge);
    if (host_arm_interrupts(purge.work_path, interrupted) < 0) {
        undo(purge, false);
        fatal_file("create", purge.work_path);
    }
    host_release_interrupts();
    // The chunks are the buffers; the streams' own would only add a copy.
    if (std::setvbuf(purge.log.get(), nullptr, _IONBF, 0) != 0 ||
        std::setvbuf(purge.work.get(), nullptr, _IONBF, 0) != 0)
        fail_writing(purge);
    if (host_file_size(purge.log, &chunks.log_size) < 0) chunks.log_size = 0;

    // Until the switch the live log is only read: an interruption or failure up to here
    // deletes the work file and leaves the installation as it was.
    copy_or_fail(purge, users, &chunks, removed.get());

    // The switch is never cut short: an interruption waits until it is done or undone.
    host_hold_interrupts();
    if (host_rename(purge.log_path, purge.backup_path) != 0) {
        undo(purge, false);
        refuse_backup(purge);
    }
    purge.log_renamed = true;
    // Records that the BBS appended since the first pass belong to the old log, and so to the
    // new one when their users exist.
    removed->held = true;
    copy_or_fail(purge, users, &chunks, removed.get());
    if (host_close(purge.work) < 0) fail_writing(purge);
    if (host_rename(purge.work_path, purge.log_path) != 0) fail_placing(purge);
    purge.log_renamed = false;
    purge.work_owned = false;
    host_disarm_interrupts();
    set_fatal_cleanup(nullptr);
    active_purge = nullptr;
    purge.log.reset();
    bool durable = host_sync_folder(purge.log_path) == 0;
    host_release_interrupts();

    removed->held = false;
    flush_removed(removed.get());
    if (!durable)
        fatal("unable to write the folder of file '%s' to disk; the purge is done, but a power "
              "cut may still undo it.\n",
              purge.log_path);
}
