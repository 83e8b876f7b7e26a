#include "restore.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <dulvan/binlog.h>
#include <dulvan/console.h>
#include <dulvan/crc32.h>
#include <dulvan/file.h>
#include <dulvan/folder.h>
#include <dulvan/purge_output.h>
#include <dulvan/records.h>
#include <dulvan/rewrite.h>
#include <dulvan/shown_text.h>

#include "backups.h"
#include "gzip_copy.h"
#include "night_clock.h"
#include "night_names.h"
#include "night_setup.h"

using namespace dulvan;

namespace {

// The purge's own work name beside the log: a restore and a purge never run at once.
const char work_extension[] = ".$$$";
const char restored_head[] = "Restored ";
constexpr std::size_t record = binlog_record_size;
constexpr std::size_t most_list_line = 4096; // a Removing line of the longest name, shown

// A backup read in order, plain or compressed, through a buffer of its own: the restore reads
// it a record at a time.
struct Source {
    File file;
    Unpacking unpacking;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(256 * 1024);
    std::size_t at = 0, held = 0;
    long long read(void* into, std::size_t size) {
        if (at == held) {
            long long got = unpacking ? read_unpacked(*unpacking, buffer.data(), buffer.size())
                                      : night_read(file, buffer.data(), buffer.size());
            if (got <= 0) return got;
            at = 0;
            held = static_cast<std::size_t>(got);
        }
        std::size_t given = std::min(size, held - at);
        std::memcpy(into, buffer.data() + at, given);
        at += given;
        return static_cast<long long>(given);
    }
    // Reads past the next size bytes, adding them to *crc where given; false when there are
    // fewer, or on an error.
    bool pass(std::uint64_t size, std::uint32_t* crc) {
        unsigned char piece[64 * 1024];
        for (std::uint64_t left = size; left > 0;) {
            std::size_t want = left < sizeof piece ? static_cast<std::size_t>(left) : sizeof piece;
            if (read_full(piece, want) != static_cast<long long>(want)) return false;
            if (crc != nullptr) *crc = crc32_extend(*crc, piece, want);
            left -= want;
        }
        return true;
    }
    // Reads exactly size bytes, or fewer only at the end; -1 on an error.
    long long read_full(unsigned char* into, std::size_t size) {
        std::size_t got_all = 0;
        while (got_all < size) {
            long long got = read(into + got_all, size - got_all);
            if (got < 0) return -1;
            if (got == 0) break;
            got_all += static_cast<std::size_t>(got);
        }
        return static_cast<long long>(got_all);
    }
};

// A night whose purge the restore undoes: its backup, and what its list says it removed.
struct Undone {
    DatedBackup backup;
    std::string name;                        // the backup's file name
    bool by_restore = false;                 // a restore's backup: its list tells its length
    std::unordered_set<std::string> removed; // names as the list shows them
    // Whether the purge removed the records of a name key, by the first record of it met: the
    // purge judges a user's records together, by their key.
    std::unordered_map<std::uint32_t, bool> removed_keys;
    std::uint64_t kept = 0;     // bytes the night left in the log: the next's start
    std::uint32_t kept_crc = 0; // of a restore's, as its list says
};

// The night's backup opened for reading: its plain form where there is one, else unpacked.
bool open_backup(Backups& backups, const Undone& night, Source* source) {
    source->file = folder_open_file(backups.folder, night.name.c_str(), "rb");
    if (!source->file) return false;
    if (night.backup.plain) return true;
    source->unpacking = unpack(source->file);
    return static_cast<bool>(source->unpacking);
}

// Reads the night's list: the names it removed, or what a restore wrote.
bool read_list(Backups& backups, Undone* night) {
    File list = folder_open_file(
        backups.folder, night_file_name(night->backup.stem, NightFile::list).c_str(), "rb");
    if (!list) return false;
    std::string line;
    char buffer[8192];
    bool good = true;
    auto take = [&](const std::string& text) {
        std::size_t head = sizeof removing_line_head - 1, tail = sizeof removing_line_tail - 2;
        if (text.compare(0, head, removing_line_head) == 0 && text.size() >= head + tail &&
            text.compare(text.size() - tail, tail, removing_line_tail, tail) == 0) {
            night->removed.insert(text.substr(head, text.size() - head - tail));
        } else if (text.compare(0, sizeof restored_head - 1, restored_head) == 0) {
            unsigned long long kept = 0;
            unsigned crc = 0;
            good = good && std::sscanf(text.c_str() + sizeof restored_head - 1,
                                       "%llu bytes, CRC-32 %8x", &kept, &crc) == 2;
            night->by_restore = true;
            night->kept = kept;
            night->kept_crc = crc;
        }
    };
    for (long long got; (got = night_read(list, buffer, sizeof buffer)) > 0;) {
        for (long long i = 0; i < got; ++i) {
            if (buffer[i] == '\n') {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                take(line);
                line.clear();
            } else if (line.size() < most_list_line) {
                line += buffer[i];
            }
        }
    }
    if (!line.empty()) take(line);
    return good;
}

bool kept_record(Undone* night, const unsigned char* bytes) {
    std::string_view name;
    std::uint32_t key = binlog_user_key(bytes, &name);
    auto known = night->removed_keys.find(key);
    if (known != night->removed_keys.end()) return !known->second;
    char shown_name[binlog_user_name_room * shown_byte_max];
    char* end = show_text(shown_name, name.data(), name.size(), Terminal::none);
    bool removed = night->removed.count(std::string(shown_name, end)) != 0;
    night->removed_keys.emplace(key, removed);
    return !removed;
}

// Whether next begins with what the night kept of its backup, and how long that is; next is
// left just past it. crc, when given, gets the checksum of those bytes.
bool lines_up(Backups& backups, Undone* night, Source& next, std::uint32_t* crc) {
    std::vector<unsigned char> expected(record), found(record);
    std::uint32_t sum = 0;
    if (night->by_restore) {
        if (!next.pass(night->kept, &sum)) return false;
        if (crc != nullptr) *crc = sum;
        return sum == night->kept_crc;
    }
    Source backup;
    if (!open_backup(backups, *night, &backup)) return false;
    night->kept = 0;
    for (;;) {
        long long got = backup.read_full(expected.data(), record);
        if (got < 0) return false;
        if (got < static_cast<long long>(record))
            break; // a part of a record, which the purge drops
        if (!kept_record(night, expected.data())) continue;
        if (next.read_full(found.data(), record) != static_cast<long long>(record) ||
            std::memcmp(found.data(), expected.data(), record) != 0)
            return false;
        sum = crc32_extend(sum, found.data(), record);
        night->kept += record;
    }
    if (crc != nullptr) *crc = sum;
    return true;
}

struct Restore {
    Night* night;
    std::vector<Undone> undone;      // in the order of their nights
    std::uint32_t log_start_crc = 0; // of what the last night kept, the log's first bytes
    std::uint64_t restored = 0, since = 0, written = 0; // records; bytes of the new log
    std::uint64_t tail = 0; // bytes of the log past what the last night kept
    std::uint32_t written_crc = 0;
    bool first = true;
    bool log_changed = false;
};

bool write_out(Rewrite* rewrite, Restore* state, const unsigned char* bytes, std::size_t size) {
    state->written += size;
    state->written_crc = crc32_extend(state->written_crc, bytes, size);
    return rewrite_write(rewrite, bytes, size) == 0;
}

// Copies the whole records of source from its present position.
RewriteResult copy_records(Rewrite* rewrite, Restore* state, Source& source,
                           std::uint64_t* records) {
    std::vector<unsigned char> chunk(record * 1024);
    std::size_t held = 0;
    for (;;) {
        long long got = source.read(chunk.data() + held, chunk.size() - held);
        if (got < 0) return RewriteResult::read_failed;
        held += static_cast<std::size_t>(got);
        std::size_t whole = held / record * record;
        if (whole > 0 && !write_out(rewrite, state, chunk.data(), whole))
            return RewriteResult::write_failed;
        *records += whole / record;
        std::memmove(chunk.data(), chunk.data() + whole, held - whole);
        held -= whole;
        if (got == 0) return RewriteResult::done;
    }
}

// The new log: the first night's backup, what each later backup holds past what the night
// before it kept, then what the log holds past what the last night kept, read as the BBS goes
// on appending. Called again during the switch for what was appended meanwhile.
RewriteResult write_restored(Rewrite* rewrite, void* context) {
    Restore* state = static_cast<Restore*>(context);
    Backups& backups = state->night->backups;
    std::vector<unsigned char> chunk(256 * 1024);
    if (state->first) {
        state->first = false;
        for (std::size_t i = 0; i < state->undone.size(); ++i) {
            const Undone& night = state->undone[i];
            Source source;
            if (!open_backup(backups, night, &source)) return RewriteResult::read_failed;
            // Past what the night before it kept.
            if (i > 0 && !source.pass(state->undone[i - 1].kept, nullptr))
                return RewriteResult::read_failed;
            RewriteResult copied =
                copy_records(rewrite, state, source, i == 0 ? &state->restored : &state->since);
            if (copied != RewriteResult::done) return copied;
        }
        stop_if_asked("restore-written");
        // The log's start is what the last night kept: seen again, as it is now.
        std::uint32_t sum = 0;
        for (std::uint64_t left = state->undone.back().kept; left > 0;) {
            std::size_t size = left < chunk.size() ? static_cast<std::size_t>(left) : chunk.size();
            long long got = rewrite_read(rewrite, chunk.data(), size);
            if (got <= 0) {
                state->log_changed = true;
                return RewriteResult::read_failed;
            }
            sum = crc32_extend(sum, chunk.data(), static_cast<std::size_t>(got));
            left -= static_cast<std::uint64_t>(got);
        }
        if (sum != state->log_start_crc) {
            state->log_changed = true;
            return RewriteResult::read_failed;
        }
    }
    // What the BBS wrote since, a record being written included: copied as it is.
    for (long long got; (got = rewrite_read(rewrite, chunk.data(), chunk.size())) != 0;) {
        if (got < 0) return RewriteResult::read_failed;
        if (!write_out(rewrite, state, chunk.data(), static_cast<std::size_t>(got)))
            return RewriteResult::write_failed;
        state->tail += static_cast<std::uint64_t>(got);
    }
    return RewriteResult::done;
}

// The nights undone: the night named and every later one, each with its list; false, said,
// when one cannot be undone.
bool find_undone(Night* night, Restore* state) {
    Backups& backups = night->backups;
    std::string first = night_stem(night->settings->undone, 1);
    std::vector<DatedBackup> nights;
    for (const DatedBackup& backup : backups.backups)
        if (compare_nights(backup.stem, first) >= 0) nights.push_back(backup);
    std::sort(nights.begin(), nights.end(), [](const DatedBackup& a, const DatedBackup& b) {
        return compare_nights(a.stem, b.stem) < 0;
    });
    if (nights.empty() || nights[0].stem != first) {
        report("no backup of the night '%s' is in the backups folder '%s'",
               shown(night->settings->undone).c_str(), shown(night->folder).c_str());
        return false;
    }
    for (const DatedBackup& backup : nights) {
        Undone undone;
        undone.backup = backup;
        undone.name =
            night_file_name(backup.stem, backup.plain ? NightFile::plain : NightFile::packed);
        if (!read_list(backups, &undone)) {
            report("'%s' has no list of what its night removed: the restore cannot tell what "
                   "that night kept, and changes nothing",
                   shown(in_backups(night->folder, undone.name)).c_str());
            return false;
        }
        state->undone.push_back(std::move(undone));
    }
    return true;
}

// Each later backup, and the log, must begin with what the night before it kept.
bool check_lining_up(Night* night, Restore* state) {
    for (std::size_t i = 0; i < state->undone.size(); ++i) {
        Undone& undone = state->undone[i];
        Source next;
        bool last = i + 1 == state->undone.size();
        bool opened = last ? static_cast<bool>(next.file = folder_open_file(
                                                   night->bbs, night->log_name.c_str(), "rb"))
                           : open_backup(night->backups, state->undone[i + 1], &next);
        if (opened &&
            lines_up(night->backups, &undone, next, last ? &state->log_start_crc : nullptr))
            continue;
        report(
            "%s does not begin with what the night of '%s' kept (was it replaced, or edited "
            "by hand?): the restore changes nothing",
            last
                ? ("the log '" + shown(night->log) + "'").c_str()
                : ("'" + shown(in_backups(night->folder, state->undone[i + 1].name)) + "'").c_str(),
            shown(in_backups(night->folder, undone.name)).c_str());
        return false;
    }
    return true;
}

// Writes the restore's list beside its backup: how long the log it wrote was, and its
// checksum, by which a restore of this one finds where the log went on from it.
bool write_restore_list(Night* night, const Restore& state, const std::string& stem) {
    std::string list = night_file_name(stem, NightFile::list);
    File file = folder_create_file(night->backups.folder, list.c_str());
    char line[256];
    int length = std::snprintf(
        line, sizeof line, "%s%llu bytes, CRC-32 %08x, undoing %s and %zu later night%s\n",
        restored_head, static_cast<unsigned long long>(state.written),
        static_cast<unsigned>(state.written_crc), state.undone[0].name.c_str(),
        state.undone.size() - 1, state.undone.size() == 2 ? "" : "s");
    bool written = file && length > 0 && static_cast<std::size_t>(length) < sizeof line &&
                   std::fwrite(line, 1, static_cast<std::size_t>(length), file.get()) ==
                       static_cast<std::size_t>(length) &&
                   std::fflush(file.get()) == 0 && file_sync(file) == 0;
    return file_close(file) == 0 && written;
}

} // namespace

int restore(const NightlySettings& settings) {
    Night night;
    night.settings = &settings;
    if (!find_files(&night) || !open_bbs(&night) || !open_backups(&night)) return 1;
    limit_night(&night);
    File lock = take_lock(&night);
    if (!lock) return 1;
    Restore state;
    state.night = &night;
    bool ready = move_earlier_backup(&night) && find_undone(&night, &state) &&
                 check_lining_up(&night, &state);
    if (!ready) {
        end_night(lock);
        return 1;
    }
    Rewrite rewrite;
    RewriteResult result =
        rewrite_open(&rewrite, night.log.c_str(), backup_extension, work_extension);
    if (result == RewriteResult::done)
        result = rewrite_begin(&rewrite, "interrupted; the log is unchanged.\n");
    if (result == RewriteResult::done && rewrite.recovered)
        report("a switch cut short had left '%s' as a second name of the log itself; that name "
               "is removed",
               shown(night.backup).c_str());
    if (result == RewriteResult::done)
        result = rewrite_commit(&rewrite, write_restored, &state);
    else
        rewrite_rollback(&rewrite);
    bool switched = rewrite.switched;
    if (!switched) {
        if (state.log_changed)
            report("the log '%s' changed while it was restored: the restore changes nothing",
                   shown(night.log).c_str());
        else
            report("unable to restore the log '%s' (%s): it is unchanged", shown(night.log).c_str(),
                   result == RewriteResult::in_use ? "in use by another program" : "see above");
        end_night(lock);
        return 1;
    }
    stop_if_asked("restore-switched");
    // The log replaced is kept as a backup of its own, which a restore can undo in turn.
    std::string stem = take_stem(&night.backups, settings.night + "-restore");
    std::string aside = night_file_name(stem, NightFile::plain);
    bool kept = write_restore_list(&night, state, stem) && put_back_beside(&night) &&
                move_in(night.bbs, night.backup_name, &night.backups, aside);
    char line[512], later[64] = "";
    if (state.undone.size() > 1)
        std::snprintf(later, sizeof later, " and %zu later night%s", state.undone.size() - 1,
                      state.undone.size() == 2 ? "" : "s");
    int length = std::snprintf(
        line, sizeof line,
        "restored %s%s: %llu records as they were, %llu written since; the log it replaced is "
        "%s\n",
        state.undone[0].name.c_str(), later, static_cast<unsigned long long>(state.restored),
        static_cast<unsigned long long>(state.since + state.tail / record),
        kept ? aside.c_str() : night.backup.c_str());
    if (length > 0)
        write_stream(stdout, line, std::min(static_cast<std::size_t>(length), sizeof line - 1));
    if (!kept)
        report("unable to move '%s' aside to '%s': the next night moves it aside",
               shown(night.backup).c_str(), shown(in_backups(night.folder, aside)).c_str());
    end_night(lock);
    return result == RewriteResult::done && kept ? 0 : 1;
}
