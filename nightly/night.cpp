#include "night.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include <dulvan/binlog.h>
#include <dulvan/console.h>
#include <dulvan/dos_file.h>
#include <dulvan/file.h>
#include <dulvan/folder.h>
#include <dulvan/hints.h>
#include <dulvan/missing_users.h>
#include <dulvan/paths.h>
#include <dulvan/process.h>
#include <dulvan/purge_output.h>
#include <dulvan/records.h>
#include <dulvan/rewrite.h>
#include <dulvan/user_index.h>

#include "backups.h"
#include "night_clock.h"
#include "night_names.h"
#include "night_setup.h"

using namespace dulvan;

namespace {

// All of the environment that the purge is given: what the night and the purge read, the
// programs' search path, the locale and the time zone. Nothing else of a root caller's
// (secrets, an agent's socket, a home) reaches a process that the BBS's user may read.
const char* const passed_on_environment[] = {
    "NIGHTLY_*", "DULVAN", "PROBOARD", "DOS_DRIVE_*", "PATH", "LANG", "LC_*", "TZ", nullptr};

constexpr std::size_t most_error_text = 64 * 1024; // of the purge's standard error, kept
constexpr unsigned long stop_grace_ms = 10000;     // from SIGTERM to SIGKILL

// Before each line that the purge wrote on its standard error, as the night passes it on.
constexpr char purge_line_mark[] = "purge: ";

// What the purge writes as it runs: its standard output, the list, goes into the list file
// as it comes; of its standard error the first most_error_text bytes are kept.
struct PurgeOutput {
    File* list = nullptr;
    bool list_failed = false;
    long removed = 0;      // lines of the list that tell of a removed record
    std::string line_head; // the first bytes of the list's line being read
    bool mid_line = false; // the purge's last line has no end yet
    std::string errors;
    unsigned long long errors_left_out = 0;
};

void take_list(PurgeOutput* output, const char* bytes, std::size_t size) {
    if (!output->list_failed && std::fwrite(bytes, 1, size, output->list->get()) != size)
        output->list_failed = true;
    if (size > 0) output->mid_line = bytes[size - 1] != '\n';
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] == '\n') {
            if (is_removing_line(output->line_head)) ++output->removed;
            output->line_head.clear();
        } else if (output->line_head.size() < sizeof removing_line_head) {
            output->line_head += bytes[i];
        }
    }
}

void take_output(void* context, int stream, const char* bytes, std::size_t size) {
    PurgeOutput* output = static_cast<PurgeOutput*>(context);
    if (stream == 1) {
        take_list(output, bytes, size);
        return;
    }
    std::size_t room = most_error_text - output->errors.size();
    output->errors.append(bytes, std::min(size, room));
    if (size > room) output->errors_left_out += size - room;
}

// What the purge said on standard error goes on to the nightly's when it failed; on a night
// that went well only what follows its banner, so that such a night stays silent. Each line
// goes on as a line of its own, marked as the purge's: the purge is a process of the BBS's
// user, who may trace it and write what they like, so no line of it may pass for one of the
// night's own, nor reach the output with a control character raw.
void pass_on_errors(const Night& night, const PurgeOutput& output) {
    const std::string& errors = output.errors;
    std::size_t from = 0;
    if (night.status == 0 &&
        errors.compare(0, sizeof purge_banner_start - 1, purge_banner_start) == 0) {
        from = errors.find('\n');
        from = from == std::string::npos ? errors.size() : from + 1;
    }
    Terminal terminal = terminal_kind(stderr);
    std::string shown_lines;
    while (from < errors.size()) {
        std::size_t end = std::min(errors.find('\n', from), errors.size());
        std::size_t length = end - from;
        if (length > 0 && errors[end - 1] == '\r') --length; // a Windows line end
        shown_lines += purge_line_mark;
        append_shown_line(&shown_lines, std::string_view(errors).substr(from, length), terminal);
        from = end + 1;
    }
    if (!shown_lines.empty()) write_stream(stderr, shown_lines.data(), shown_lines.size());
    if (output.errors_left_out > 0)
        report("%llu more bytes of the purge's standard error were left out",
               output.errors_left_out);
}

bool run_purge(Night* night) {
    Folder& folder = night->backups.folder;
    night->stem = take_stem(&night->backups, night->settings->night);
    std::string list = night_file_name(night->stem, NightFile::list);
    File list_file = folder_create_file(folder, list.c_str());
    if (!list_file) {
        report("unable to create '%s' in the backups folder",
               shown(in_backups(night->folder, list)).c_str());
        return false;
    }
    const char* arguments[] = {night->program.c_str(), "-k", nullptr};
    PurgeOutput output;
    output.list = &list_file;
    WatchedChild child;
    child.environment = passed_on_environment;
    child.folder = &night->bbs;
    // What is left of the night's limit; 1 ms at least, as 0 would be none.
    unsigned long left = night_ms_left();
    child.time_limit_ms = left > 0 ? left : 1;
    child.grace_ms = stop_grace_ms;
    child.output = take_output;
    child.context = &output;
    // Started after the identity is taken, the purge is a process its user may trace: it gets
    // none of this one's terminal, files, environment or folder.
    WatchedEnd end = run_program_watched(arguments, child);
    night->status = end.status;
    // The night's own last line: what the switch kept, by which a restore lines the night up
    // by its bytes, whatever the list's names show. Read before the put-back removes the mark.
    std::string kept = kept_line(night);
    if (!kept.empty() && output.mid_line) kept.insert(0, "\n");
    if (!kept.empty() && !output.list_failed &&
        std::fwrite(kept.data(), 1, kept.size(), list_file.get()) != kept.size())
        output.list_failed = true;
    // The list is the night's word on whom the purge removed: flushed with the backups, so
    // that a power cut after the night ended leaves it whole, not empty.
    bool written = !output.list_failed && std::fflush(list_file.get()) == 0;
    bool synced = written && file_sync(list_file) == 0;
    bool closed = file_close(list_file) == 0 && synced;
    if (night->status < 0) {
        report("unable to run the purge '%s': set DULVAN to the program",
               shown(night->program).c_str());
        night->status = 1;
    }
    if (is_removing_line(output.line_head)) ++output.removed; // a last line without its end
    pass_on_errors(*night, output);
    night->removed = output.removed;
    if (end.out_of_time) {
        say_past_the_limit("purge");
        night->failed = true;
    }
    if (!closed) report("unable to write '%s'", shown(in_backups(night->folder, list)).c_str());
    return closed;
}

// Whether the backup beside the log holds nothing the log lacks: its bytes are the log's first.
bool backup_in_log(Night* night) {
    File backup = folder_open_file(night->bbs, night->backup_name.c_str(), "rb");
    File log = folder_open_file(night->bbs, night->log_name.c_str(), "rb");
    return file_starts(backup, log, false);
}

// Tonight's backup goes aside under the night's name, unless the purge removed nothing: then
// the log holds all of it, and it takes no night's place.
void keep_backup(Night* night) {
    Folder& folder = night->backups.folder;
    std::string list = night_file_name(night->stem, NightFile::list);
    if (folder_entry_kind(night->bbs, night->backup_name.c_str()) == DosEntry::missing) {
        folder_remove(folder, list.c_str()); // nothing changed: the purge refused, or undid
        return;
    }
    // Records that the switch left in the backup go back first: a record only in a backup is
    // lost to the BBS once the backup is compressed or pruned.
    if (!put_back_beside(night)) {
        night->failed = true;
        return;
    }
    if (night->status == 0 && night->removed == 0 && backup_in_log(night)) {
        if (folder_remove(night->bbs, night->backup_name.c_str()) == 0) {
            folder_remove(folder, list.c_str());
            return;
        }
    }
    std::string aside = night_file_name(night->stem, NightFile::plain);
    if (move_in(night->bbs, night->backup_name, &night->backups, aside)) {
        night->kept = true;
        return;
    }
    report("unable to move '%s' aside to '%s': the next purge will refuse to run",
           shown(night->backup).c_str(), shown(in_backups(night->folder, aside)).c_str());
    night->failed = true;
}

// The records tonight's purge removed, as the night counts them itself in the backup it kept:
// the purge's list comes from a process of the BBS's user, who could write into it. false,
// said (the list's count kept), when the backup or the index cannot be read.
bool count_removed(Night* night) {
    if (!night->kept) { // nothing removed, or the purge refused: no backup
        night->removed = 0;
        return true;
    }
    UserKeySet set;
    std::string backup = night_file_name(night->stem, NightFile::plain);
    MissingUsers missing;
    if (load_user_keys(&set) != IndexLoad::loaded ||
        !count_missing_in(night->backups.folder, backup, set, &missing)) {
        report("unable to count the records removed in '%s'",
               shown(in_backups(night->folder, backup)).c_str());
        return false;
    }
    night->removed = static_cast<long>(missing.removed);
    return true;
}

void write_summary(const Night& night, const Keeping& keeping) {
    char line[512];
    int length = std::snprintf(
        line, sizeof line,
        "%s: purge status %d, %ld record%s removed, %s%s; backups: %d kept, %d compressed, %d "
        "deleted%s\n",
        night.settings->night.c_str(), night.status, night.removed, night.removed == 1 ? "" : "s",
        night.kept ? "backup " : "no backup",
        night.kept ? (night.stem + backup_extension).c_str() : "", keeping.kept, keeping.compressed,
        keeping.deleted, night.failed ? ", with failures" : "");
    if (length > 0)
        write_stream(stdout, line, std::min(static_cast<std::size_t>(length), sizeof line - 1));
}

} // namespace

int run_night(const NightlySettings& settings) {
    Night night;
    night.settings = &settings;
    if (!find_files(&night)) return 1;
    choose_program(&night);
    if (!open_bbs(&night) || !open_backups(&night)) return 1;
    limit_night(&night);
    File lock = take_lock(&night);
    if (!lock) return 1;
    if (!move_earlier_backup(&night)) {
        end_night(lock);
        return 1;
    }
    if (!run_purge(&night)) night.failed = true;
    keep_backup(&night);
    Keeping keeping = keep_newest(&night.backups, night.stem, settings.keep);
    if (keeping.failed) night.failed = true;
    if (settings.summary) {
        if (!count_removed(&night)) night.failed = true;
        write_summary(night, keeping);
    }
    end_night(lock);
    if (night.status != 0) return night.status;
    return night.failed ? 1 : 0;
}
