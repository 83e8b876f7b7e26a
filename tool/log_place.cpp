#include "log_place.h"

#include <dulvan/binlog.h>
#include <dulvan/dos_file.h>
#include <dulvan/hints.h>
#include <dulvan/paths.h>
#include <dulvan/records.h>
#include <dulvan/rewrite.h>
#include <dulvan/user_index.h>

#include "purge_messages.h"

using namespace dulvan;

void form_log_path(char* log_path) {
    Hint message;
    if (const char* hint = proboard_hint()) {
        char unset[path_size]; // "(null)" or empty: it fits
        join_path(unset, sizeof unset, bbs_directory(), binlog_name);
        fail(cannot_back_up(&message, unset), hint);
    }
    const char* directory = bbs_directory();
    char backup[path_size], work[path_size];
    if (join_path(log_path, path_size, directory, binlog_name) < 0 ||
        change_extension(backup, sizeof backup, log_path, backup_extension) == nullptr ||
        change_extension(work, sizeof work, log_path, purge_work_extension) == nullptr)
        fail(say(&message, "directory '%s' is too long for the paths of its log", directory),
             long_path_hint(directory));
}

// Run as root, the purge takes the identity of the user who owns the way to the BBS directory
// or to the data directory before it opens anything there; a way of two users is refused.
//
// The BBS directory is walked twice more in a run: by the read of CONFIG.PRO, and by
// rewrite_open, which holds the log's folder open from its own walk on. The order keeps the
// three apart. CONFIG.PRO may be read only once the identity is taken; the data directory it
// names has a way of its own, whose refusal comes before any of the log's; and rewrite_open
// walks to the folder and claims its work file in one call, which must come after that
// refusal, so that a refused run has claimed nothing. The later walks are made in the
// identity taken here.
void take_owner_of_ways(const char* log_path) {
    WayOwners owners;
    Hint message;
    RewriteResult result = rewrite_take_way_owner(bbs_directory(), &owners);
    if (result != RewriteResult::done)
        refuse_way(cannot_back_up(&message, log_path), result, owners);
    const char* index_path = config_path(user_index_name);
    if (index_path == nullptr) return; // reported when the index is loaded
    char folder[path_size];
    dos_folder_of(index_path, folder, sizeof folder); // fits: the path is longer
    result = rewrite_take_way_owner(folder, &owners);
    if (result != RewriteResult::done) {
        refuse_way(cannot_open(&message, index_path), result, owners);
    }
}
