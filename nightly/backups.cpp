#include "backups.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dulvan/dos_file.h>
#include <dulvan/file.h>
#include <dulvan/records.h>

#include "gzip_copy.h"
#include "settings.h"

using namespace dulvan;

namespace {

const char prefix[] = "BINLOG-";
const char plain_end[] = ".BAK";
const char packed_end[] = ".BAK.gz";
const char part_end[] = ".part"; // a copy being made, never one in place
const char list_end[] = ".txt";

bool ends_with(const std::string& text, const char* end) {
    std::size_t length = std::strlen(end);
    return text.size() >= length && text.compare(text.size() - length, length, end) == 0;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Compares two texts with each run of digits taken as its number, so that -10 comes after -2.
int compare_naturally(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            while (i < a.size() && a[i] == '0')
                ++i;
            while (j < b.size() && b[j] == '0')
                ++j;
            std::size_t i_end = i, j_end = j;
            while (i_end < a.size() && is_digit(a[i_end]))
                ++i_end;
            while (j_end < b.size() && is_digit(b[j_end]))
                ++j_end;
            if (i_end - i != j_end - j) return i_end - i < j_end - j ? -1 : 1;
            if (int order = a.compare(i, i_end - i, b, j, j_end - j)) return order;
            i = i_end;
            j = j_end;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        ++i;
        ++j;
    }
    return a.size() - i == b.size() - j ? 0 : (a.size() - i < b.size() - j ? -1 : 1);
}

// The order of a night's backups: the one left from before comes first, then the night's own
// and its later ones. \1 and \2 sort below every character of a name.
std::string night_order(const std::string& stem) {
    const char before[] = "-before";
    std::size_t at = stem.rfind(before);
    if (at != std::string::npos &&
        (at + std::strlen(before) == stem.size() || stem[at + std::strlen(before)] == '-'))
        return stem.substr(0, at) + "\1" + stem.substr(at + std::strlen(before));
    return stem + "\2";
}

struct DatedBackup {
    std::string stem; // BINLOG-2026-12-25
    bool plain = false;
    bool packed = false;
};

struct Listing {
    std::vector<DatedBackup> backups;
    std::vector<std::string> parts;
    std::vector<std::string> lists; // their stems
};

void note_entry(const char* name, void* context) {
    Listing* listing = static_cast<Listing*>(context);
    std::string entry = name;
    if (entry.compare(0, sizeof prefix - 1, prefix) != 0) return;
    if (ends_with(entry, part_end)) {
        listing->parts.push_back(entry);
        return;
    }
    if (ends_with(entry, list_end)) {
        listing->lists.push_back(entry.substr(0, entry.size() - std::strlen(list_end)));
        return;
    }
    bool packed = ends_with(entry, packed_end);
    if (!packed && !ends_with(entry, plain_end)) return;
    std::string stem = entry.substr(0, entry.size() - std::strlen(packed ? packed_end : plain_end));
    auto same = [&](const DatedBackup& backup) { return backup.stem == stem; };
    auto found = std::find_if(listing->backups.begin(), listing->backups.end(), same);
    if (found == listing->backups.end()) {
        listing->backups.push_back(DatedBackup{stem, false, false});
        found = listing->backups.end() - 1;
    }
    (packed ? found->packed : found->plain) = true;
}

// Where a test ends the run at once, as a kill would, to see what a kill there leaves.
void stop_if_asked(const char* moment) {
    const char* stop = std::getenv("DULVAN_NIGHTLY_TEST_STOP");
    if (stop != nullptr && std::strcmp(stop, moment) == 0) std::_Exit(137);
}

bool remove_if_there(const std::string& path) {
    return dos_entry_kind(path.c_str()) == DosEntry::missing || dos_remove(path.c_str()) == 0;
}

bool delete_backup(const std::string& folder, const DatedBackup& backup) {
    bool removed = true;
    for (const char* end : {plain_end, packed_end, list_end}) {
        std::string path = in_backups(folder, backup.stem + end);
        if (!remove_if_there(path)) {
            report("unable to delete the old backup '%s'", path.c_str());
            removed = false;
        }
    }
    return removed;
}

// Leaves the backup compressed only: the plain one goes once a whole compressed copy is in
// place, and at no moment is neither there.
bool compress(const std::string& folder, const DatedBackup& backup, int* compressed) {
    std::string plain = in_backups(folder, backup.stem + plain_end);
    std::string packed = in_backups(folder, backup.stem + packed_end);
    if (backup.packed && !unpacks_to(packed, plain)) {
        report("the compressed backup '%s' differs from '%s': it is made again", packed.c_str(),
               plain.c_str());
        if (dos_remove(packed.c_str()) != 0) return false;
    }
    std::string part = packed + part_end;
    if (!backup.packed || dos_entry_kind(packed.c_str()) == DosEntry::missing) {
        bool written = write_gzip_copy(plain, part);
        if (written) stop_if_asked("written");
        if (!written || dos_rename(part.c_str(), packed.c_str()) != 0) {
            report("unable to compress '%s' into '%s': it is kept as it is", plain.c_str(),
                   packed.c_str());
            dos_remove(part.c_str());
            return false;
        }
        ++*compressed;
        stop_if_asked("placed");
    }
    if (dos_remove(plain.c_str()) != 0) {
        report("unable to delete '%s', which '%s' holds compressed", plain.c_str(), packed.c_str());
        return false;
    }
    return true;
}

// A copy made by copy_file, given the original's mode, flushed to disk and checked.
bool copy_whole(const std::string& from, const std::string& to) {
    if (copy_file(to.c_str(), from.c_str()) != 0) return false;
    File in = dos_open(from.c_str(), "rb"), out = dos_open(to.c_str(), "r+b");
    bool flushed = in && out && file_copy_mode(out, in) == 0 && file_sync(out) == 0;
    return file_close(out) == 0 && flushed && file_starts(from, to, true);
}

} // namespace

std::string in_backups(const std::string& folder, const std::string& name) {
    return folder + "\\" + name;
}

bool file_starts(const std::string& start, const std::string& file, bool whole) {
    File first = dos_open(start.c_str(), "rb"), second = dos_open(file.c_str(), "rb");
    if (!first || !second) return false;
    std::vector<unsigned char> one(256 * 1024), other(one.size());
    for (;;) {
        long long got = file_read(first, one.data(), one.size());
        if (got < 0 || file_read(second, other.data(), static_cast<std::size_t>(got)) != got ||
            std::memcmp(one.data(), other.data(), static_cast<std::size_t>(got)) != 0)
            return false;
        if (got == 0) return !whole || file_read(second, other.data(), 1) == 0;
    }
}

std::string free_stem(const std::string& folder, const std::string& tag) {
    for (int count = 1;; ++count) {
        std::string stem = prefix + tag + (count > 1 ? "-" + std::to_string(count) : "");
        bool taken = false;
        for (const char* end : {plain_end, packed_end, list_end})
            if (dos_entry_kind(in_backups(folder, stem + end).c_str()) != DosEntry::missing)
                taken = true;
        if (!taken) return stem;
    }
}

bool move_file(const std::string& from, const std::string& to) {
    if (dos_rename(from.c_str(), to.c_str()) == 0) return true;
    if (dos_entry_kind(to.c_str()) != DosEntry::missing) return false;
    std::string part = to + part_end;
    if (copy_whole(from, part) && dos_rename(part.c_str(), to.c_str()) == 0)
        return dos_remove(from.c_str()) == 0;
    dos_remove(part.c_str());
    return false;
}

namespace {

// A list whose backup is gone (its run was killed before it moved the backup aside) goes
// when it is older than every backup kept, as its backup would have.
void delete_lone_lists(const std::string& folder, const Listing& listing, int keep) {
    if (listing.backups.size() < static_cast<std::size_t>(keep)) return;
    std::string oldest_kept = night_order(listing.backups[keep - 1].stem);
    for (const std::string& stem : listing.lists) {
        auto same = [&](const DatedBackup& backup) { return backup.stem == stem; };
        if (std::none_of(listing.backups.begin(), listing.backups.end(), same) &&
            compare_naturally(night_order(stem), oldest_kept) < 0)
            dos_remove(in_backups(folder, stem + list_end).c_str());
    }
}

} // namespace

Keeping keep_newest(const std::string& folder, int keep) {
    Keeping keeping;
    Listing listing;
    if (dos_folder_names(folder.c_str(), note_entry, &listing) != 0) {
        report("unable to read the backups folder '%s'", folder.c_str());
        keeping.failed = true;
        return keeping;
    }
    for (const std::string& part : listing.parts)
        dos_remove(in_backups(folder, part).c_str()); // left by a killed run: never in place
    std::vector<DatedBackup>& backups = listing.backups;
    std::sort(backups.begin(), backups.end(), [](const DatedBackup& a, const DatedBackup& b) {
        return compare_naturally(night_order(a.stem), night_order(b.stem)) > 0;
    });
    delete_lone_lists(folder, listing, keep);
    for (std::size_t i = 0; i < backups.size(); ++i) {
        bool ok = true;
        if (i >= static_cast<std::size_t>(keep)) {
            ok = delete_backup(folder, backups[i]);
            if (ok) ++keeping.deleted;
        } else if (i > 0 && backups[i].plain) {
            ok = compress(folder, backups[i], &keeping.compressed);
        }
        if (!ok) keeping.failed = true;
        if (i < static_cast<std::size_t>(keep) || !ok) ++keeping.kept;
    }
    return keeping;
}
