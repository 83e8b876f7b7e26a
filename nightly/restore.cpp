#include "restore.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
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
#include <dulvan/thread.h>

#include "backups.h"
#include "gzip_copy.h"
#include "night_clock.h"
#include "night_names.h"
#include "night_setup.h"

using namespace dulvan;

namespace {

const char restored_head[] = "Restored ";
constexpr std::size_t record = binlog_record_size;
constexpr std::size_t most_list_line = 4096;      // a Removing line of the longest name, shown
constexpr std::size_t list_head_looked_at = 4096; // where an old restore's list has its line
// No file of a night is longer than DOS, and FAT32, let one file be: a backup or a list that
// says otherwise is no night's.
constexpr std::uint64_t most_night_file = 0xFFFFFFFFu;

// A backup read in order, plain or compressed, through a buffer of its own: the restore reads
// it a record at a time.
struct Source {
    File file;
    Unpacking unpacking;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(256 * 1024);
    std::size_t at = 0, held = 0;
    std::uint64_t offset = 0; // bytes handed out
    bool failed = false;      // a read failed, or it did not unpack
    int error = 0;            // the system's reason for a read that failed
    long long read(void* into, std::size_t size) {
        if (at == held) {
            long long got = unpacking ? read_unpacked(*unpacking, buffer.data(), buffer.size())
                                      : night_read(file, buffer.data(), buffer.size());
            if (got < 0 && !failed) {
                failed = true;
                error = errno;
            }
            if (got <= 0) return got;
            at = 0;
            held = static_cast<std::size_t>(got);
        }
        std::size_t given = std::min(size, held - at);
        std::memcpy(into, buffer.data() + at, given);
        at += given;
        offset += given;
        return static_cast<long long>(given);
    }
    // Reads past the next size bytes, adding them to *crc; false when there are fewer, or on
    // an error.
    bool pass(std::uint64_t size, std::uint32_t* crc) {
        unsigned char piece[64 * 1024];
        for (std::uint64_t left = size; left > 0;) {
            std::size_t want = left < sizeof piece ? static_cast<std::size_t>(left) : sizeof piece;
            if (read_full(piece, want) != static_cast<long long>(want)) return false;
            *crc = crc32_extend(*crc, piece, want);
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

// How a night is lined up with the file after it.
enum class Lining {
    by_bytes,   // its list ends with the night's own line: what the switch kept, exactly
    by_restore, // a restore's list of an earlier version: how long the log it wrote was
    by_names,   // a night's list of an earlier version: the names its purge removed
};

// A night whose purge the restore undoes: its backup, and how the file after it goes on.
struct Undone {
    DatedBackup backup;
    std::string name; // the backup's file name
    std::string list; // its list's
    Lining lining = Lining::by_names;
    // The backup's bytes that the restore takes: those the switch made the next file's first
    // kept bytes of; what it holds past them is in the next file too, after those. Lined up
    // by names or by a restore's length, the backup's whole records.
    std::uint64_t from = 0;
    std::uint64_t kept = 0;     // bytes of the next file made of them: where it goes on
    std::uint32_t kept_crc = 0; // their CRC-32, as the list says
};

// Why the restore refuses or fails, for its last message.
struct Refusal {
    std::string why;
    void set(std::string text) {
        if (why.empty()) why = std::move(text);
    }
};

std::string system_reason(int error) {
    return error != 0 ? std::strerror(error) : "the system gave no reason";
}

// The night's backup opened for reading: its plain form where there is one, else unpacked.
bool open_backup(Night* night, const Undone& undone, Source* source, Refusal* refusal) {
    source->file = folder_open_file(night->backups.folder, undone.name.c_str(), "rb");
    if (!source->file) {
        int error = errno; // before anything else can change it
        refusal->set("unable to open '" + shown(in_backups(night->folder, undone.name)) + "' (" +
                     system_reason(error) + ")");
        return false;
    }
    if (undone.backup.plain) return true;
    source->unpacking = unpack(source->file);
    if (source->unpacking) return true;
    refusal->set("'" + shown(in_backups(night->folder, undone.name)) + "' does not unpack");
    return false;
}

// What went wrong reading a backup: it did not unpack, or the system failed the read.
void refuse_read(Night* night, const Undone& undone, const Source& source, Refusal* refusal) {
    std::string name = shown(in_backups(night->folder, undone.name));
    if (night_out_of_time()) return; // said as it was found
    refusal->set(source.unpacking
                     ? "'" + name + "' does not unpack"
                     : "unable to read '" + name + "' (" + system_reason(source.error) + ")");
}

// Reads how the night lines up from its list, looking only at its first and last few
// kilobytes: the night's own line ends it, and a restore's list of an earlier version held
// one line. A night's list of an earlier version is read line by line as the night is lined
// up. false when the list cannot be read.
bool read_list(Night* night, Undone* undone) {
    RewriteMade made{};
    if (read_kept_line(&night->backups, undone->list, &made, &undone->kept_crc)) {
        undone->lining = Lining::by_bytes;
        undone->from = made.from;
        undone->kept = made.kept;
        return made.from <= most_night_file && made.kept <= most_night_file;
    }
    File list = folder_open_file(night->backups.folder, undone->list.c_str(), "rb");
    char text[list_head_looked_at];
    long long got = list ? night_read(list, text, sizeof text) : -1;
    if (got < 0) return false;
    std::string_view head(text, static_cast<std::size_t>(got));
    for (std::size_t at = 0; at < head.size();) {
        std::size_t end = std::min(head.find('\n', at), head.size());
        std::string line(head.substr(at, end - at));
        at = end + 1;
        if (line.compare(0, sizeof restored_head - 1, restored_head) != 0) continue;
        unsigned long long kept = 0;
        unsigned crc = 0;
        if (std::sscanf(line.c_str() + sizeof restored_head - 1, "%llu bytes, CRC-32 %8x", &kept,
                        &crc) != 2)
            return false;
        undone->lining = Lining::by_restore;
        undone->kept = kept;
        undone->kept_crc = crc;
        undone->from = most_night_file; // the whole backup
        return true;
    }
    undone->lining = Lining::by_names;
    return true;
}

// A night's list of an earlier version, read a line at a time: its Removing lines, one a
// record the purge removed, in the order of the backup's records.
struct ListLines {
    File file;
    std::vector<char> buffer = std::vector<char>(64 * 1024);
    std::size_t at = 0, held = 0;
    bool ended = false;
    // The next Removing line's shown name; false at the end, or past a line no night writes.
    bool next_removed(std::string* name, bool* bad) {
        std::string line;
        for (;;) {
            if (at == held) {
                long long got = night_read(file, buffer.data(), buffer.size());
                if (got < 0) {
                    *bad = true;
                    return false;
                }
                if (got == 0) {
                    ended = true;
                    break;
                }
                at = 0;
                held = static_cast<std::size_t>(got);
            }
            char c = buffer[at++];
            if (c == '\n') break;
            if (line.size() >= most_list_line) { // no night writes such a line
                *bad = true;
                return false;
            }
            line += c;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (ended && line.empty()) return false;
        std::size_t head = sizeof removing_line_head - 1, tail = sizeof removing_line_tail - 2;
        if (line.size() < head + tail || line.compare(0, head, removing_line_head) != 0 ||
            line.compare(line.size() - tail, tail, removing_line_tail, tail) != 0) {
            *bad = true; // not a line the purge writes
            return false;
        }
        *name = line.substr(head, line.size() - head - tail);
        return true;
    }
};

void refuse_list(Night* night, const Undone& undone, Refusal* refusal) {
    if (night_out_of_time()) return; // said as it was found
    refusal->set("'" + shown(in_backups(night->folder, undone.list)) +
                 "' holds a line that no night writes, or cannot be read");
}

std::string shown_name_of(const unsigned char* bytes) {
    std::string_view name;
    binlog_user_key(bytes, &name);
    char shown_name[binlog_user_name_room * shown_byte_max];
    char* end = show_text(shown_name, name.data(), name.size(), Terminal::none);
    return std::string(shown_name, end);
}

// Lines up a night of an earlier version by its bytes, and checks the result against its
// list: each record of the backup is the next file's next record, which the purge kept, or
// else the one its list names next as removed. Whatever the names show alike, and whatever the
// index did meanwhile, a record is then taken once; a backup, list or file that does not line
// up so is refused. Reads the backup once, the list as far as the backup goes.
bool lines_up_by_names(Night* night, Undone* undone, Source& next, Refusal* refusal) {
    Source backup;
    ListLines list;
    list.file = folder_open_file(night->backups.folder, undone->list.c_str(), "rb");
    if (!list.file || !open_backup(night, *undone, &backup, refusal)) return false;
    std::vector<unsigned char> expected(record), found(record);
    bool have_found = false;
    std::uint32_t sum = 0;
    undone->kept = 0;
    for (;;) {
        long long got = backup.read_full(expected.data(), record);
        if (got < 0) {
            refuse_read(night, *undone, backup, refusal);
            return false;
        }
        if (got < static_cast<long long>(record)) break; // a part of a record: the purge drops it
        if (backup.offset > most_night_file) return false;
        if (!have_found)
            have_found = next.read_full(found.data(), record) == static_cast<long long>(record);
        if (have_found && std::memcmp(found.data(), expected.data(), record) == 0) {
            sum = crc32_extend(sum, found.data(), record);
            undone->kept += record;
            have_found = false;
            continue;
        }
        std::string removed;
        bool bad = false;
        if (!list.next_removed(&removed, &bad) || removed != shown_name_of(expected.data())) {
            if (bad) refuse_list(night, *undone, refusal);
            return false;
        }
    }
    std::string more;
    bool bad = false;
    if (list.next_removed(&more, &bad) || bad) { // it names a record it kept
        if (bad) refuse_list(night, *undone, refusal);
        return false;
    }
    undone->from = backup.offset / record * record;
    undone->kept_crc = sum;
    return true;
}

struct Restore {
    Night* night;
    std::vector<Undone> undone;                         // in the order of their nights
    std::uint64_t restored = 0, since = 0, written = 0; // records; bytes of the new log
    std::uint64_t tail = 0; // bytes of the log past what the last night kept
    std::uint32_t written_crc = 0;
    bool first = true;
    bool not_lined_up = false; // the refusal says which file does not begin with what it should
    Refusal refusal;
};

// Reads past what the night kept at the start of the file after it, checking it by its CRC-32;
// false, the refusal said, when it is not there.
bool pass_kept(Restore* state, std::size_t night, Source* backup_after) {
    const Undone& undone = state->undone[night];
    std::uint32_t sum = 0;
    if (backup_after->pass(undone.kept, &sum) && sum == undone.kept_crc) return true;
    Night* at = state->night;
    const Undone& after = state->undone[night + 1];
    if (backup_after->failed) {
        refuse_read(at, after, *backup_after, &state->refusal);
        return false;
    }
    state->not_lined_up = true;
    state->refusal.set("'" + shown(in_backups(at->folder, after.name)) +
                       "' does not begin with what the night of '" +
                       shown(in_backups(at->folder, undone.name)) +
                       "' kept (was it replaced, or edited by hand?)");
    return false;
}

// The CRC-32 of the log's first bytes, by positioned reads of the rewrite's own stream of it,
// on a thread of its own while the backups are copied.
struct LogStart {
    File* log;
    std::uint64_t length;
    std::uint32_t crc = 0;
    bool whole = false; // all of them read
    int error = 0;
};

void check_log_start(void* context) {
    LogStart& start = *static_cast<LogStart*>(context);
    std::vector<unsigned char> chunk(256 * 1024);
    std::uint64_t at = 0;
    while (at < start.length) {
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), start.length - at));
        long long got = file_read_at(*start.log, chunk.data(), want, at);
        if (got < 0) start.error = errno;
        if (got <= 0) return;
        start.crc = crc32_extend(start.crc, chunk.data(), static_cast<std::size_t>(got));
        at += static_cast<std::uint64_t>(got);
    }
    start.whole = true;
}

// Whether the log begins, as it is now, with what the last night kept; the next rewrite_read
// goes on past it. false, the refusal said, when it does not.
bool log_begins_as_kept(Rewrite* rewrite, Restore* state, const LogStart& start) {
    const Undone& last = state->undone.back();
    if (start.error != 0) {
        state->refusal.set("unable to read the log '" + shown(state->night->log) + "' (" +
                           system_reason(start.error) + ")");
        return false;
    }
    if (start.whole && start.crc == last.kept_crc && rewrite_skip(rewrite, last.kept) == 0)
        return true;
    state->not_lined_up = true;
    state->refusal.set("the log '" + shown(state->night->log) +
                       "' does not begin with what the night of '" +
                       shown(in_backups(state->night->folder, last.name)) +
                       "' kept (was it replaced, or edited by hand?)");
    return false;
}

bool write_out(Rewrite* rewrite, Restore* state, const unsigned char* bytes, std::size_t size) {
    state->written += size;
    state->written_crc = crc32_extend(state->written_crc, bytes, size);
    if (rewrite_write(rewrite, bytes, size) == 0) return true;
    int error = errno; // before anything else can change it
    state->refusal.set("unable to write the new log '" + shown(rewrite->work_path) + "' (" +
                       system_reason(error) + ")");
    return false;
}

// Copies the bytes of the night's backup from its present position up to undone.from: all of
// them when lined up by bytes, else its whole records (up to its end, for a restore's list of
// an earlier version).
RewriteResult copy_backup(Rewrite* rewrite, Restore* state, const Undone& undone, Source& source,
                          std::uint64_t* records) {
    bool exact = undone.lining == Lining::by_bytes;
    std::vector<unsigned char> chunk(record * 1024);
    std::size_t held = 0;
    for (;;) {
        std::uint64_t left = undone.from - source.offset;
        std::size_t room =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size() - held, left));
        long long got = room > 0 ? source.read(chunk.data() + held, room) : 0;
        if (got < 0) {
            refuse_read(state->night, undone, source, &state->refusal);
            return RewriteResult::read_failed;
        }
        held += static_cast<std::size_t>(got);
        std::size_t whole =
            exact && (got == 0 || source.offset == undone.from) ? held : held / record * record;
        if (whole > 0 && !write_out(rewrite, state, chunk.data(), whole))
            return RewriteResult::write_failed;
        *records += whole / record;
        std::memmove(chunk.data(), chunk.data() + whole, held - whole);
        held -= whole;
        if (got > 0) continue;
        if (exact && source.offset < undone.from) {
            state->refusal.set("'" + shown(in_backups(state->night->folder, undone.name)) +
                               "' holds fewer bytes than its list says its night kept");
            return RewriteResult::read_failed;
        }
        if (source.offset > most_night_file) return RewriteResult::read_failed;
        return RewriteResult::done;
    }
}

// The first night's backup, then what each later backup holds past what the night before it
// kept, into the new log.
RewriteResult copy_backups(Rewrite* rewrite, Restore* state) {
    for (std::size_t i = 0; i < state->undone.size(); ++i) {
        const Undone& night = state->undone[i];
        Source source;
        if (!open_backup(state->night, night, &source, &state->refusal))
            return RewriteResult::read_failed;
        // Past what the night before it kept.
        if (i > 0 && !pass_kept(state, i - 1, &source)) return RewriteResult::read_failed;
        RewriteResult copied =
            copy_backup(rewrite, state, night, source, i == 0 ? &state->restored : &state->since);
        if (copied != RewriteResult::done) return copied;
    }
    return RewriteResult::done;
}

// The new log: the backups as copy_backups copies them, then what the log holds past what the
// last night kept, read as the BBS goes on appending. Called again during the switch for what
// was appended meanwhile.
RewriteResult write_restored(Rewrite* rewrite, void* context) {
    Restore* state = static_cast<Restore*>(context);
    std::vector<unsigned char> chunk(256 * 1024);
    if (state->first) {
        state->first = false;
        // The log's start, as it is now, is checked while the backups are copied.
        LogStart start{&rewrite->original, state->undone.back().kept};
        Thread* checking = start_thread(check_log_start, &start);
        if (checking == nullptr) check_log_start(&start);
        RewriteResult copied = copy_backups(rewrite, state);
        if (checking != nullptr) join_thread(checking);
        if (copied != RewriteResult::done) return copied;
        if (!log_begins_as_kept(rewrite, state, start)) return RewriteResult::read_failed;
        stop_if_asked("restore-written");
    }
    // What the BBS wrote since, a record being written included: copied as it is.
    for (long long got; (got = rewrite_read(rewrite, chunk.data(), chunk.size())) != 0;) {
        if (got < 0) {
            int error = errno;
            state->refusal.set("unable to read the log '" + shown(state->night->log) + "' (" +
                               system_reason(error) + ")");
            return RewriteResult::read_failed;
        }
        if (!write_out(rewrite, state, chunk.data(), static_cast<std::size_t>(got)))
            return RewriteResult::write_failed;
        state->tail += static_cast<std::uint64_t>(got);
    }
    return RewriteResult::done;
}

// The nights undone: the night named and every later one, each with its list; false, said,
// when one cannot be undone. A later night with a list but no backup that the night reads
// (missing, or no plain file) is refused by name: its removals could not be undone.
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
    for (const std::string& stem : backups.lists) {
        if (compare_nights(stem, first) < 0) continue;
        bool backed = std::any_of(nights.begin(), nights.end(),
                                  [&stem](const DatedBackup& b) { return b.stem == stem; });
        if (backed) continue;
        report("the backup of the night of '%s' is missing from the backups folder, or is no "
               "plain file: the restore cannot undo that night, and changes nothing",
               shown(in_backups(night->folder, night_file_name(stem, NightFile::list))).c_str());
        return false;
    }
    for (const DatedBackup& backup : nights) {
        Undone undone;
        undone.backup = backup;
        undone.name =
            night_file_name(backup.stem, backup.plain ? NightFile::plain : NightFile::packed);
        undone.list = night_file_name(backup.stem, NightFile::list);
        if (!read_list(night, &undone)) {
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
        // A night lined up by its list's line is checked as the restore reads the file after
        // it, once: by the CRC-32 of what it kept.
        if (undone.lining != Lining::by_names) continue;
        Source next;
        Refusal refusal;
        bool last = i + 1 == state->undone.size();
        bool opened = last ? static_cast<bool>(next.file = folder_open_file(
                                                   night->bbs, night->log_name.c_str(), "rb"))
                           : open_backup(night, state->undone[i + 1], &next, &refusal);
        if (opened && lines_up_by_names(night, &undone, next, &refusal)) continue;
        if (opened && next.failed) {
            if (last)
                refusal.set("unable to read the log '" + shown(night->log) + "' (" +
                            system_reason(next.error) + ")");
            else
                refuse_read(night, state->undone[i + 1], next, &refusal);
        }
        if (!refusal.why.empty()) {
            report("%s: the restore changes nothing", refusal.why.c_str());
            return false;
        }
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

// The restore's list, begun before its switch: a restore cut short after it leaves the log it
// replaced beside the log, which the next run finds by this list and moves in under its stem.
bool begin_restore_list(Night* night, const Restore& state, const std::string& stem) {
    char line[256];
    int length = std::snprintf(line, sizeof line, "%sundoing %s and %zu later night%s\n",
                               restoring_line_head, state.undone[0].name.c_str(),
                               state.undone.size() - 1, state.undone.size() == 2 ? "" : "s");
    return length > 0 && static_cast<std::size_t>(length) < sizeof line &&
           add_to_list(&night->backups, night_file_name(stem, NightFile::list),
                       std::string(line, static_cast<std::size_t>(length)), true);
}

// Ends the restore's list after its switch: how long the log it wrote was, and its checksum
// (for a version that reads only that), then what the switch kept by its mark, by which a
// restore of this one finds where the log went on from it.
bool end_restore_list(Night* night, const Restore& state, const std::string& stem) {
    char line[256];
    int length = std::snprintf(line, sizeof line, "%s%llu bytes, CRC-32 %08x\n", restored_head,
                               static_cast<unsigned long long>(state.written),
                               static_cast<unsigned>(state.written_crc));
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof line) return false;
    return add_to_list(&night->backups, night_file_name(stem, NightFile::list),
                       std::string(line, static_cast<std::size_t>(length)) +
                           kept_line(night, state.written, state.written_crc),
                       false);
}

// Why the rewrite refused or failed, where the restore itself did not say.
std::string rewrite_reason(const Rewrite& rewrite, RewriteResult result, const Night& night,
                           int error) {
    switch (result) {
    case RewriteResult::in_use:
        if (rewrite.holder.process != 0)
            return std::string("in use by another program: ") +
                   (rewrite.holder.program[0] != '\0' ? shown(rewrite.holder.program) : "one") +
                   " (process " + std::to_string(rewrite.holder.process) +
                   ") has it open for writing";
        return "in use by another program, which has it open for writing";
    case RewriteResult::work_busy:
        return "'" + shown(rewrite.work_path) +
               "' is held by another run (a purge started by hand?)";
    case RewriteResult::work_failed:
        return "unable to create '" + shown(rewrite.work_path) + "' (" +
               system_reason(rewrite.system_error) + ")";
    case RewriteResult::work_not_file:
        return "'" + shown(rewrite.work_path) + "' is " +
               (rewrite.work_in_the_way != nullptr ? rewrite.work_in_the_way : "no file");
    case RewriteResult::backup_exists:
        return "'" + shown(night.backup) + "' is in the way";
    case RewriteResult::missing:
        return "it cannot be found";
    case RewriteResult::not_regular:
        return "it is no regular file, or cannot be read";
    case RewriteResult::is_link:
        return "it is a symbolic link";
    case RewriteResult::two_owners:
    case RewriteResult::no_identity:
        return "its folder's owners cannot be told apart";
    case RewriteResult::backup_failed:
        return "unable to make '" + shown(night.backup) + "' (" + system_reason(error) + ")";
    case RewriteResult::write_failed:
        return "unable to write or flush the new log (" + system_reason(error) + ")";
    case RewriteResult::place_failed:
        return "the new log could not take its name (" + system_reason(error) + ")";
    default:
        return "unable to read it (" + system_reason(error) + ")";
    }
}

// A backup that a purge left beside the log (one started by hand since the last night, say)
// is no night's: moved aside it would have no list, and the restore could not undo it. It is
// left for the next night, and nothing changes; true, said, when there is one.
bool backup_in_the_way(Night* night) {
    if (const char* what = backup_beside_is_not_a_file(night)) {
        report("'%s' is %s, not a backup: the restore changes nothing until it is moved away",
               shown(night->backup).c_str(), what);
        return true;
    }
    if (!backup_beside(night)) return false;
    report("'%s', a backup that a purge left beside the log, is no night's: the restore could not "
           "undo it, and changes nothing; the next night moves it aside",
           shown(night->backup).c_str());
    return true;
}

// Writes the new log and switches it in, the restore's list begun under stem first; whether
// it switched. Where it did not, the list goes and why is said.
bool switch_restored(Night* night, Restore* state, Rewrite* rewrite, std::string* stem,
                     RewriteResult* result) {
    *result = rewrite_open(rewrite, night->log.c_str(), backup_extension, work_file_extension);
    if (*result == RewriteResult::done) {
        *stem = take_stem(&night->backups, night->settings->night + "-restore");
        if (!begin_restore_list(night, *state, *stem)) {
            int error = errno;
            state->refusal.set(
                "unable to write '" +
                shown(in_backups(night->folder, night_file_name(*stem, NightFile::list))) + "' (" +
                system_reason(error) + ")");
            *result = RewriteResult::write_failed;
        }
    }
    if (*result == RewriteResult::done)
        *result = rewrite_begin(rewrite, "interrupted; the log is unchanged.\n");
    if (*result == RewriteResult::done && rewrite->recovered)
        report("a switch cut short had left '%s' as a second name of the log itself; that name "
               "is removed",
               shown(night->backup).c_str());
    if (*result == RewriteResult::done)
        *result = rewrite_commit(rewrite, write_restored, state);
    else
        rewrite_rollback(rewrite);
    int error = rewrite->system_error != 0 ? rewrite->system_error : errno;
    if (rewrite->switched) return true;
    if (!stem->empty())
        folder_remove(night->backups.folder, night_file_name(*stem, NightFile::list).c_str());
    if (state->not_lined_up)
        report("%s: the restore changes nothing", state->refusal.why.c_str());
    else
        report("unable to restore the log '%s' (%s): it is unchanged", shown(night->log).c_str(),
               (state->refusal.why.empty() ? rewrite_reason(*rewrite, *result, *night, error)
                                           : state->refusal.why)
                   .c_str());
    return false;
}

// Says on standard output what was restored, and where the log it replaced is.
void say_restored(const Restore& state, const std::string& replaced) {
    char line[512], later[64] = "";
    if (state.undone.size() > 1)
        std::snprintf(later, sizeof later, " and %zu later night%s", state.undone.size() - 1,
                      state.undone.size() == 2 ? "" : "s");
    int length = std::snprintf(
        line, sizeof line,
        "restored %s%s: %llu records as they were, %llu written since; the log it replaced is "
        "%s\n",
        state.undone[0].name.c_str(), later, static_cast<unsigned long long>(state.restored),
        static_cast<unsigned long long>(state.since + state.tail / record), replaced.c_str());
    if (length > 0)
        write_stream(stdout, line, std::min(static_cast<std::size_t>(length), sizeof line - 1));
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
    bool ready = finish_cut_short_restore(&night) && put_back_beside(&night) &&
                 !backup_in_the_way(&night) && find_undone(&night, &state) &&
                 check_lining_up(&night, &state);
    Rewrite rewrite;
    RewriteResult result = RewriteResult::done;
    std::string stem;
    if (!ready || !switch_restored(&night, &state, &rewrite, &stem, &result)) {
        end_night(lock);
        return 1;
    }
    stop_if_asked("restore-switched");
    // The log replaced is kept as a backup of its own, which a restore can undo in turn.
    std::string aside = night_file_name(stem, NightFile::plain);
    bool kept = end_restore_list(&night, state, stem);
    stop_if_asked("restore-listed");
    kept = put_back_beside(&night) &&
           move_in(night.bbs, night.backup_name, &night.backups, aside) && kept;
    say_restored(state, kept ? aside : night.backup);
    if (!kept)
        report("unable to move '%s' aside to '%s': the next night moves it aside",
               shown(night.backup).c_str(), shown(in_backups(night.folder, aside)).c_str());
    end_night(lock);
    return result == RewriteResult::done && kept ? 0 : 1;
}
