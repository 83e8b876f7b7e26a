// The states of a rewrite, as the files stand in the folder (PB the file, BAK its backup, $$$
// the work file), and what moves them on:
//
//   closed ──rewrite_open──▶ claimed ──rewrite_begin──▶ begun ──commit──▶ backed_up
//                                                                           │
//   closed ◀──leases dropped, folder flushed── placed ◀──rename $$$ over PB─┘
//
//   claimed    PB, and $$$ locked by this run (a lock on POSIX hosts, on Windows a lock on a
//              byte past its end, the file shared for everything), claimed before PB is opened, so
//              that a second run is refused before it holds PB open. An interruption or rollback
//              deletes $$$. After a kill -9 the lock is gone, and the next run removes the stale
//              $$$ and makes its own.
//   begun      The same, $$$ given PB's owner and mode.
//   backed_up  Under the lease: BAK is a second name of PB (a hard link) or, where the
//              filesystem has none, a copy of it; $$$ complete and flushed. Interruptions are
//              held off. Rollback removes BAK and $$$. A lease found broken by force here (the
//              run was stalled past the lease-break time, and writers went on in PB) removes
//              BAK and goes back to waiting for the lease: nothing has changed. After a kill
//              -9, BAK and PB are one file: the next run sees that, removes the name BAK and
//              says so; a copy is an ordinary backup in the way.
//   placed     PB is the new content, BAK the old file; the leases are still held while the
//              writers that found the old file just before the rename are waited for and
//              what they wrote is appended. One that keeps the old file open past the wait
//              makes the run rename BAK back over PB (undone, in_use) while nobody waits on
//              the new file; else the switch stays done (still_open). From here the new file
//              is written only at its end, and only while its lease still holds writers off:
//              nothing another program wrote in it is ever cut or overwritten.
//
// The leases (Linux) are what keep other programs out. A read lease on PB, taken before the
// last catch-up, is granted only while no other process has PB open for writing, and makes
// every later open of PB for writing wait until it is dropped; readers are never held up. A
// write lease on $$$ makes the first openers of the new PB wait too. Where no lease can be
// had, /proc shows the other writers, and nothing waits.
//
// Every step is done by name in the file's folder, held open from rewrite_open on.
#include <dulvan/dos_file.h>
#include <dulvan/file.h>
#include <dulvan/rewrite.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <dulvan/crc32.h>

#include "bytes.h"
#include "host/files.h"
#include "host/folder.h"
#include "host/lease.h"
#include "host/signals.h"
#include "switch_mark.h"

namespace dulvan {

enum class RewriteStep { closed, claimed, begun, backed_up, placed };

struct RewriteInside {
    RewriteStep step = RewriteStep::closed;
    bool committing;      // the catch-up reads on from where it stands, never from the start again
    Folder folder;        // the file's folder, held open for every step
    char name[path_size]; // the file's name in it, as the folder spells it
    char backup_name[path_size];
    char work_name[path_size];
    bool cut_short; // the backup was a second name of the file when the run began
    bool original_leased;
    bool work_leased;
    bool append_only;            // the new file is written at its end only, after what others wrote
    File backup;                 // where the backup had to be a copy: open until the end
    std::uint64_t backup_copied; // bytes of the old file in that copy
    char mark_name[path_size];   // the switch's mark beside the file
    File mark;                   // made at begin, kept until the end
    SwitchMark marked;           // what the mark says
    bool mark_unflushed;         // its last slot is written but not yet flushed
    // After the rename the catch-up writes into memory first, so that the mark can say what
    // is about to be appended before it is; and it reads at most read_left bytes a round.
    bool staging;
    std::string staged;
    std::uint64_t read_left = UINT64_MAX;
};

void RewriteInsideFree::operator()(RewriteInside* inside) const {
    delete inside;
}

namespace {

constexpr int retry_step_ms = 20;
// Of the old file, read into memory at most at a time after the rename.
constexpr std::uint64_t late_round_bytes = 8u << 20;
// How long the new file's lease is kept after the rename for the old file's writers to let go.
constexpr int keep_order_ms = 2;

// What each result of the host layer means for the rewrite, in one place: a host result found
// in its table is the rewrite result beside it, any other the one that the lookup is given.
template <typename HostResult> struct Meaning {
    HostResult host;
    RewriteResult result;
};

template <typename HostResult, std::size_t count>
RewriteResult meaning_of(HostResult host, const Meaning<HostResult> (&meanings)[count],
                         RewriteResult otherwise) {
    for (const Meaning<HostResult>& meaning : meanings)
        if (meaning.host == host) return meaning.result;
    return otherwise;
}

// The walk to the file's folder; open_to_others never comes, as the rewrite's walk does not
// ask for it.
constexpr Meaning<FolderOpen> walk_meanings[] = {
    {FolderOpen::opened, RewriteResult::done},
    {FolderOpen::missing, RewriteResult::missing},
    {FolderOpen::not_folder, RewriteResult::missing},
    {FolderOpen::two_owners, RewriteResult::two_owners},
    {FolderOpen::no_identity, RewriteResult::no_identity}};
// The file's entry. A link is never followed: the switch would put a file in its place, and
// a run as root would read, and list, whatever it points to.
constexpr Meaning<HostEntry> entry_meanings[] = {{HostEntry::regular, RewriteResult::done},
                                                 {HostEntry::missing, RewriteResult::missing},
                                                 {HostEntry::link, RewriteResult::is_link}};
constexpr Meaning<WorkClaim> claim_meanings[] = {
    {WorkClaim::claimed, RewriteResult::done},
    {WorkClaim::busy, RewriteResult::work_busy},
    {WorkClaim::not_file, RewriteResult::work_not_file}};
constexpr Meaning<HostOpen> open_meanings[] = {{HostOpen::opened, RewriteResult::done},
                                               {HostOpen::leased, RewriteResult::in_use},
                                               {HostOpen::missing, RewriteResult::missing},
                                               {HostOpen::link, RewriteResult::is_link}};
constexpr Meaning<HostLink> link_meanings[] = {{HostLink::made, RewriteResult::done},
                                               {HostLink::exists, RewriteResult::backup_exists}};
constexpr Meaning<HostReplace> replace_meanings[] = {{HostReplace::done, RewriteResult::done},
                                                     {HostReplace::busy, RewriteResult::in_use}};

// Makes the attempt, and again every retry_step_ms while it is not done, for rewrite_wait_ms
// at most: how long another program is given to let go. Whether it was done.
template <typename Attempt> bool within_the_wait(Attempt attempt) {
    for (int waited = 0;; waited += retry_step_ms) {
        if (attempt()) return true;
        if (waited >= rewrite_wait_ms) return false;
        host_sleep_ms(retry_step_ms);
    }
}

// The lease, waited for while another program has the file open for writing for a moment.
HostLease wait_for_lease(File& stream, const char* dos_path) {
    HostLease lease = HostLease::busy;
    within_the_wait([&] {
        lease = host_take_lease(stream, dos_path);
        return lease != HostLease::busy;
    });
    return lease;
}

bool has_upper_case(const char* text) {
    for (; *text != '\0'; ++text)
        if (*text >= 'A' && *text <= 'Z') return true;
    return false;
}

// The sibling of the file with another extension, in the case its folder spells it in: the
// backup of binlog.pb is binlog.bak. Its DOS path in dest, its name in name.
int sibling(char* dest, char* name, const char* on_disk, const char* extension) {
    if (change_extension(dest, path_size, on_disk, extension) == nullptr) return -1;
    std::size_t start = dos_name_start(on_disk);
    if (!has_upper_case(on_disk + start)) lower_case_in_place(dest + start);
    std::strcpy(name, dest + start);
    return 0;
}

void note_holder(Rewrite* rewrite) {
    host_find_holder(rewrite->original, &rewrite->holder);
}

void drop_leases(Rewrite* rewrite) {
    if (rewrite->inside->work_leased) host_drop_lease(rewrite->work);
    if (rewrite->inside->original_leased) host_drop_lease(rewrite->original);
    rewrite->inside->work_leased = rewrite->inside->original_leased = false;
}

RewriteResult fail(Rewrite* rewrite, RewriteResult result) {
    rewrite_rollback(rewrite);
    return result;
}

// Opens the file's folder by a walk that knows every folder and link on the way.
RewriteResult open_folder(Rewrite* rewrite) {
    char folder[path_size];
    dos_folder_of(rewrite->path, folder, sizeof folder); // fits: the path is shorter
    FolderOpen way = host_open_folder(folder, &rewrite->inside->folder, &rewrite->owners);
    return meaning_of(way, walk_meanings, RewriteResult::not_regular);
}

// The file's entry, its spelling on disk and the names beside it.
RewriteResult name_the_files(Rewrite* rewrite, const char* backup_extension,
                             const char* work_extension) {
    std::size_t start = dos_name_start(rewrite->path);
    const char* name = rewrite->path + start;
    RewriteResult entry = meaning_of(host_entry_in(rewrite->inside->folder, name), entry_meanings,
                                     RewriteResult::not_regular);
    if (entry != RewriteResult::done) return entry;
    std::memcpy(rewrite->on_disk, rewrite->path, start);
    if (host_disk_spelling(rewrite->inside->folder, name, rewrite->inside->name,
                           sizeof rewrite->inside->name) < 0 ||
        start + std::strlen(rewrite->inside->name) >= path_size)
        return RewriteResult::not_regular;
    std::strcpy(rewrite->on_disk + start, rewrite->inside->name);
    if (sibling(rewrite->backup_path, rewrite->inside->backup_name, rewrite->on_disk,
                backup_extension) < 0 ||
        sibling(rewrite->work_path, rewrite->inside->work_name, rewrite->on_disk, work_extension) <
            0)
        return RewriteResult::not_regular;
    if (sibling(rewrite->mark_path, rewrite->inside->mark_name, rewrite->on_disk,
                switch_mark_extension) < 0)
        return RewriteResult::not_regular;
    return RewriteResult::done;
}

const char* what_is(HostEntry entry) {
    switch (entry) {
    case HostEntry::folder:
        return "a folder";
    case HostEntry::fifo:
        return "a FIFO";
    case HostEntry::link:
        return "a symbolic link";
    default:
        return "something that is no regular file";
    }
}

RewriteResult claim_work_file(Rewrite* rewrite) {
    host_hold_interrupts();
    errno = 0;
    WorkClaim claim =
        host_claim_work_file(rewrite->inside->folder, rewrite->inside->work_name, &rewrite->work);
    if (claim == WorkClaim::failed) rewrite->system_error = errno;
    RewriteResult result = meaning_of(claim, claim_meanings, RewriteResult::work_failed);
    if (claim == WorkClaim::claimed) {
        rewrite->inside->step = RewriteStep::claimed;
        if (host_arm_deletion(&rewrite->inside->folder, rewrite->inside->work_name) < 0 ||
            std::setvbuf(rewrite->work.get(), nullptr, _IONBF, 0) != 0)
            result = RewriteResult::work_failed;
    } else if (claim == WorkClaim::not_file) {
        rewrite->work_in_the_way =
            what_is(host_entry_in(rewrite->inside->folder, rewrite->inside->work_name));
    }
    host_release_interrupts();
    return result;
}

// The file, opened without waiting on it: another program's lease (a Samba client's oplock)
// refuses the open at once and is asked to let go, so the open is tried again meanwhile.
RewriteResult open_original(Rewrite* rewrite) {
    HostOpen why = HostOpen::leased;
    within_the_wait([&] {
        rewrite->original = host_open_in(rewrite->inside->folder, rewrite->inside->name, &why);
        return why != HostOpen::leased;
    });
    // Unbuffered: the reads go past the end as it grows, and the caller's own chunks are the
    // only buffers.
    if (why == HostOpen::opened && std::setvbuf(rewrite->original.get(), nullptr, _IONBF, 0) != 0)
        return RewriteResult::not_regular;
    if (why == HostOpen::leased)
        host_find_holder_in(rewrite->inside->folder, rewrite->inside->name, &rewrite->holder);
    return meaning_of(why, open_meanings, RewriteResult::not_regular);
}

// A second name for the old file where the filesystem has hard links, else a copy of it.
RewriteResult make_backup(Rewrite* rewrite) {
    HostLink link =
        host_link(rewrite->inside->folder, rewrite->inside->name, rewrite->inside->backup_name);
    if (link == HostLink::made) rewrite->inside->step = RewriteStep::backed_up;
    if (link != HostLink::unsupported)
        return meaning_of(link, link_meanings, RewriteResult::backup_failed);
    rewrite->inside->backup =
        host_create_new(rewrite->inside->folder, rewrite->inside->backup_name);
    if (!rewrite->inside->backup)
        return host_entry_in(rewrite->inside->folder, rewrite->inside->backup_name) !=
                       HostEntry::missing
                   ? RewriteResult::backup_exists
                   : RewriteResult::backup_failed;
    rewrite->inside->step = RewriteStep::backed_up;
    long long copied = host_copy_range(rewrite->original, 0, rewrite->inside->backup);
    if (copied < 0 || file_sync(rewrite->inside->backup) < 0) return RewriteResult::backup_failed;
    rewrite->inside->backup_copied = static_cast<std::uint64_t>(copied);
    return RewriteResult::done;
}

// Takes back the backup made under a lease that was then lost: nothing has changed yet.
void unmake_backup(Rewrite* rewrite) {
    rewrite->inside->backup.reset();
    folder_remove(rewrite->inside->folder, rewrite->inside->backup_name);
    rewrite->inside->backup_copied = 0;
    rewrite->inside->step = RewriteStep::begun;
}

// How much of the old file the new one holds: what the catch-up read, but for what it holds
// back to write once it is whole.
std::uint64_t rewrite_copied(Rewrite* rewrite) {
    long long at = host_position(rewrite->original);
    std::uint64_t read = at > 0 ? static_cast<std::uint64_t>(at) : 0;
    return read > rewrite->held_back ? read - rewrite->held_back : 0;
}

// Marks that the new file holds what the catch-up kept of the old file's first copied bytes,
// with no append under way; written only when that changed.
int mark_copied(Rewrite* rewrite, std::uint64_t copied) {
    SwitchMark& marked = rewrite->inside->marked;
    std::uint64_t kept = 0;
    if (file_size(rewrite->work, &kept) < 0) return -1;
    if (marked.sequence > 0 && marked.copied == copied && marked.to == copied &&
        marked.switch_kept == kept)
        return 0;
    SwitchMark next = marked;
    next.copied = next.to = copied;
    // Said for a restore, which lines the backup up with the new file by it.
    next.switch_known = true;
    next.switch_from = copied;
    next.switch_kept = kept;
    next.at = next.length = 0;
    next.crc = 0;
    if (write_switch_mark(rewrite->inside->mark, &next) < 0) return -1;
    marked = next;
    return 0;
}

// The rename, tried again while a program holds the file (Windows). Right before each try,
// what the others appended since the last catch-up is copied and flushed, so that little is
// left in the old file after the rename, where nothing holds them off the new one.
// caught_up: how the last of those catch-ups went; placed is failed after one that failed.
HostReplace place(Rewrite* rewrite, RewriteCatchUp catch_up, void* context,
                  RewriteResult* caught_up) {
    HostReplace placed = HostReplace::busy;
    *caught_up = RewriteResult::done;
    within_the_wait([&] {
        if (host_has_more(rewrite->original)) {
            *caught_up = catch_up(rewrite, context);
            if (*caught_up == RewriteResult::done && file_sync(rewrite->work) < 0)
                *caught_up = RewriteResult::write_failed;
            if (*caught_up != RewriteResult::done) {
                placed = HostReplace::failed;
                return true;
            }
        }
        // Said durably before the rename: how much of the old file the new one holds.
        if (mark_copied(rewrite, rewrite_copied(rewrite)) < 0) {
            *caught_up = RewriteResult::write_failed;
            placed = HostReplace::failed;
            return true;
        }
        // Where the backup is a copy, the old file keeps no name: a stream that must be
        // reopened by one finds the copy, which holds the same bytes.
        placed =
            host_replace(rewrite->inside->folder, rewrite->inside->work_name, rewrite->inside->name,
                         &rewrite->original, rewrite->inside->backup_name);
        return placed != HostReplace::busy;
    });
    return placed;
}

// A writer whose open found the old file just before the rename waited on its lease, and
// writes to the old file once the lease is dropped: it took its right to write before it
// waited, so a read lease on the old file is granted only once every such writer has closed
// it. The old file has no name then but the backup's, which no writer opens: its content is
// final. Without a lease, a writer that has it open is seen in /proc for as long as it has it
// open. Whether every writer let go within the wait; nothing is held meanwhile.
bool old_file_let_go_now(Rewrite* rewrite) {
    HostLease lease = host_take_lease(rewrite->original, rewrite->backup_path, LeaseName::ours);
    if (lease == HostLease::held) host_drop_lease(rewrite->original);
    return lease != HostLease::busy;
}

bool old_file_let_go(Rewrite* rewrite) {
    return within_the_wait([&] { return old_file_let_go_now(rewrite); });
}

// Holds every other writer off the new file, so that what is appended there lands after all
// that they wrote and no writer that has already sought to its end writes over it: on Linux a
// lease taken again, granted once no other program has the new file open; on Windows the new
// file held without sharing its writing (from before the rename on). Where no lease can be
// had, no other holder of the new file may be seen. Whether it is held.
bool hold_new_file(Rewrite* rewrite) {
    RewriteInside* inside = rewrite->inside.get();
    if (host_holds_alone(rewrite->work)) return true;
    if (inside->work_leased && host_lease_in_force(rewrite->work)) return true;
    HostLease lease = HostLease::busy;
    within_the_wait([&] {
        lease = host_take_lease(rewrite->work, rewrite->path);
        return lease != HostLease::busy;
    });
    inside->work_leased = lease == HostLease::held;
    return lease != HostLease::busy;
}

void let_go_new_file(Rewrite* rewrite) {
    RewriteInside* inside = rewrite->inside.get();
    if (inside->work_leased) host_drop_lease(rewrite->work);
    inside->work_leased = false;
    host_share_again(rewrite->work, true);
}

// Appends what the catch-up staged at offset at of the new file, the mark saying so first:
// a run that finds the mark so knows by the bytes there whether the append was done, and the
// records go into the new file exactly once.
RewriteResult append_marked(Rewrite* rewrite, std::uint64_t at) {
    RewriteInside* inside = rewrite->inside.get();
    SwitchMark next = inside->marked;
    next.to = rewrite_copied(rewrite);
    next.at = at;
    next.length = inside->staged.size();
    next.crc = crc32(inside->staged.data(), inside->staged.size());
    // Held alone (Windows), the nodes' opens are refused until this is done: the mark is
    // flushed once they are let in, before the new file is.
    bool flush_later = host_holds_alone(rewrite->work);
    if (write_switch_mark(inside->mark, &next, !flush_later) < 0)
        return RewriteResult::write_failed;
    inside->mark_unflushed = flush_later;
    inside->marked = next;
    if (!inside->staged.empty()) {
        // A run stalled past the lease-break time (while it flushed the mark, say) has lost
        // the lease, and a writer may be at the end: nothing is written beside it.
        if (!host_holds_alone(rewrite->work) && inside->work_leased &&
            !host_lease_in_force(rewrite->work))
            return RewriteResult::in_use;
        FilePiece piece{inside->staged.data(), inside->staged.size()};
        if ((!inside->append_only && file_seek(rewrite->work, at) < 0) ||
            file_write_pieces(rewrite->work, &piece, 1) < 0)
            return RewriteResult::write_failed;
        // At the end, after whatever a writer let in by a lease broken by force wrote first:
        // the mark then says where it landed.
        long long end = host_position(rewrite->work);
        std::uint64_t landed = end > 0 ? static_cast<std::uint64_t>(end) - next.length : at;
        if (landed != at) {
            next = inside->marked;
            next.at = landed;
            if (write_switch_mark(inside->mark, &next, !flush_later) < 0)
                return RewriteResult::write_failed;
            inside->marked = next;
        }
    }
    // Done: what the next slot says starts from here.
    inside->marked.copied = next.to;
    inside->marked.at = inside->marked.length = 0;
    inside->marked.crc = 0;
    return RewriteResult::done;
}

// One round of the catch-up into the new file while it is held, in memory first and at most
// late_round_bytes of the old file, then appended as the mark says. in_use when the new file
// could not be held: what is left stays in the backup, and the mark says from where.
RewriteResult append_round(Rewrite* rewrite, RewriteCatchUp catch_up, void* context) {
    RewriteInside* inside = rewrite->inside.get();
    if (!hold_new_file(rewrite)) return RewriteResult::in_use;
    std::uint64_t at = 0;
    RewriteResult result =
        file_size(rewrite->work, &at) < 0 ? RewriteResult::write_failed : RewriteResult::done;
    if (result == RewriteResult::done) {
        inside->staging = true;
        inside->staged.clear();
        inside->read_left = late_round_bytes;
        result = catch_up(rewrite, context);
        inside->staging = false;
        inside->read_left = UINT64_MAX;
    }
    if (result == RewriteResult::done) result = append_marked(rewrite, at);
    inside->staged.clear();
    let_go_new_file(rewrite);
    // The mark first, then what it tells of: on disk before the next slot counts it done.
    if (result == RewriteResult::done && inside->mark_unflushed && file_sync(inside->mark) < 0)
        result = RewriteResult::write_failed;
    inside->mark_unflushed = false;
    if (result == RewriteResult::done && file_sync(rewrite->work) < 0)
        result = RewriteResult::write_failed;
    return result;
}

// Where the backup is a copy, the old file keeps no name: what was written to it meanwhile
// goes into the copy first, so that a run cut short leaves it there, past the mark.
int extend_backup_copy(Rewrite* rewrite) {
    RewriteInside* inside = rewrite->inside.get();
    long long copied = host_copy_range(rewrite->original, inside->backup_copied, inside->backup);
    if (copied < 0 || file_sync(inside->backup) < 0) return -1;
    inside->backup_copied += static_cast<std::uint64_t>(copied);
    return 0;
}

// Appends what the old file holds past the new file's start into the new one, round by round,
// while the old file has more.
RewriteResult append_late(Rewrite* rewrite, RewriteCatchUp catch_up, void* context) {
    if (rewrite->inside->backup && extend_backup_copy(rewrite) < 0)
        return RewriteResult::write_failed;
    while (host_has_more(rewrite->original)) {
        RewriteResult result = append_round(rewrite, catch_up, context);
        if (result != RewriteResult::done) return result;
    }
    return RewriteResult::done;
}

// Copies what writers appended to the old file during the switch into the new one. Every
// opener waiting on a lease goes on first: those of the new file write there, and those that
// found the old one write there and are copied. A writer of the old file past the wait, a new
// file that cannot be held, or a disk that is full leave records in the backup past what the
// mark says the new file holds; the next run puts them back.
RewriteResult gather_late_writes(Rewrite* rewrite, RewriteCatchUp catch_up, void* context) {
    RewriteInside* inside = rewrite->inside.get();
    if (inside->original_leased) host_drop_lease(rewrite->original);
    inside->original_leased = false;
    // A writer that found the old file writes there at once, once let go: while the new file's
    // lease still holds, what it wrote goes in before anything written there, in its order.
    // Only for a moment, so that a node waiting on the new file (one that holds the BBS's
    // turn, which the old file's writer then waits for) is never held up for long.
    bool let_go = false;
    if (inside->work_leased) {
        let_go = old_file_let_go_now(rewrite);
        for (int waited = 0; waited < keep_order_ms && !let_go; ++waited) {
            host_sleep_ms(1);
            let_go = old_file_let_go_now(rewrite);
        }
        if (!host_lease_in_force(rewrite->work)) let_go_new_file(rewrite);
    }
    // On Windows the tail that the rename made final goes in before any node writes there.
    RewriteResult result = append_late(rewrite, catch_up, context);
    let_go_new_file(rewrite);
    while (result == RewriteResult::done) {
        if (!let_go) let_go = old_file_let_go(rewrite);
        if (!host_has_more(rewrite->original)) break;
        result = append_late(rewrite, catch_up, context);
        if (!let_go) break;
        let_go = false; // looked at again, for one that came meanwhile
    }
    if (inside->backup && file_close(inside->backup) < 0 && result == RewriteResult::done)
        result = RewriteResult::write_failed;
    bool whole = result == RewriteResult::done && let_go && !host_has_more(rewrite->original);
    std::uint64_t old_size = 0;
    if (file_size(rewrite->original, &old_size) == 0 && old_size > inside->marked.copied)
        rewrite->left_behind = old_size - inside->marked.copied;
    // The mark stays with the backup even so: an open that looked the old name up just before
    // the rename may reach the old file only now (on FUSE, on a busy machine), and whoever
    // moves or reads the backup next puts what it wrote back first.
    if (whole) {
        rewrite->left_behind = 0;
        return RewriteResult::done;
    }
    if (result == RewriteResult::done && !let_go) return RewriteResult::still_open;
    return RewriteResult::late_failed;
}

// The catch-up and the flush under the lease, the backup, the rename. lease_lost tells a
// refusal because the lease was broken by force before the rename, with nothing changed.
RewriteResult switch_under_lease(Rewrite* rewrite, RewriteCatchUp catch_up, void* context,
                                 bool* lease_lost) {
    std::uint64_t copied = rewrite_copied(rewrite);
    RewriteResult result = catch_up(rewrite, context);
    if (result != RewriteResult::done) return result;
    // What came before was flushed before the lease was taken (or under the last one): a
    // catch-up that read nothing wrote nothing, and leaves nothing to flush.
    if (rewrite_copied(rewrite) != copied && file_sync(rewrite->work) < 0)
        return RewriteResult::write_failed;
    rewrite->inside->work_leased =
        host_take_lease(rewrite->work, rewrite->work_path, LeaseName::ours) == HostLease::held;
    result = make_backup(rewrite);
    if (result != RewriteResult::done) return result;
    // A writer let in by a lease broken by force may have appended what the new file lacks.
    if (rewrite->inside->original_leased && !host_lease_in_force(rewrite->original)) {
        unmake_backup(rewrite);
        *lease_lost = true;
        return RewriteResult::in_use;
    }
    // On Windows no node may write the new file before the old one's tail is in it.
    if (host_hold_alone(rewrite->work, rewrite->inside->folder, rewrite->inside->work_name,
                        rewrite->inside->name) != 0)
        return RewriteResult::write_failed;
    RewriteResult caught_up;
    HostReplace placed = place(rewrite, catch_up, context, &caught_up);
    if (placed == HostReplace::done) {
        rewrite->inside->step = RewriteStep::placed;
        rewrite->switched = true;
        // From here on every write lands after whatever another program wrote.
        rewrite->inside->append_only = host_append_only(rewrite->work) == 0;
    } else {
        host_share_again(rewrite->work, false);
    }
    if (caught_up != RewriteResult::done) return caught_up;
    return meaning_of(placed, replace_meanings, RewriteResult::place_failed);
}

// What rewrite_open and rewrite_put_back start with: the rewrite made afresh, its folder
// opened and its files named. no_memory is the result when its state cannot be had; on any
// other failure the state stays, for the caller to drop.
RewriteResult start_rewrite(Rewrite* rewrite, const char* dos_path, const char* backup_extension,
                            const char* work_extension, RewriteResult no_memory) {
    if (rewrite->inside) return RewriteResult::out_of_order;
    *rewrite = Rewrite{};
    if (std::strlen(dos_path) >= path_size) return RewriteResult::missing;
    rewrite->inside.reset(new (std::nothrow) RewriteInside());
    if (!rewrite->inside) return no_memory;
    std::strcpy(rewrite->path, dos_path);
    RewriteResult result = open_folder(rewrite);
    if (result == RewriteResult::done)
        result = name_the_files(rewrite, backup_extension, work_extension);
    return result;
}

} // namespace

RewriteResult rewrite_open(Rewrite* rewrite, const char* dos_path, const char* backup_extension,
                           const char* work_extension) {
    RewriteResult result = start_rewrite(rewrite, dos_path, backup_extension, work_extension,
                                         RewriteResult::work_failed);
    if (result == RewriteResult::out_of_order || !rewrite->inside) return result;
    if (result == RewriteResult::done &&
        host_entry_in(rewrite->inside->folder, rewrite->inside->backup_name) !=
            HostEntry::missing) {
        // A run killed between its link and its rename left the backup as a second name of
        // the file itself: nothing is lost by removing that name, once no run holds $$$.
        rewrite->inside->cut_short = host_same_file(
            rewrite->inside->folder, rewrite->inside->backup_name, rewrite->inside->name);
        if (!rewrite->inside->cut_short) result = RewriteResult::backup_exists;
    }
    if (result == RewriteResult::done) result = claim_work_file(rewrite);
    if (result == RewriteResult::done) result = open_original(rewrite);
    if (result == RewriteResult::done) {
        HostLease lease = wait_for_lease(rewrite->original, rewrite->on_disk);
        if (lease == HostLease::busy) {
            note_holder(rewrite);
            result = RewriteResult::in_use;
        }
        if (lease == HostLease::held) host_drop_lease(rewrite->original);
    }
    if (result != RewriteResult::done) {
        rewrite_rollback(rewrite); // keeps what the caller reads
    }
    return result;
}

RewriteResult rewrite_begin(Rewrite* rewrite, const char* interrupted_message) {
    if (!rewrite->inside || rewrite->inside->step != RewriteStep::claimed)
        return RewriteResult::out_of_order;
    host_hold_interrupts();
    RewriteResult result = RewriteResult::done;
    if (rewrite_arm_interrupts(interrupted_message) < 0 ||
        file_copy_mode(rewrite->work, rewrite->original) < 0)
        result = RewriteResult::work_failed;
    // A run that finished between the checks and the claim has switched the file: the one
    // open here is now its backup.
    else if (!rewrite->inside->cut_short &&
             host_entry_in(rewrite->inside->folder, rewrite->inside->backup_name) !=
                 HostEntry::missing)
        result = RewriteResult::backup_exists;
    // Looked at again under the claim: a run that was between its link and its rename when
    // this one first looked has finished since, and its backup is a real one.
    else if (rewrite->inside->cut_short &&
             host_entry_in(rewrite->inside->folder, rewrite->inside->backup_name) !=
                 HostEntry::missing) {
        if (!host_same_file(rewrite->inside->folder, rewrite->inside->backup_name,
                            rewrite->inside->name))
            result = RewriteResult::backup_exists;
        // A second name of the log is no backup to move away: where another program holds
        // the log so that the name cannot be removed (Windows), the log is in use.
        else if (folder_remove(rewrite->inside->folder, rewrite->inside->backup_name) < 0) {
            note_holder(rewrite);
            result = RewriteResult::in_use;
        } else
            rewrite->recovered = true;
    }
    if (result == RewriteResult::done) rewrite->inside->step = RewriteStep::begun;
    host_release_interrupts();
    if (result != RewriteResult::done) return fail(rewrite, result);
    return RewriteResult::done;
}

long long rewrite_read(Rewrite* rewrite, void* buffer, std::size_t size) {
    RewriteInside* inside = rewrite->inside.get();
    if (inside == nullptr) return -1;
    if (size > inside->read_left) size = static_cast<std::size_t>(inside->read_left);
    if (size == 0) return 0;
    long long got = file_read(rewrite->original, buffer, size);
    if (got > 0) inside->read_left -= static_cast<std::uint64_t>(got);
    return got;
}

int rewrite_skip(Rewrite* rewrite, std::uint64_t size) {
    RewriteInside* inside = rewrite->inside.get();
    if (inside == nullptr || size > inside->read_left) return -1;
    long long at = host_position(rewrite->original);
    std::uint64_t end = 0;
    if (at < 0 || file_size(rewrite->original, &end) < 0 || static_cast<std::uint64_t>(at) > end ||
        end - static_cast<std::uint64_t>(at) < size ||
        file_seek(rewrite->original, static_cast<std::uint64_t>(at) + size) < 0)
        return -1;
    inside->read_left -= size;
    return 0;
}

int rewrite_rewind(Rewrite* rewrite) {
    RewriteInside* inside = rewrite->inside.get();
    if (inside == nullptr || inside->committing ||
        (inside->step != RewriteStep::claimed && inside->step != RewriteStep::begun))
        return -1;
    return file_seek(rewrite->original, 0);
}

int rewrite_write(Rewrite* rewrite, const void* data, std::size_t size) {
    RewriteInside* inside = rewrite->inside.get();
    if (inside == nullptr || inside->step == RewriteStep::claimed) return -1;
    if (inside->staging) {
        inside->staged.append(static_cast<const char*>(data), size);
        return 0;
    }
    FilePiece piece{data, size};
    return size == 0 ? 0 : file_write_pieces(rewrite->work, &piece, 1);
}

RewriteResult rewrite_commit(Rewrite* rewrite, RewriteCatchUp catch_up, void* context) {
    if (!rewrite->inside || rewrite->inside->step != RewriteStep::begun)
        return RewriteResult::out_of_order;
    rewrite->inside->committing = true;
    // The bulk is flushed first, so that a writer held off by the lease waits milliseconds.
    RewriteResult result = catch_up(rewrite, context);
    if (result == RewriteResult::done && file_sync(rewrite->work) < 0)
        result = RewriteResult::write_failed;
    // Made before the lease is taken, so that marking it under the lease changes no size. A
    // mark left with no backup of its own, or beside a backup that was a second name of the
    // file, tells nothing: the rename it was made for never came, or its backup is gone.
    if (result == RewriteResult::done) {
        RewriteInside* inside = rewrite->inside.get();
        folder_remove(inside->folder, inside->mark_name);
        inside->mark = make_switch_mark(inside->folder, inside->mark_name);
        if (!inside->mark) result = RewriteResult::write_failed;
    }
    if (result != RewriteResult::done) return fail(rewrite, result);
    // A lease lost before the rename is waited for again, a few times.
    for (int attempt = 0;; ++attempt) {
        // Waited for with interruptions live: until the lease is had, nothing has changed.
        HostLease lease = wait_for_lease(rewrite->original, rewrite->on_disk);
        if (lease == HostLease::busy) {
            note_holder(rewrite);
            return fail(rewrite, RewriteResult::in_use);
        }
        host_hold_interrupts();
        rewrite->inside->original_leased = lease == HostLease::held;
        bool lease_lost = false;
        result = switch_under_lease(rewrite, catch_up, context, &lease_lost);
        if (result == RewriteResult::done) break;
        drop_leases(rewrite);
        host_release_interrupts();
        if (!lease_lost || attempt >= 3) return fail(rewrite, result);
    }
    result = gather_late_writes(rewrite, catch_up, context);
    drop_leases(rewrite);
    host_disarm_interrupts();
    // Flushed under its new name: on FAT a rename that replaces a file moves the new file's
    // size and first cluster into the old entry only when the file itself is written out, and
    // the folder's flush alone would leave the old entry over clusters already freed.
    bool synced = file_sync(rewrite->work) == 0;
    bool closed_whole = file_close(rewrite->work) == 0 && synced;
    rewrite->original.reset();
    bool durable =
        host_sync_folder(rewrite->inside->folder, rewrite->inside->name) == 0 && closed_whole;
    rewrite->inside.reset();
    host_release_interrupts();
    if (result == RewriteResult::done && !durable) return RewriteResult::not_durable;
    return result;
}

void rewrite_rollback(Rewrite* rewrite) {
    host_hold_interrupts();
    host_disarm_interrupts();
    if (RewriteInside* inside = rewrite->inside.get()) {
        drop_leases(rewrite);
        host_share_again(rewrite->work, inside->step == RewriteStep::placed);
        rewrite->work.reset();
        inside->backup.reset();
        // Ours: a name or a copy. Where a program holds the file without sharing its
        // deletion (Windows), no name of it can be removed meanwhile: the next run removes a
        // second name left so.
        if (inside->step == RewriteStep::backed_up &&
            folder_remove(inside->folder, inside->backup_name) < 0 &&
            host_entry_in(inside->folder, inside->backup_name) != HostEntry::missing)
            rewrite->backup_left = true;
        if (inside->step == RewriteStep::claimed || inside->step == RewriteStep::begun ||
            inside->step == RewriteStep::backed_up)
            folder_remove(inside->folder, inside->work_name);
        // Before the rename the mark tells nothing; after it, it belongs to the backup.
        if (inside->mark && inside->step != RewriteStep::placed) {
            inside->mark.reset();
            folder_remove(inside->folder, inside->mark_name);
        }
        rewrite->inside.reset();
    }
    rewrite->work.reset();
    rewrite->original.reset();
    host_release_interrupts();
}

const char switch_mark_extension[] = ".$$M";

namespace {

// What the mark of a cut-short switch says the file holds of its backup: an append under way
// when it was written counts as done where its bytes stand where it said.
std::uint64_t copied_by_mark(Rewrite* rewrite, const SwitchMark& mark) {
    if (mark.to == mark.copied) return mark.copied;
    std::uint64_t size = 0;
    if (file_size(rewrite->work, &size) < 0 || size < mark.at + mark.length) return mark.copied;
    std::uint32_t crc = 0;
    std::vector<unsigned char> chunk(256 * 1024);
    for (std::uint64_t done = 0; done < mark.length;) {
        std::size_t size_now =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), mark.length - done));
        long long got = file_read_at(rewrite->work, chunk.data(), size_now, mark.at + done);
        if (got != static_cast<long long>(size_now)) return mark.copied;
        crc = crc32_extend(crc, chunk.data(), size_now);
        done += size_now;
    }
    return crc == mark.crc ? mark.to : mark.copied;
}

// The file, opened for writing alone and its writers held off, for the put-back.
RewriteResult hold_file_for_put_back(Rewrite* rewrite) {
    RewriteInside* inside = rewrite->inside.get();
    rewrite->work = folder_open_file(inside->folder, inside->name, "r+b");
    if (!rewrite->work || std::setvbuf(rewrite->work.get(), nullptr, _IONBF, 0) != 0)
        return RewriteResult::write_failed;
    int alone = 1;
    within_the_wait([&] {
        alone = host_hold_alone(rewrite->work, inside->folder, inside->name, inside->name);
        return alone != 1;
    });
    if (alone != 0 || !rewrite->work) {
        host_find_holder(rewrite->work, &rewrite->holder);
        return alone == 1 ? RewriteResult::in_use : RewriteResult::write_failed;
    }
    if (!hold_new_file(rewrite)) {
        host_find_holder(rewrite->work, &rewrite->holder);
        return RewriteResult::in_use;
    }
    return RewriteResult::done;
}

// The backup, opened for reading once no program writes it any more.
RewriteResult open_backup_for_put_back(Rewrite* rewrite) {
    HostOpen why = HostOpen::opened;
    rewrite->original = host_open_in(rewrite->inside->folder, rewrite->inside->backup_name, &why);
    if (!rewrite->original) return meaning_of(why, open_meanings, RewriteResult::not_regular);
    if (std::setvbuf(rewrite->original.get(), nullptr, _IONBF, 0) != 0)
        return RewriteResult::read_failed;
    if (!old_file_let_go(rewrite)) {
        note_holder(rewrite);
        return RewriteResult::in_use;
    }
    return RewriteResult::done;
}

// Whether a mark is there that tells of records left in a backup: a switch that reached its
// rename, whose backup is the old file, not a second name of the file. (Where the backup is a
// copy, a switch killed before its rename left one that holds no more than the mark says the
// new file was made from, which puts back nothing.)
bool put_back_due(Rewrite* rewrite, MarkRead read) {
    RewriteInside* inside = rewrite->inside.get();
    if (read == MarkRead::missing || read == MarkRead::empty) return false;
    if (host_entry_in(inside->folder, inside->backup_name) == HostEntry::missing) {
        folder_remove(inside->folder, inside->mark_name); // its backup is gone
        return false;
    }
    return !host_same_file(inside->folder, inside->backup_name, inside->name);
}

// Whether the backup holds bytes past what the file holds of it, as the mark and the file
// tell: looked at with the file only read, so that a night with nothing to put back holds no
// node off the log.
// The bytes of the backup that the file holds in copied. A backup that is a copy lags behind
// what the new file was made from until the switch has copied the rest into it: then there is
// nothing to put back (what the old file held past the copy went with it).
bool anything_left(Rewrite* rewrite, const SwitchMark& mark, std::uint64_t* copied) {
    HostOpen why = HostOpen::opened;
    rewrite->work = host_open_in(rewrite->inside->folder, rewrite->inside->name, &why);
    std::uint64_t backup_size = 0;
    bool known = rewrite->work && file_size(rewrite->original, &backup_size) == 0;
    *copied = known ? std::min(copied_by_mark(rewrite, mark), backup_size) : mark.copied;
    rewrite->work.reset();
    return !known || *copied < backup_size;
}

// The put-back itself, with the backup and the file held.
RewriteResult put_back_held(Rewrite* rewrite, SwitchMark mark, std::uint64_t copied,
                            RewriteCatchUp keep, void* context, std::uint64_t* put_back) {
    RewriteInside* inside = rewrite->inside.get();
    inside->mark = folder_open_file(inside->folder, inside->mark_name, "r+b");
    if (!inside->mark || std::setvbuf(inside->mark.get(), nullptr, _IONBF, 0) != 0)
        return RewriteResult::write_failed;
    mark.copied = mark.to = copied;
    inside->marked = mark;
    if (file_seek(rewrite->original, copied) < 0) return RewriteResult::read_failed;
    inside->step = RewriteStep::placed;
    inside->append_only = host_append_only(rewrite->work) == 0;
    std::uint64_t before = 0;
    if (file_size(rewrite->work, &before) < 0) return RewriteResult::write_failed;
    RewriteResult result = append_late(rewrite, keep, context);
    let_go_new_file(rewrite);
    std::uint64_t after = before;
    if (file_size(rewrite->work, &after) == 0 && after > before) *put_back = after - before;
    inside->mark.reset();
    return result;
}

} // namespace

int rewrite_switch_made(const char* dos_path, const char* backup_extension,
                        const char* work_extension, RewriteMade* made) {
    Rewrite rewrite;
    if (start_rewrite(&rewrite, dos_path, backup_extension, work_extension,
                      RewriteResult::read_failed) != RewriteResult::done)
        return -1;
    SwitchMark mark{};
    MarkRead read = read_switch_mark(rewrite.inside->folder, rewrite.inside->mark_name, &mark);
    if (read == MarkRead::damaged) return -1;
    if (read != MarkRead::marked || !mark.switch_known) return 0;
    made->from = mark.switch_from;
    made->kept = mark.switch_kept;
    return 1;
}

RewriteResult rewrite_put_back(Rewrite* rewrite, const char* dos_path, const char* backup_extension,
                               const char* work_extension, RewriteCatchUp keep, void* context,
                               std::uint64_t* put_back) {
    *put_back = 0;
    RewriteResult result = start_rewrite(rewrite, dos_path, backup_extension, work_extension,
                                         RewriteResult::read_failed);
    if (result == RewriteResult::out_of_order || !rewrite->inside) return result;
    RewriteInside* inside = rewrite->inside.get();
    SwitchMark mark{};
    MarkRead read = MarkRead::missing;
    if (result == RewriteResult::done)
        read = read_switch_mark(inside->folder, inside->mark_name, &mark);
    // A log that cannot be found or named is for the rewrite that follows to refuse.
    if (result != RewriteResult::done || !put_back_due(rewrite, read)) {
        rewrite->inside.reset();
        return RewriteResult::done;
    }
    if (read == MarkRead::damaged) {
        rewrite->mark_damaged = true;
        rewrite->inside.reset();
        return RewriteResult::read_failed;
    }
    // Claimed as a rewrite claims it: one run at a time changes the file.
    File claim;
    WorkClaim claimed = host_claim_work_file(inside->folder, inside->work_name, &claim);
    result = meaning_of(claimed, claim_meanings, RewriteResult::work_failed);
    if (result == RewriteResult::done) result = open_backup_for_put_back(rewrite);
    std::uint64_t copied = 0;
    if (result == RewriteResult::done && anything_left(rewrite, mark, &copied)) {
        host_hold_interrupts();
        result = hold_file_for_put_back(rewrite);
        if (result == RewriteResult::done)
            result = put_back_held(rewrite, mark, copied, keep, context, put_back);
        let_go_new_file(rewrite);
        bool closed = file_close(rewrite->work) == 0;
        if (result == RewriteResult::done && !closed) result = RewriteResult::write_failed;
        host_release_interrupts();
    }
    // The backup is all in the file: the mark has nothing more to tell.
    if (result == RewriteResult::done) {
        folder_remove(inside->folder, inside->mark_name);
        host_sync_folder(inside->folder, inside->name);
    }
    rewrite->work.reset();
    rewrite->original.reset();
    if (claimed == WorkClaim::claimed) {
        claim.reset();
        folder_remove(inside->folder, inside->work_name);
    }
    rewrite->inside.reset();
    return result;
}

RewriteResult rewrite_take_way_owner(const char* dos_folder, WayOwners* owners) {
    Folder folder;
    FolderOpen way = host_open_folder(dos_folder, &folder, owners);
    if (way == FolderOpen::two_owners) return RewriteResult::two_owners;
    if (way == FolderOpen::no_identity) return RewriteResult::no_identity;
    return RewriteResult::done;
}

} // namespace dulvan
