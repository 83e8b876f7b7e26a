#include "purge_messages.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <dulvan/dos_file.h>
#include <dulvan/hints.h>
#include <dulvan/paths.h>
#include <dulvan/rewrite.h>
#include <dulvan/shown_text.h>

#include "fatal.h"

using namespace dulvan;

const char none_removed[] = "no record was removed";
const char list_short_message[] =
    "the purge is done, but the list of removed records is incomplete: unable to write to "
    "standard output";
const char record_error_message[] = "error processing BINLOG record";

const char* cannot_back_up(Hint* message, const char* log_path) {
    return say(message, "unable to backup file '%s'", log_path);
}

const char* cannot_open(Hint* message, const char* path) {
    ShownText shown;
    return say(message, "unable to open file '%s'", shown_on_stderr(&shown, path));
}

const char* cannot_create(Hint* message, const char* path) {
    return say(message, "unable to create file '%s'", path);
}

namespace {

// The hint for a long path, where the data directory leads to a host path: a relative one by
// way of the BBS directory.
const char* data_directory_hint() {
    ConfigBlock block;
    if (read_config_block(&block) < 0) return nullptr;
    std::string_view directory = data_directory(block);
    return long_path_hint(is_relative_directory(directory) ? bbs_directory() : directory);
}

// "users 'bbs' and 'guest' both own", or "user 'bbs' owns", parts of the way.
const char* owners_text(Hint* text, const WayOwners& owners) {
    char first[64], second[64];
    rewrite_user_name(owners.users[0], first, sizeof first);
    if (owners.count < 2) return say(text, "user '%s' owns", first);
    rewrite_user_name(owners.users[1], second, sizeof second);
    return say(text, "users '%s' and '%s' both own", first, second);
}

// Why a run as root will not go into a folder: whose the way is, and what to do.
const char* way_hint(Hint* hint, RewriteResult result, const WayOwners& owners) {
    Hint whose;
    owners_text(&whose, owners);
    if (result == RewriteResult::two_owners)
        return say(hint,
                   "%s part of the way to its folder, and either could redirect it: run the "
                   "purge as the one who owns the BBS, or give the way to one of them",
                   whose.text);
    return say(hint,
               "%s part of the way to its folder, and the purge, run as root, cannot take "
               "that user's identity: run it as that user",
               whose.text);
}

// Null, or, where a run as root took the identity of the way's owner, that it runs as them.
const char* identity_hint(Hint* hint) {
    std::uint32_t user = 0;
    if (!rewrite_identity_taken(&user)) return nullptr;
    char name[64];
    rewrite_user_name(user, name, sizeof name);
    return say(hint,
               "run as root, the purge runs as '%s', who owns part of the way to the folder, and "
               "may not write there",
               name);
}

// "in use by another program", and which one, where the system shows it.
const char* in_use_hint(Hint* hint, const RewriteHolder& holder) {
    if (holder.process == 0) return "in use by another program";
    const char* how = holder.writes ? "writing" : "reading";
    if (holder.program[0] == '\0')
        return say(hint, "in use by another program: process %lld, which has it open for %s",
                   holder.process, how);
    ShownText shown;
    return say(hint, "in use by another program: %s (process %lld), which has it open for %s",
               shown_on_stderr(&shown, holder.program), holder.process, how);
}

// CONFIG.PRO's path, for messages: its name alone where the path would not fit.
const char* config_file_path() {
    const char* config = system_path(config_name);
    return config != nullptr ? config : config_name;
}

// The index cannot be read: why, and for one that is missing, that its path is the data
// directory CONFIG.PRO names, which the sysop may never have typed.
[[noreturn]] void refuse_index(const char* index_path) {
    char path[path_size];
    std::snprintf(path, sizeof path, "%s", index_path);
    Hint message, hint, origin;
    ShownText shown_config;
    const char* reason = file_hint(&hint, path, 0);
    const char* from_config = nullptr;
    if (dos_target_kind(path) == DosEntry::missing) {
        from_config = say(&origin, "the path is the data directory that '%s' names",
                          shown_on_stderr(&shown_config, config_file_path()));
    }
    fail(cannot_open(&message, path),
         reason != nullptr ? reason : "it kept changing while it was read", from_config);
}

} // namespace

void fail(const char* what, const char* hint, const char* more) {
    if (hint == nullptr) std::swap(hint, more);
    if (hint == nullptr) fatal("%s.\n", what);
    if (more == nullptr) fatal("%s (%s).\n", what, hint);
    fatal("%s (%s; %s).\n", what, hint, more);
}

// Ends with the message for an index that could not be loaded, or that holds nobody.
void report_index(IndexLoad load, bool holds_nobody) {
    Hint message;
    Hint hint;
    if (load == IndexLoad::loaded && !holds_nobody) return;
    if (load == IndexLoad::no_memory) fatal_out_of_memory();
    if (load == IndexLoad::no_config) {
        const char* config = config_file_path();
        fail(say(&message, "unable to read file '%s'", config),
             file_hint(&hint, config, config_block_size));
    }
    const char* index_path = config_path(user_index_name);
    if (index_path == nullptr)
        fail(say(&message, "path of file '%s' in the data directory is too long", user_index_name),
             data_directory_hint());
    if (load == IndexLoad::no_index) refuse_index(index_path);
    fail(cannot_open(&message, index_path),
         "it holds no users: a purge by it would remove every record");
}

namespace {

// The refusals of the log itself; returns on any other result.
void refuse_log(const Rewrite& rewrite, RewriteResult result, const char* rolled_back) {
    Hint message;
    Hint hint;
    cannot_back_up(&message, rewrite.path);
    switch (result) {
    case RewriteResult::missing:
        fail(message.text, missing_hint(&hint, rewrite.path));
    case RewriteResult::not_regular:
        fail(message.text, file_hint(&hint, rewrite.path, 0));
    case RewriteResult::is_link:
        fail(message.text, "it is a symbolic link, which is never followed: name the folder "
                           "that holds the log itself");
    case RewriteResult::backup_failed:
        fail(message.text, rolled_back);
    case RewriteResult::backup_exists:
        fail(message.text,
             say(&hint,
                 "backup '%s' already exists: move it away, as dulvan-nightly does each night",
                 rewrite.backup_path),
             rolled_back);
    case RewriteResult::in_use:
        fail(message.text, in_use_hint(&hint, rewrite.holder), rolled_back);
    case RewriteResult::two_owners:
    case RewriteResult::no_identity:
        fail(message.text, way_hint(&hint, result, rewrite.owners));
    default:
        return;
    }
}

// What the system said about a work file it would not make or remove, where that is no
// matter of permissions (which the identity hint explains): a filesystem that reports damage
// (a FAT card after a power cut) needs checking, and nothing more will mend it. Null when
// there is nothing to add.
const char* system_reason(Hint* hint, int error) {
    if (error == 0 || error == EACCES || error == EPERM) return nullptr;
    const char* text = std::strerror(error);
    if (error == EIO || error == EROFS
#ifdef EUCLEAN
        || error == EUCLEAN
#endif
    )
        return say(hint,
                   "%s: the filesystem reports damage; check it (fsck, or fsck.vfat -a on a FAT "
                   "card or stick, with it unmounted) before the next run",
                   text);
    return say(hint, "%s", text);
}

// The refusals of the work file; returns on any other result.
void refuse_work(const Rewrite& rewrite, RewriteResult result) {
    Hint message;
    Hint hint;
    cannot_create(&message, rewrite.work_path);
    switch (result) {
    case RewriteResult::work_busy:
        fail(message.text, "another purge is running");
    case RewriteResult::work_not_file:
        fail(message.text, say(&hint, "%s of that name is in the way: move it away",
                               rewrite.work_in_the_way != nullptr ? rewrite.work_in_the_way
                                                                  : "something that is no file"));
    case RewriteResult::work_failed:
        if (dos_unmapped_drive(rewrite.work_path) != 0)
            fail(message.text, missing_hint(&hint, rewrite.work_path));
        if (const char* why = system_reason(&hint, rewrite.system_error))
            fail(message.text, why, "the log is as it was");
        fail(message.text, identity_hint(&hint));
    default:
        return;
    }
}

// The failures of the commit, rolled back, and the ways a finished switch fell short.
void report_commit(const Rewrite& rewrite, RewriteResult result, const char* rolled_back,
                   bool list_failed) {
    Hint message;
    switch (result) {
    case RewriteResult::read_failed:
        fail(record_error_message, rolled_back);
    case RewriteResult::write_failed:
        if (list_failed)
            fail("unable to write the list of removed records to standard output", rolled_back);
        fail(say(&message, "unable to write file '%s'", rewrite.path), rolled_back);
    case RewriteResult::place_failed:
        fail(cannot_create(&message, rewrite.path), rolled_back);
    case RewriteResult::still_open:
        fatal("the purge is done, but another program still has the old log open; what it "
              "writes now goes to '%s', and the next run puts it back into the log.\n",
              rewrite.backup_path);
    case RewriteResult::late_failed:
        fatal("the purge is done, but records written to the log during the switch could not "
              "be copied; they are in '%s', and the next run puts them back into the log.\n",
              rewrite.backup_path);
    case RewriteResult::not_durable:
        fatal("unable to write the folder of file '%s' to disk; the purge is done, but a power "
              "cut may still undo it.\n",
              rewrite.path);
    default:
        fatal("the steps of the rewrite of '%s' were taken out of order.\n", rewrite.path);
    }
}

} // namespace

void report_rewrite(const Rewrite& rewrite, RewriteResult result, bool committing,
                    bool list_failed) {
    if (result == RewriteResult::done) return;
    const char* rolled_back = committing ? none_removed : nullptr;
    Hint left;
    if (rewrite.backup_left)
        rolled_back = say(&left,
                          "%s; '%s' is left as a second name of the log while that program "
                          "holds it, and the next run removes it",
                          none_removed, rewrite.backup_path);
    refuse_log(rewrite, result, rolled_back);
    refuse_work(rewrite, result);
    report_commit(rewrite, result, rolled_back, list_failed);
}

void report_put_back(const LeftBehind& left) {
    const Rewrite& rewrite = left.rewrite;
    if (left.result == RewriteResult::done) {
        if (left.records > 0)
            std::fprintf(stderr,
                         "%s: %llu record%s that a switch cut short had left only in '%s' %s "
                         "put back into the log.\n",
                         program_name(), static_cast<unsigned long long>(left.records),
                         left.records == 1 ? "" : "s", rewrite.backup_path,
                         left.records == 1 ? "was" : "were");
        return;
    }
    // Another run holds the work file: whether anything was left behind is for it to find,
    // and this run is refused as it would be by its own claim.
    if (left.result == RewriteResult::work_busy) refuse_work(rewrite, left.result);
    Hint message;
    Hint hint;
    say(&message,
        "records that a switch cut short left only in '%s' could not be put back "
        "into the log",
        rewrite.backup_path);
    const char* why = "unable to read them";
    if (left.result == RewriteResult::in_use)
        why = in_use_hint(&hint, rewrite.holder);
    else if (rewrite.mark_damaged)
        why = say(&hint,
                  "the mark '%s' of that switch cannot be read: compare the backup with the "
                  "log, then remove the mark",
                  rewrite.mark_path);
    else if (left.no_users)
        why = "the user index cannot be read, or holds no users";
    else if (left.result == RewriteResult::write_failed)
        why = say(&hint, "unable to write file '%s'", rewrite.path);
    fail(message.text, why, "the log and the backup are as they were");
}

void refuse_way(const char* what, RewriteResult result, const WayOwners& owners) {
    Hint hint;
    fail(what, way_hint(&hint, result, owners));
}
