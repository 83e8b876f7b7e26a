#include "backups.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <dulvan/binlog.h>
#include <dulvan/dos_file.h>
#include <dulvan/file.h>
#include <dulvan/folder.h>
#include <dulvan/records.h>

#include "gzip_copy.h"
#include "night_clock.h"
#include "night_names.h"
#include "settings.h"

using namespace dulvan;

namespace {

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string path_in(const Backups& backups, const std::string& name) {
    std::string path = folder_dos_path(backups.folder);
    return path + "\\" + name;
}

// A plain backup counts when it is a regular file with something in it: a purge that removed
// records had some to remove, and an empty one is what a power cut leaves of a file whose
// data never reached the disk.
bool counts(Backups* backups, const std::string& name, bool packed) {
    if (folder_entry_kind(backups->folder, name.c_str()) != DosEntry::regular) return false;
    if (packed) return true;
    File file = folder_open_file(backups->folder, name.c_str(), "rb");
    std::uint64_t size = 0;
    return file && file_size(file, &size) == 0 && size > 0;
}

void note_name(const char* name, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(name);
}

// The part of a name that could be a stem in any case: what comes before its first ".",
// which no night's name holds.
std::string stem_in_any_case(const std::string& entry) {
    return lower(entry.substr(0, entry.find('.')));
}

// Notes an entry of the folder; where holds each stem's place among the backups, so that the
// reading takes time linear in the entries.
void note_entry(Backups* backups, const std::string& entry,
                std::unordered_map<std::string, std::size_t>* where) {
    // On a filesystem that ignores case, a name of any case takes its stem from tonight's.
    backups->taken.insert(stem_in_any_case(entry));
    std::string stem;
    NightFile kind = night_file(entry, &stem);
    if (kind == NightFile::part || kind == NightFile::moving) {
        backups->parts.push_back(entry);
        return;
    }
    if (kind == NightFile::list) {
        backups->lists.push_back(stem);
        return;
    }
    bool packed = kind == NightFile::packed;
    if (kind == NightFile::none || !counts(backups, entry, packed)) return; // no night's: left be
    auto placed = where->emplace(stem, backups->backups.size());
    if (placed.second) backups->backups.push_back(DatedBackup{stem, false, false});
    DatedBackup& found = backups->backups[placed.first->second];
    (packed ? found.packed : found.plain) = true;
}

bool remove_if_there(Backups* backups, const std::string& name) {
    return folder_entry_kind(backups->folder, name.c_str()) == DosEntry::missing ||
           folder_remove(backups->folder, name.c_str()) == 0;
}

bool delete_backup(Backups* backups, const DatedBackup& backup) {
    bool removed = true;
    for (NightFile kind : {NightFile::plain, NightFile::packed, NightFile::list}) {
        std::string name = night_file_name(backup.stem, kind);
        if (!remove_if_there(backups, name)) {
            report("unable to delete the old backup '%s'", path_in(*backups, name).c_str());
            removed = false;
        }
    }
    return removed;
}

// Flushes the file name of the folder to disk under that name: on Linux vfat a renamed file's
// first cluster and size reach the disk only so. It is opened for writing where it may be, as
// Windows flushes only such a file; a read-only one is flushed as it is open for reading.
bool sync_named(Folder& folder, const std::string& name) {
    File file = folder_open_file(folder, name.c_str(), "r+b");
    if (!file) file = folder_open_file(folder, name.c_str(), "rb");
    return file && file_sync(file) == 0;
}

void sync_folder(Backups* backups, Folder& folder) {
    if (folder_sync(folder) == 0) return;
    report("unable to flush the folder '%s' to disk: a power cut may undo tonight's changes",
           folder_dos_path(folder));
    backups->unsynced = true;
}

// Whether the compressed copy name unpacks to the plain backup plain.
bool packed_matches(Backups* backups, const std::string& name, const std::string& plain) {
    File packed = folder_open_file(backups->folder, name.c_str(), "rb");
    File original = folder_open_file(backups->folder, plain.c_str(), "rb");
    return unpacks_to(packed, original);
}

// Writes the compressed copy as part, flushed and checked; false leaves part to the caller.
bool write_part(Backups* backups, const std::string& plain, const std::string& part) {
    File in = folder_open_file(backups->folder, plain.c_str(), "rb");
    File out = folder_create_file(backups->folder, part.c_str());
    bool written = in && out && write_gzip_copy(in, out);
    return file_close(out) == 0 && written && packed_matches(backups, part, plain);
}

// Puts the checked copy part in place as packed, on disk under its name and in the folder.
bool place(Backups* backups, const std::string& part, const std::string& packed) {
    if (folder_rename(backups->folder, part.c_str(), backups->folder, packed.c_str()) != 0)
        return false;
    return sync_named(backups->folder, packed) && folder_sync(backups->folder) == 0;
}

// Leaves the backup compressed only: the plain one goes once a whole compressed copy and its
// entry are on disk, and at no moment is neither there.
bool compress(Backups* backups, const DatedBackup& backup, int* compressed) {
    std::string plain = night_file_name(backup.stem, NightFile::plain),
                packed = night_file_name(backup.stem, NightFile::packed);
    // A copy this night did not write goes for the backup's only once its whole content was
    // just compared equal: what answers to the name may be a killed run's copy, or someone
    // else's file (on Windows, a name of another case is the same name).
    bool in_place = folder_entry_kind(backups->folder, packed.c_str()) != DosEntry::missing;
    if (in_place && !packed_matches(backups, packed, plain)) {
        if (!backup.packed) {
            report("'%s' stands where the compressed copy of '%s' goes, and is none: the backup "
                   "is kept as it is",
                   path_in(*backups, packed).c_str(), path_in(*backups, plain).c_str());
            return false;
        }
        report("the compressed backup '%s' differs from '%s': it is made again",
               path_in(*backups, packed).c_str(), path_in(*backups, plain).c_str());
        if (folder_remove(backups->folder, packed.c_str()) != 0) return false;
        in_place = false;
    }
    std::string part = night_file_name(backup.stem, NightFile::part);
    if (!in_place) {
        bool written = write_part(backups, plain, part);
        if (written) stop_if_asked("written");
        if (!written || !place(backups, part, packed)) {
            report("unable to compress '%s' into '%s': it is kept as it is",
                   path_in(*backups, plain).c_str(), path_in(*backups, packed).c_str());
            folder_remove(backups->folder, part.c_str());
            return false;
        }
        ++*compressed;
        stop_if_asked("placed");
    } else if (!sync_named(backups->folder, packed) || folder_sync(backups->folder) != 0) {
        return false; // a copy a killed run placed: on disk before the plain one goes
    }
    if (folder_remove(backups->folder, plain.c_str()) != 0) {
        report("unable to delete '%s', which '%s' holds compressed",
               path_in(*backups, plain).c_str(), path_in(*backups, packed).c_str());
        return false;
    }
    return true;
}

// Copies the file name of the folder from into the backups folder as part, with its mode,
// flushed to disk, then compared with the original.
bool copy_in(Folder& from, const std::string& name, Backups* backups, const std::string& part) {
    File in = folder_open_file(from, name.c_str(), "rb");
    File out = folder_create_file(backups->folder, part.c_str());
    std::vector<unsigned char> buffer(256 * 1024);
    bool copied = in && out && file_copy_mode(out, in) == 0;
    for (long long got = 1; copied && got > 0;) {
        got = night_read(in, buffer.data(), buffer.size());
        copied =
            got >= 0 && (got == 0 || std::fwrite(buffer.data(), 1, static_cast<std::size_t>(got),
                                                 out.get()) == static_cast<std::size_t>(got));
    }
    copied = copied && file_sync(out) == 0;
    if (file_close(out) != 0 || !copied) return false;
    File original = folder_open_file(from, name.c_str(), "rb");
    File copy = folder_open_file(backups->folder, part.c_str(), "rb");
    return original && copy && file_starts(original, copy, true);
}

// Orders backups newest first by night.
bool newer(const DatedBackup& a, const DatedBackup& b) {
    return compare_nights(a.stem, b.stem) > 0;
}

// A list whose backup is gone (its run was killed before it moved the backup aside) goes
// when it is older than every backup kept, as its backup would have.
void delete_lone_lists(Backups* backups, const std::vector<DatedBackup>& counted, int keep) {
    if (counted.size() < static_cast<std::size_t>(keep)) return;
    const std::string& oldest_kept = counted[keep - 1].stem;
    std::unordered_set<std::string> with_backup;
    for (const DatedBackup& backup : backups->backups)
        with_backup.insert(backup.stem);
    for (const std::string& stem : backups->lists) {
        if (with_backup.count(stem) == 0 && compare_nights(stem, oldest_kept) < 0)
            folder_remove(backups->folder, night_file_name(stem, NightFile::list).c_str());
    }
}

} // namespace

void stop_if_asked(const char* moment) {
    const char* stop = std::getenv("DULVAN_NIGHTLY_TEST_STOP");
    if (stop != nullptr && std::strcmp(stop, moment) == 0) std::_Exit(137);
}

bool read_backups(Backups* backups) {
    std::vector<std::string> names;
    if (folder_names(backups->folder, note_name, &names) != 0) return false;
    std::unordered_map<std::string, std::size_t> where;
    for (const std::string& name : names)
        note_entry(backups, name, &where);
    return true;
}

std::string take_stem(Backups* backups, const std::string& tag) {
    for (int count = 1;; ++count) {
        std::string stem = night_stem(tag, count);
        if (backups->taken.insert(lower(stem)).second) return stem;
    }
}

bool file_starts(File& start, File& file, bool whole) {
    if (!start || !file) return false;
    std::vector<unsigned char> one(256 * 1024), other(one.size());
    for (;;) {
        long long got = night_read(start, one.data(), one.size());
        if (got < 0 || night_read(file, other.data(), static_cast<std::size_t>(got)) != got ||
            std::memcmp(one.data(), other.data(), static_cast<std::size_t>(got)) != 0)
            return false;
        if (got == 0) return !whole || file_read(file, other.data(), 1) == 0;
    }
}

bool count_missing_in(Folder& folder, const std::string& name, const UserKeySet& set,
                      MissingUsers* missing) {
    File log = folder_open_file(folder, name.c_str(), "rb");
    std::uint64_t size = 0;
    return log && file_size(log, &size) == 0 && count_missing_users(log, set, missing, size) == 0;
}

bool move_in(Folder& from, const std::string& name, Backups* backups, const std::string& to) {
    Folder& into = backups->folder;
    bool moved = folder_rename(from, name.c_str(), into, to.c_str()) == 0;
    if (!moved) {
        if (folder_entry_kind(into, to.c_str()) != DosEntry::missing) return false;
        std::string part = night_file_name(stem_of(to, NightFile::plain), NightFile::moving);
        if (!copy_in(from, name, backups, part) || !place(backups, part, to)) {
            folder_remove(into, part.c_str());
            return false;
        }
        if (folder_remove(from, name.c_str()) != 0) return false; // place flushed the folder
    } else {
        if (!sync_named(into, to)) {
            report("unable to flush '%s' to disk", path_in(*backups, to).c_str());
            backups->unsynced = true;
        }
        sync_folder(backups, into);
    }
    sync_folder(backups, from);
    std::string stem = stem_of(to, NightFile::plain);
    backups->taken.insert(lower(stem));
    backups->backups.push_back(DatedBackup{stem, true, false});
    return true;
}

KeepingPlan plan_keeping(const Backups& backups, const std::string& tonight) {
    KeepingPlan plan;
    for (const DatedBackup& backup : backups.backups)
        (compare_nights(backup.stem, tonight) <= 0 ? plan.counted : plan.later).push_back(backup);
    std::sort(plan.counted.begin(), plan.counted.end(), newer);
    return plan;
}

Keeping keep_newest(Backups* backups, const std::string& tonight, int keep) {
    Keeping keeping;
    for (const std::string& part : backups->parts)
        folder_remove(backups->folder, part.c_str()); // left by a killed run: never in place
    KeepingPlan plan = plan_keeping(*backups, tonight);
    for (const DatedBackup& backup : plan.later)
        report("'%s' sorts after tonight's backup '%s': it is left alone, and not counted among "
               "the nights kept",
               path_in(*backups, night_file_name(backup.stem, backup.plain ? NightFile::plain
                                                                           : NightFile::packed))
                   .c_str(),
               night_file_name(tonight, NightFile::plain).c_str());
    std::vector<DatedBackup>& counted = plan.counted;
    delete_lone_lists(backups, counted, keep);
    for (std::size_t i = 0; i < counted.size(); ++i) {
        bool ok = true;
        if (i >= static_cast<std::size_t>(keep)) {
            ok = delete_backup(backups, counted[i]);
            if (ok) ++keeping.deleted;
        } else if (i > 0 && counted[i].plain) {
            ok = compress(backups, counted[i], &keeping.compressed);
        }
        if (!ok) keeping.failed = true;
        if (i < static_cast<std::size_t>(keep) || !ok) ++keeping.kept;
    }
    sync_folder(backups, backups->folder);
    if (backups->unsynced) keeping.failed = true;
    return keeping;
}
