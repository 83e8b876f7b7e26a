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
#include <dulvan/paths.h>
#include <dulvan/process.h>
#include <dulvan/purge_output.h>
#include <dulvan/records.h>
#include <dulvan/rewrite.h>
#include <dulvan/shown_text.h>

#include "backups.h"

using namespace dulvan;

namespace {

const char lock_name[] = "dulvan-nightly.lock";
const char errors_name[] = "dulvan-nightly.err"; // the purge's standard error, until shown

struct Night {
    const NightlySettings* settings;
    std::string program; // the purge
    std::string log;     // DOS paths: the log, its backup beside it, the backups folder
    std::string backup;
    std::string folder;
    std::string log_name; // the names of the log and its backup in the BBS directory
    std::string backup_name;
    Folder bbs; // the BBS directory, held open
    Backups backups;
    std::string stem;  // tonight's files: BINLOG-2026-12-25
    int status = 0;    // the purge's
    long removed = 0;  // records it listed
    bool kept = false; // tonight's backup is in the folder
    bool failed = false;
};

// The DOS path of a file of the backups folder, for messages.
std::string in_backups(const std::string& folder, const std::string& name) {
    return folder + "\\" + name;
}

std::string shown(const std::string& path) {
    ShownText text;
    return shown_on_stderr(&text, path.c_str());
}

// The files of the installation, by DOS path; false when PROBOARD names none.
bool find_files(Night* night) {
    if (const char* hint = proboard_hint()) {
        report("%s, or give -p", hint);
        return false;
    }
    const char* log = system_path(binlog_name);
    if (log == nullptr) {
        report("the path of the log in '%s' is too long (%s)", shown(bbs_directory()).c_str(),
               long_path_hint(bbs_directory()));
        return false;
    }
    night->log = log;
    char backup[path_size];
    if (change_extension(backup, sizeof backup, log, backup_extension) == nullptr) return false;
    night->backup = backup;
    night->log_name = binlog_name;
    if (change_extension(backup, sizeof backup, binlog_name, backup_extension) == nullptr)
        return false;
    night->backup_name = backup;
    night->folder = night->settings->backups;
    if (night->folder.empty()) {
        const char* beside = system_path("backups"); // shorter than the log's, so it fits
        if (beside == nullptr) return false;
        night->folder = beside;
    }
    return true;
}

// The purge beside this program, where there is one, else the one on PATH. Looked up before
// an identity is taken, which hides this program's own path.
void choose_program(Night* night) {
    char beside[4096];
    if (!night->settings->program.empty())
        night->program = night->settings->program;
    else if (program_beside_self("dulvan", beside, sizeof beside) == 0)
        night->program = beside;
    else
        night->program = "dulvan";
}

// Why a folder of the night cannot be used, said; false.
bool refuse_folder(FolderOpen opened, const FolderWay& way, const std::string& folder) {
    char user[64];
    rewrite_user_name(way.owners.users[0], user, sizeof user);
    Hint hint;
    if (opened == FolderOpen::two_owners)
        report("two users own parts of the way to '%s': run the nightly as the one who owns the "
               "BBS",
               shown(folder).c_str());
    else if (opened == FolderOpen::no_identity)
        report("run as root, the nightly cannot take the identity of '%s', who owns the way to "
               "'%s': run it as that user",
               user, shown(folder).c_str());
    else if (opened == FolderOpen::open_to_others)
        report("insecure permissions on '%s', which a group other than root's or everyone may "
               "write: run the nightly as the BBS's user, or tighten the folder's mode",
               shown(way.open_to_others).c_str());
    else
        report("unable to open the folder '%s' (%s)", shown(folder).c_str(),
               missing_hint(&hint, folder.c_str()));
    return false;
}

// Run as root, the nightly works in the BBS's folder as the user who owns it, as the purge
// does, so that nothing of that user's can lead it to a file the user could not touch; and
// it refuses a folder on the way that others may write, whose entries they could swap.
bool open_bbs(Night* night) {
    FolderWay way;
    FolderOpen opened = folder_open(bbs_directory(), &night->bbs, &way);
    return opened == FolderOpen::opened || refuse_folder(opened, way, bbs_directory());
}

// The backups folder, made where it is missing, held open and read once for the night.
bool open_backups(Night* night) {
    Hint hint;
    if (dos_make_folder(night->folder.c_str()) != 0) {
        report("unable to make the backups folder '%s' (%s)", shown(night->folder).c_str(),
               missing_hint(&hint, night->folder.c_str()));
        return false;
    }
    FolderWay way;
    FolderOpen opened = folder_open(night->folder.c_str(), &night->backups.folder, &way);
    if (opened != FolderOpen::opened) return refuse_folder(opened, way, night->folder);
    // The night's own names, exactly as it writes them: a file whose name differs only in
    // case is someone else's, never taken for a night's backup or its compressed copy.
    folder_use_exact_names(night->backups.folder);
    return true;
}

// One nightly run at a time: held until the process ends, however it ends.
File take_lock(Night* night) {
    Folder& folder = night->backups.folder;
    File lock = folder_open_file(folder, lock_name, "r+b");
    if (!lock) lock = folder_create_file(folder, lock_name);
    if (!lock) lock = folder_open_file(folder, lock_name, "r+b"); // made by a run meanwhile
    FileLock taken = lock ? file_try_lock(lock) : FileLock::failed;
    std::string path = in_backups(night->folder, lock_name);
    if (taken == FileLock::taken) {
        if (!read_backups(&night->backups)) {
            report("unable to read the backups folder '%s'", shown(night->folder).c_str());
            return File();
        }
        return lock;
    }
    if (taken == FileLock::busy)
        report("another run of the nightly holds '%s': this one does nothing", shown(path).c_str());
    else
        report("unable to lock '%s'", shown(path).c_str());
    return File();
}

// A backup that an earlier purge left beside the log would refuse tonight's.
bool move_earlier_backup(Night* night) {
    if (folder_entry_kind(night->bbs, night->backup_name.c_str()) == DosEntry::missing) return true;
    std::string aside =
        take_stem(&night->backups, night->settings->night + "-before") + backup_extension;
    if (move_in(night->bbs, night->backup_name, &night->backups, aside)) return true;
    report("unable to move '%s' aside to '%s': the purge would refuse to run",
           shown(night->backup).c_str(), shown(in_backups(night->folder, aside)).c_str());
    return false;
}

// A text file the purge wrote, its line ends as "\n" whatever the host wrote.
std::string read_text(File file) {
    std::string text;
    char buffer[4096];
    for (long long got; file && (got = file_read(file, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    std::string lines;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] != '\r' || i + 1 == text.size() || text[i + 1] != '\n') lines += text[i];
    return lines;
}

long removed_in(const std::string& list) {
    long count = 0;
    for (std::size_t at = 0; at < list.size();) {
        if (is_removing_line(std::string_view(list).substr(at))) ++count;
        std::size_t end = list.find('\n', at);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return count;
}

// What the purge said on standard error goes on to the nightly's when it failed; on a night
// that went well only what follows its banner, so that such a night stays silent.
void pass_on_errors(const Night& night, const std::string& errors) {
    std::size_t from = 0;
    if (night.status == 0 &&
        errors.compare(0, sizeof purge_banner_start - 1, purge_banner_start) == 0) {
        from = errors.find('\n');
        from = from == std::string::npos ? errors.size() : from + 1;
    }
    if (from < errors.size()) write_stream(stderr, errors.data() + from, errors.size() - from);
}

bool run_purge(Night* night) {
    Folder& folder = night->backups.folder;
    night->stem = take_stem(&night->backups, night->settings->night);
    std::string list = night->stem + ".txt";
    folder_remove(folder, errors_name); // left by a killed run
    File list_file = folder_create_file(folder, list.c_str());
    File errors_file = folder_create_file(folder, errors_name);
    if (!list_file || !errors_file) {
        report("unable to create '%s' in the backups folder",
               shown(in_backups(night->folder, list_file ? errors_name : list)).c_str());
        if (list_file) folder_remove(folder, list.c_str());
        return false;
    }
    const char* arguments[] = {night->program.c_str(), "-k", nullptr};
    // Started after the identity is taken, the purge is a process its user may trace: it gets
    // none of this one's terminal or files.
    night->status = run_program_apart(arguments, &list_file, &errors_file);
    // The list is the night's word on whom the purge removed: flushed with the backups, so
    // that a power cut after the night ended leaves it whole, not empty.
    bool list_synced = file_sync(list_file) == 0;
    bool list_closed = file_close(list_file) == 0 && list_synced;
    bool closed = file_close(errors_file) == 0 && list_closed;
    std::string said = read_text(folder_open_file(folder, errors_name, "rb"));
    folder_remove(folder, errors_name);
    if (night->status < 0) {
        report("unable to run the purge '%s': set DULVAN to the program", night->program.c_str());
        night->status = 1;
    }
    pass_on_errors(*night, said);
    night->removed = removed_in(read_text(folder_open_file(folder, list.c_str(), "rb")));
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
    std::string list = night->stem + ".txt";
    if (folder_entry_kind(night->bbs, night->backup_name.c_str()) == DosEntry::missing) {
        folder_remove(folder, list.c_str()); // nothing changed: the purge refused, or undid
        return;
    }
    if (night->status == 0 && night->removed == 0 && backup_in_log(night)) {
        if (folder_remove(night->bbs, night->backup_name.c_str()) == 0) {
            folder_remove(folder, list.c_str());
            return;
        }
    }
    std::string aside = night->stem + backup_extension;
    if (move_in(night->bbs, night->backup_name, &night->backups, aside)) {
        night->kept = true;
        return;
    }
    report("unable to move '%s' aside to '%s': the next purge will refuse to run",
           shown(night->backup).c_str(), shown(in_backups(night->folder, aside)).c_str());
    night->failed = true;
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
    File lock = take_lock(&night);
    if (!lock || !move_earlier_backup(&night)) return 1;
    if (!run_purge(&night)) night.failed = true;
    keep_backup(&night);
    Keeping keeping = keep_newest(&night.backups, night.stem, settings.keep);
    if (keeping.failed) night.failed = true;
    if (settings.summary) write_summary(night, keeping);
    if (night.status != 0) return night.status;
    return night.failed ? 1 : 0;
}
