#include "purge.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "driver.h"
#include "host.h"
#include "paths.h"
#include "user_index.h"

namespace {

// BINLOG.PB is a plain sequence of 200-byte records:
//   offset 0  9 bytes not interpreted here
//   offset 9  user name, ended by a NUL or by the record's end
constexpr std::size_t log_record_size = 200;
constexpr std::size_t user_name_offset = 9;
constexpr std::size_t user_name_room = log_record_size - user_name_offset;
static_assert(user_name_room == 191, "a name fills at most the rest of its record");

// Whole records a chunk, about 256 KiB: the log is streamed, never held whole.
constexpr std::size_t chunk_records = 1310;
constexpr std::size_t chunk_size = chunk_records * log_record_size;

struct Purge {
    char log_path[path_size];
    char backup_path[path_size];
    File backup;
    File log;
    bool log_created;
};

enum class CopyResult { done, read_failed, write_failed };

// The "Removing" lines of a chunk, written to standard output in one piece.
struct RemovedLines {
    char text[64 * 1024];
    std::size_t length;
};

constexpr char removing_head[] = "Removing '";
constexpr char removing_tail[] = "'...\n";
constexpr std::size_t removing_line_max =
    sizeof removing_head - 1 + user_name_room + sizeof removing_tail - 1;

// Output errors on standard output are not reported, as for every message.
void flush_removed(RemovedLines* lines) {
    if (lines->length > 0) std::fwrite(lines->text, 1, lines->length, stdout);
    lines->length = 0;
}

void add_removed(RemovedLines* lines, const char* name, std::size_t length) {
    if (sizeof lines->text - lines->length < removing_line_max) flush_removed(lines);
    char* at = lines->text + lines->length;
    std::memcpy(at, removing_head, sizeof removing_head - 1);
    at += sizeof removing_head - 1;
    std::memcpy(at, name, length);
    at += length;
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

// Puts the old log back under its own name; 0, or -1 when the backup could not be renamed.
int restore_log(Purge& purge) {
    purge.backup.reset();
    purge.log.reset();
    if (purge.log_created) host_remove(purge.log_path);
    return host_rename(purge.backup_path, purge.log_path);
}

[[noreturn]] void fail_restoring(Purge& purge, const char* action, const char* path) {
    if (restore_log(purge) == 0) fatal("unable to %s file '%s'.\n", action, path);
    fatal("unable to %s file '%s'; the old log is kept in '%s'.\n", action, path,
          purge.backup_path);
}

[[noreturn]] void fail_processing(Purge& purge) {
    if (restore_log(purge) == 0) fatal("error processing BINLOG record.\n");
    fatal("error processing BINLOG record; the old log is kept in '%s'.\n", purge.backup_path);
}

// Reads the user index the way a single lookup finds it, before anything is changed: an index
// that cannot be read would otherwise make every record look like a missing user's.
void load_users(UserKeySet* users) {
    switch (load_user_keys(users)) {
    case IndexLoad::loaded:
        return;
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

CopyResult copy_kept_records(Purge& purge, const UserKeySet& users, unsigned char* in,
                             unsigned char* out, RemovedLines* removed) {
    // The chunks are the buffers; the streams' own would only add a copy.
    std::setvbuf(purge.backup.get(), nullptr, _IONBF, 0);
    std::setvbuf(purge.log.get(), nullptr, _IONBF, 0);
    for (;;) {
        std::size_t got = std::fread(in, 1, chunk_size, purge.backup.get());
        std::size_t kept = 0;
        std::size_t records = got / log_record_size;
        // All keys of the chunk first, then all look-ups: the look-ups do not wait on each
        // other, so their cache misses overlap.
        std::string_view names[chunk_records];
        std::uint32_t keys[chunk_records];
        bool present[chunk_records];
        for (std::size_t i = 0; i < records; ++i) {
            names[i] = user_name(in + i * log_record_size);
            keys[i] = name_key(names[i].data(), names[i].size());
        }
        for (std::size_t i = 0; i < records; ++i)
            present[i] = has_user_key(users, keys[i]);
        for (std::size_t i = 0; i < records; ++i) {
            if (present[i]) {
                std::memcpy(out + kept, in + i * log_record_size, log_record_size);
                kept += log_record_size;
            } else {
                add_removed(removed, names[i].data(), names[i].size());
            }
        }
        flush_removed(removed);
        if (kept > 0 && std::fwrite(out, 1, kept, purge.log.get()) != kept)
            return CopyResult::write_failed;
        if (got < chunk_size) break;
    }
    // A trailing partial record is no failure; only a stop before the end is.
    return std::feof(purge.backup.get()) ? CopyResult::done : CopyResult::read_failed;
}

} // namespace

void purge_log() {
    Purge purge{};
    const char* directory = bbs_directory();
    if (join_path(purge.log_path, sizeof purge.log_path, directory, "BINLOG.PB") < 0 ||
        change_extension(purge.backup_path, sizeof purge.backup_path, purge.log_path, ".BAK") ==
            nullptr)
        fatal("directory '%s' is too long for the paths of its log.\n", directory);

    // The rename below refuses an existing backup, so an earlier one is never lost; checking
    // first lets nothing change before the index has been read.
    if (!host_exists(purge.log_path) || host_exists(purge.backup_path))
        fatal_file("backup", purge.log_path);

    UserKeySet users;
    load_users(&users);
    PageBuffer in = host_page_buffer(chunk_size);
    PageBuffer out = host_page_buffer(chunk_size);
    std::unique_ptr<RemovedLines> removed(new (std::nothrow) RemovedLines());
    if (!in || !out || !removed) fatal("out of memory.\n");

    // A reader that quits early must not kill the process half-way through the new log.
    host_ignore_broken_pipe();

    if (host_rename(purge.log_path, purge.backup_path) < 0) fatal_file("backup", purge.log_path);
    purge.backup = host_open(purge.backup_path, "rb");
    if (!purge.backup) fail_restoring(purge, "open", purge.backup_path);
    purge.log = host_open(purge.log_path, "wb");
    if (!purge.log) fail_restoring(purge, "create", purge.log_path);
    purge.log_created = true;

    switch (copy_kept_records(purge, users, in.get(), out.get(), removed.get())) {
    case CopyResult::done:
        break;
    case CopyResult::read_failed:
        fail_processing(purge);
    case CopyResult::write_failed:
        fail_restoring(purge, "write", purge.log_path);
    }
    purge.backup.reset();
    if (host_close(purge.log) < 0) fail_restoring(purge, "write", purge.log_path);
}
