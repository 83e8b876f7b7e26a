#include "dry_run.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include <dulvan/console.h>
#include <dulvan/file.h>
#include <dulvan/folder.h>
#include <dulvan/missing_users.h>
#include <dulvan/paths.h>
#include <dulvan/records.h>
#include <dulvan/user_index.h>

#include "backups.h"
#include "night_names.h"
#include "night_setup.h"

using namespace dulvan;

namespace {

// A line of the dry run on standard output: text from the installation shown as it is safe.
void say_line(const std::string& line) {
    std::string shown_line;
    append_shown_line(&shown_line, line, terminal_kind(stdout));
    write_stream(stdout, shown_line.data(), shown_line.size());
}

std::string records(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " record" : " records");
}

// The purge's judgement, made on the log and the index as they stand: the missing users'
// records, counted; false, said, when the purge could not run.
bool show_removals(Night* night, MissingUsers* missing) {
    UserKeySet set;
    IndexLoad load = load_user_keys(&set);
    if (load != IndexLoad::loaded) {
        const char* index = config_path(user_index_name);
        report("the user index '%s' cannot be read: the purge would fail",
               shown(index != nullptr ? index : user_index_name).c_str());
        return false;
    }
    if (!count_missing_in(night->bbs, night->log_name, set, missing)) {
        report("the log '%s' cannot be read: the purge would fail", shown(night->log).c_str());
        return false;
    }
    for (const MissingUser& user : missing->users)
        say_line("'" + user.name + "': " + records(user.records));
    say_line(std::to_string(missing->removed) + " of " + records(missing->records) +
             " would be removed, of " + std::to_string(missing->users.size()) + " missing user" +
             (missing->users.size() == 1 ? "" : "s"));
    return true;
}

// What the night would make of the backups folder, from one reading of it.
void show_keeping(Night* night, bool removes) {
    Backups& backups = night->backups;
    const std::string& tag = night->settings->night;
    if (!backups.folder) say_line("the backups folder '" + night->folder + "' would be made");
    if (const char* what = backup_beside_is_not_a_file(night)) {
        say_line("'" + night->backup + "' is " + what +
                 ", not a backup: the night would leave it alone, and refuse to run the purge");
        return;
    }
    std::string restore_cut_short = backups.folder ? cut_short_restore(night) : std::string();
    bool beside = folder_entry_kind(night->bbs, night->backup_name.c_str()) != DosEntry::missing;
    if (beside && !restore_cut_short.empty()) {
        say_line("'" + night->backup +
                 "', the log a restore cut short replaced, would be kept as " +
                 night_file_name(restore_cut_short, NightFile::plain) + ", with its list");
    } else if (beside) {
        std::string aside = take_stem(&backups, tag + "-before");
        say_line("'" + night->backup + "' would be moved aside as " +
                 night_file_name(aside, NightFile::plain));
        backups.backups.push_back(DatedBackup{aside, true, false});
    }
    std::string tonight = removes ? take_stem(&backups, tag) : night_stem(tag, 1);
    if (removes) backups.backups.push_back(DatedBackup{tonight, true, false});
    KeepingPlan plan = plan_keeping(backups, tonight);
    int keep = night->settings->keep;
    for (std::size_t i = 0; i < plan.counted.size(); ++i) {
        const DatedBackup& backup = plan.counted[i];
        std::string name =
            night_file_name(backup.stem, backup.plain ? NightFile::plain : NightFile::packed);
        if (i >= static_cast<std::size_t>(keep))
            say_line(name + ": deleted");
        else if (backup.stem == tonight && removes)
            say_line(name + ": tonight's backup, kept");
        else
            say_line(name + (i > 0 && backup.plain ? ": kept, compressed" : ": kept"));
    }
    for (const DatedBackup& backup : plan.later)
        say_line(night_file_name(backup.stem, backup.plain ? NightFile::plain : NightFile::packed) +
                 ": sorts after tonight's, left alone");
}

} // namespace

int dry_run(const NightlySettings& settings) {
    Night night;
    night.settings = &settings;
    if (!find_files(&night) || !open_bbs(&night) || !open_backups(&night, false)) return 1;
    if (night.backups.folder && !read_backups(&night.backups)) {
        report("unable to read the backups folder '%s'", shown(night.folder).c_str());
        return 1;
    }
    MissingUsers missing;
    if (!show_removals(&night, &missing)) return 1;
    show_keeping(&night, missing.removed > 0);
    return 0;
}
