#include "night_setup.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <dulvan/binlog.h>
#include <dulvan/crc32.h>
#include <dulvan/dos_file.h>
#include <dulvan/file.h>
#include <dulvan/folder.h>
#include <dulvan/hints.h>
#include <dulvan/left_behind.h>
#include <dulvan/paths.h>
#include <dulvan/process.h>
#include <dulvan/records.h>
#include <dulvan/rewrite.h>
#include <dulvan/shown_text.h>

#include "night_clock.h"
#include "night_names.h"

using namespace dulvan;

namespace {

const char lock_name[] = "dulvan-nightly.lock";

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

// While a night runs its lock holds the night's name: one that ended without its summary
// (killed, or the power went) left it there, and the next night says so, for cron's mail and
// the journal. What the lock holds is the BBS user's to write: read with a bound, and named
// only when it is a night's name.
void name_unfinished_night(File& lock, const std::string& tonight) {
    char held[longest_night + 2] = "";
    long long got = file_read(lock, held, sizeof held);
    if (got > 0) {
        std::string_view name(held, static_cast<std::size_t>(got));
        name = name.substr(0, name.find('\n'));
        if (is_night(name))
            report("the night '%.*s' ended without its summary (killed, or the power went): "
                   "tonight finishes what it left",
                   static_cast<int>(name.size()), name.data());
        else
            report("an earlier night ended without its summary (killed, or the power went): "
                   "tonight finishes what it left");
    }
    std::string line = tonight + "\n";
    if (file_set_size(lock, 0) == 0 && file_seek(lock, 0) == 0 &&
        std::fwrite(line.data(), 1, line.size(), lock.get()) == line.size() &&
        std::fflush(lock.get()) == 0)
        file_sync(lock);
}

} // namespace

// The DOS path of a file of the backups folder, for messages.
std::string in_backups(const std::string& folder, const std::string& name) {
    return folder + "\\" + name;
}

std::string shown(const std::string& path) {
    ShownText text;
    return shown_on_stderr(&text, path.c_str());
}

void append_shown_line(std::string* lines, std::string_view text, Terminal terminal) {
    std::size_t at = lines->size();
    lines->resize(at + text.size() * shown_byte_max + 1);
    char* end = show_text(&(*lines)[at], text.data(), text.size(), terminal);
    lines->resize(static_cast<std::size_t>(end - lines->data()));
    *lines += '\n';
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

// Run as root, the nightly works in the BBS's folder as the user who owns it, as the purge
// does, so that nothing of that user's can lead it to a file the user could not touch; and
// it refuses a folder on the way that others may write, whose entries they could swap.
bool open_bbs(Night* night) {
    FolderWay way;
    FolderOpen opened = folder_open(bbs_directory(), &night->bbs, &way);
    return opened == FolderOpen::opened || refuse_folder(opened, way, bbs_directory());
}

// The backups folder, made where it is missing, held open and read once for the night.
bool open_backups(Night* night, bool make) {
    Hint hint;
    if (!make && dos_entry_kind(night->folder.c_str()) == DosEntry::missing) return true;
    if (make && dos_make_folder(night->folder.c_str()) != 0) {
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

// From here on no file of the night's is readable by more users than the log is, and the
// night leaves no core dump of what it read.
void limit_night(Night* night) {
    int mode = folder_entry_mode(night->bbs, night->log_name.c_str());
    limit_process(mode >= 0 ? static_cast<unsigned>(mode) : 0600u);
}

// A night that ends, however it went, leaves its lock empty.
void end_night(File& lock) {
    if (file_set_size(lock, 0) == 0) file_sync(lock);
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
        name_unfinished_night(lock, night->settings->night);
        if (!read_backups(&night->backups)) {
            report("unable to read the backups folder '%s'", shown(night->folder).c_str());
            end_night(lock);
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

const char work_file_extension[] = ".$$$";
const char kept_line_head[] = "Kept ";
const char restoring_line_head[] = "Restoring ";

bool parse_kept_line(std::string_view line, RewriteMade* made, std::uint32_t* crc) {
    char text[160];
    if (line.size() >= sizeof text || line.substr(0, sizeof kept_line_head - 1) != kept_line_head)
        return false;
    line.copy(text, line.size());
    text[line.size()] = '\0';
    unsigned long long kept = 0, from = 0;
    unsigned sum = 0;
    char end = '\0';
    if (std::sscanf(text + sizeof kept_line_head - 1,
                    "%llu bytes of the log, made of the first %llu of its backup, CRC-32 %8x%c",
                    &kept, &from, &sum, &end) != 3)
        return false;
    made->kept = kept;
    made->from = from;
    *crc = sum;
    return true;
}

namespace {

// The CRC-32 of the log's first length bytes; false when it holds fewer, or cannot be read.
bool crc_of_log_start(Night* night, std::uint64_t length, std::uint32_t* crc) {
    File log = folder_open_file(night->bbs, night->log_name.c_str(), "rb");
    if (!log) return false;
    std::vector<unsigned char> chunk(256 * 1024);
    std::uint32_t sum = 0;
    for (std::uint64_t left = length; left > 0;) {
        std::size_t want = left < chunk.size() ? static_cast<std::size_t>(left) : chunk.size();
        long long got = night_read(log, chunk.data(), want);
        if (got <= 0) return false;
        sum = crc32_extend(sum, chunk.data(), static_cast<std::size_t>(got));
        left -= static_cast<std::uint64_t>(got);
    }
    *crc = sum;
    return true;
}

} // namespace

std::string kept_line(Night* night) {
    return kept_line(night, ~std::uint64_t{0}, 0);
}

std::string kept_line(Night* night, std::uint64_t length, std::uint32_t known_crc) {
    RewriteMade made{};
    if (rewrite_switch_made(night->log.c_str(), backup_extension, work_file_extension, &made) != 1)
        return std::string();
    std::uint32_t crc = known_crc;
    if (made.kept != length && !crc_of_log_start(night, made.kept, &crc)) return std::string();
    char line[160];
    int written = std::snprintf(
        line, sizeof line,
        "%s%llu bytes of the log, made of the first %llu of its backup, CRC-32 %08x\n",
        kept_line_head, static_cast<unsigned long long>(made.kept),
        static_cast<unsigned long long>(made.from), static_cast<unsigned>(crc));
    if (written <= 0 || static_cast<std::size_t>(written) >= sizeof line) return std::string();
    return std::string(line, static_cast<std::size_t>(written));
}

bool put_back_beside(Night* night) {
    LeftBehind left;
    put_back_left_behind(night->log.c_str(), &left);
    if (left.result == RewriteResult::done) {
        if (left.records > 0)
            report("%llu record%s that a switch cut short had left only in '%s' %s put back into "
                   "the log",
                   static_cast<unsigned long long>(left.records), left.records == 1 ? "" : "s",
                   shown(night->backup).c_str(), left.records == 1 ? "was" : "were");
        return true;
    }
    const char* why =
        left.result == RewriteResult::in_use      ? "another program still has it, or the log, open"
        : left.result == RewriteResult::work_busy ? "a purge is running"
        : left.rewrite.mark_damaged ? "the mark of that switch cannot be read: compare the backup "
                                      "with the log, then remove the mark"
        : left.no_users             ? "the user index cannot be read, or holds no users"
        : left.result == RewriteResult::write_failed ? "unable to write the log"
                                                     : "unable to read them";
    report("records that a switch cut short left only in '%s' could not be put back into the log "
           "(%s): the backup stays beside the log, and the next night tries again",
           shown(night->backup).c_str(), why);
    return false;
}

// A backup that an earlier purge left beside the log would refuse tonight's. One that is a
// second name of the log itself (a switch killed between its link and its rename leaves one)
// holds no night: it is left to the switch, which removes that name once it holds the work
// file, so that no purge started by hand can be between its own link and rename meanwhile.
std::string cut_short_restore(Night* night) {
    Backups& backups = night->backups;
    std::string newest;
    for (const std::string& stem : backups.lists) {
        bool backed = false;
        for (const DatedBackup& backup : backups.backups)
            backed = backed || backup.stem == stem;
        // Only a restore's: a night's own list without its backup is a night cut short, whose
        // backup the night moves aside as ever.
        if (backed || stem.find("-restore") == std::string::npos ||
            (!newest.empty() && compare_nights(stem, newest) < 0))
            continue;
        File list =
            folder_open_file(backups.folder, night_file_name(stem, NightFile::list).c_str(), "rb");
        // Its first line, or as much of it as a restore killed while writing it wrote.
        char head[sizeof restoring_line_head - 1];
        long long got = list ? night_read(list, head, sizeof head) : -1;
        if (got >= 0 && std::memcmp(head, restoring_line_head, static_cast<std::size_t>(got)) == 0)
            newest = stem;
    }
    return newest;
}

bool add_to_list(Backups* backups, const std::string& list, const std::string& text, bool create) {
    File file = create ? folder_create_file(backups->folder, list.c_str())
                       : folder_open_file(backups->folder, list.c_str(), "r+b");
    std::uint64_t size = 0;
    bool written = file && file_size(file, &size) == 0 && file_seek(file, size) == 0 &&
                   std::fwrite(text.data(), 1, text.size(), file.get()) == text.size() &&
                   std::fflush(file.get()) == 0 && file_sync(file) == 0;
    return file_close(file) == 0 && written;
}

bool read_kept_line(Backups* backups, const std::string& list, RewriteMade* made,
                    std::uint32_t* crc) {
    File read = folder_open_file(backups->folder, list.c_str(), "rb");
    std::uint64_t size = 0;
    char tail[4096];
    if (!read || file_size(read, &size) != 0 ||
        file_seek(read, size - std::min<std::uint64_t>(size, sizeof tail)) != 0)
        return false;
    long long got = night_read(read, tail, sizeof tail);
    std::string_view text(tail, got > 0 ? static_cast<std::size_t>(got) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    std::size_t line_start = text.rfind('\n');
    return parse_kept_line(
        line_start == std::string_view::npos ? text : text.substr(line_start + 1), made, crc);
}

// Finishes what a restore cut short left: the log it replaced goes in under its list's stem,
// the list ended with what its switch kept, so that it can be undone in turn; a list of one
// that never switched goes. false, said, when that cannot be done.
bool finish_cut_short_restore(Night* night) {
    std::string stem = cut_short_restore(night);
    if (stem.empty()) return true;
    Backups& backups = night->backups;
    std::string list = night_file_name(stem, NightFile::list);
    if (!backup_beside(night)) {
        // It never switched: its list says nothing of any file.
        if (folder_remove(backups.folder, list.c_str()) == 0)
            backups.lists.erase(std::remove(backups.lists.begin(), backups.lists.end(), stem),
                                backups.lists.end());
        return true;
    }
    // What the switch kept, read before the put-back removes its mark: unless the restore
    // wrote it itself before it was cut short.
    RewriteMade made{};
    std::uint32_t crc = 0;
    bool has_kept = read_kept_line(&backups, list, &made, &crc);
    std::string kept = has_kept ? std::string() : kept_line(night);
    if (!put_back_beside(night)) return false;
    bool listed = has_kept || kept.empty() || add_to_list(&backups, list, kept, false);
    std::string aside = night_file_name(stem, NightFile::plain);
    if (listed && move_in(night->bbs, night->backup_name, &backups, aside)) {
        report("a restore cut short had left the log it replaced as '%s': it is now '%s', with "
               "its list",
               shown(night->backup).c_str(), shown(in_backups(night->folder, aside)).c_str());
        return true;
    }
    report("unable to move '%s', the log a restore cut short replaced, aside to '%s'",
           shown(night->backup).c_str(), shown(in_backups(night->folder, aside)).c_str());
    return false;
}

bool backup_beside(Night* night) {
    return folder_entry_kind(night->bbs, night->backup_name.c_str()) != DosEntry::missing &&
           !folder_same_file(night->bbs, night->backup_name.c_str(), night->log_name.c_str());
}

const char* backup_beside_is_not_a_file(Night* night) {
    DosEntry kind = folder_entry_kind(night->bbs, night->backup_name.c_str());
    return kind == DosEntry::link ? "a link" : kind == DosEntry::other ? "no file" : nullptr;
}

bool move_earlier_backup(Night* night) {
    // The BBS's user may have put anything there: what is no file is no backup, and is never
    // moved among the backups.
    if (const char* what = backup_beside_is_not_a_file(night)) {
        report("'%s' is %s, not a backup: the night leaves it alone, and runs no purge until "
               "it is moved away",
               shown(night->backup).c_str(), what);
        return false;
    }
    if (!finish_cut_short_restore(night)) return false;
    if (!put_back_beside(night)) return false;
    if (!backup_beside(night)) return true;
    std::string aside =
        take_stem(&night->backups, night->settings->night + "-before") + backup_extension;
    if (move_in(night->bbs, night->backup_name, &night->backups, aside)) return true;
    report("unable to move '%s' aside to '%s': the purge would refuse to run",
           shown(night->backup).c_str(), shown(in_backups(night->folder, aside)).c_str());
    return false;
}
