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

#include <cstdio>
#include <cstring>
#include <new>

#include "bytes.h"
#include "host/files.h"
#include "host/folder.h"
#include "host/lease.h"
#include "host/signals.h"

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
};

void RewriteInsideFree::operator()(RewriteInside* inside) const {
    delete inside;
}

namespace {

constexpr int retry_step_ms = 20;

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
    WorkClaim claim =
        host_claim_work_file(rewrite->inside->folder, rewrite->inside->work_name, &rewrite->work);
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
        // Where the backup is a copy, the old file keeps no name: a stream that must be
        // reopened by one finds the copy, which holds the same bytes.
        placed =
            host_replace(rewrite->inside->folder, rewrite->inside->work_name, rewrite->inside->name,
                         &rewrite->original, rewrite->inside->backup_name);
        return placed != HostReplace::busy;
    });
    return placed;
}

// A writer whose open found the old file just before the rename waits on its lease, and
// writes to it once the lease is dropped. Taken again, the lease is granted only when every
// such writer has closed the old file; a break pending at once means another was waiting.
// Without a lease, a writer that found the old file just before the rename is seen in /proc
// for as long as it has it open, and waited for too.
bool old_file_let_go(Rewrite* rewrite) {
    bool leased = rewrite->inside->original_leased;
    return within_the_wait([&] {
        if (rewrite->inside->original_leased) host_drop_lease(rewrite->original);
        rewrite->inside->original_leased = false;
        if (leased) host_sleep_ms(1);
        HostLease lease = host_take_lease(rewrite->original, rewrite->backup_path, LeaseName::ours);
        if (lease == HostLease::held && !leased) host_drop_lease(rewrite->original);
        if (lease != HostLease::held || !leased) return lease != HostLease::busy;
        rewrite->inside->original_leased = true;
        host_sleep_ms(1);
        return !host_lease_broken(rewrite->original);
    });
}

// An open that looked the old name up just before the rename reaches the old file only once
// it is run again, or once the filesystem's daemon has answered its lookup: on a busy machine,
// and on FUSE or a network filesystem, that can be after the others have let go. The old file
// is watched for as long as such an open may take, and one that comes is waited for too.
bool old_file_settled(Rewrite* rewrite) {
    if (!old_file_let_go(rewrite)) return false;
    int settle_ms = host_name_settle_ms(rewrite->inside->folder);
    for (int watched = 0; watched < settle_ms; watched += retry_step_ms) {
        host_sleep_ms(retry_step_ms);
        bool came;
        if (rewrite->inside->original_leased) {
            came = host_lease_broken(rewrite->original);
        } else {
            HostLease seen =
                host_take_lease(rewrite->original, rewrite->backup_path, LeaseName::ours);
            if (seen == HostLease::held) host_drop_lease(rewrite->original);
            came = seen == HostLease::busy;
        }
        if (came && !old_file_let_go(rewrite)) return false;
    }
    return true;
}

// Whether the new file may be written: its lease still holds other writers off, or there was
// none to be had and it is written only at its end, after what they wrote.
bool new_file_still_ours(Rewrite* rewrite) {
    return rewrite->inside->work_leased ? host_lease_in_force(rewrite->work)
                                        : rewrite->inside->append_only;
}

// Copies what writers appended to the old file during the switch into the new one and, where
// the backup is a copy, into the backup too.
RewriteResult gather_late_writes(Rewrite* rewrite, RewriteCatchUp catch_up, void* context) {
    bool let_go = old_file_settled(rewrite);
    // A writer that found the old file keeps it open. While nobody waits to write to the new
    // file, the switch is undone: the old file, second name and all, goes back under its own
    // name, with everything that writer wrote, and the new one, open only here, goes with the
    // last close.
    if (!let_go && !rewrite->inside->backup && rewrite->inside->work_leased &&
        !host_lease_broken(rewrite->work) &&
        host_replace(rewrite->inside->folder, rewrite->inside->backup_name, rewrite->inside->name,
                     nullptr, nullptr) == HostReplace::done) {
        rewrite->switched = false;
        note_holder(rewrite);
        return RewriteResult::in_use;
    }
    // A writer may have written to the new file once its lease was lost: what is missing then
    // stays in the backup, and nothing of the new file is touched.
    bool ours = new_file_still_ours(rewrite);
    bool left_out = !ours && host_has_more(rewrite->original);
    RewriteResult result = ours ? catch_up(rewrite, context) : RewriteResult::done;
    if (ours && result == RewriteResult::done && file_sync(rewrite->work) < 0)
        result = RewriteResult::write_failed;
    // A backup that is a copy gets what was written meanwhile in every case: the old file
    // keeps no name.
    if (rewrite->inside->backup) {
        long long copied = host_copy_range(rewrite->original, rewrite->inside->backup_copied,
                                           rewrite->inside->backup);
        if (copied < 0 || file_close(rewrite->inside->backup) < 0)
            result = RewriteResult::write_failed;
    }
    if (result != RewriteResult::done || left_out) return RewriteResult::late_failed;
    return let_go ? RewriteResult::done : RewriteResult::still_open;
}

// The catch-up and the flush under the lease, the backup, the rename. lease_lost tells a
// refusal because the lease was broken by force before the rename, with nothing changed.
RewriteResult switch_under_lease(Rewrite* rewrite, RewriteCatchUp catch_up, void* context,
                                 bool* lease_lost) {
    RewriteResult result = catch_up(rewrite, context);
    if (result != RewriteResult::done) return result;
    if (file_sync(rewrite->work) < 0) return RewriteResult::write_failed;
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
    RewriteResult caught_up;
    HostReplace placed = place(rewrite, catch_up, context, &caught_up);
    if (placed == HostReplace::done) {
        rewrite->inside->step = RewriteStep::placed;
        rewrite->switched = true;
        // From here on every write lands after whatever another program wrote.
        rewrite->inside->append_only = host_append_only(rewrite->work) == 0;
    }
    if (caught_up != RewriteResult::done) return caught_up;
    return meaning_of(placed, replace_meanings, RewriteResult::place_failed);
}

} // namespace

RewriteResult rewrite_open(Rewrite* rewrite, const char* dos_path, const char* backup_extension,
                           const char* work_extension) {
    if (rewrite->inside) return RewriteResult::out_of_order;
    *rewrite = Rewrite{};
    if (std::strlen(dos_path) >= path_size) return RewriteResult::missing;
    rewrite->inside.reset(new (std::nothrow) RewriteInside());
    if (!rewrite->inside) return RewriteResult::work_failed;
    std::strcpy(rewrite->path, dos_path);
    RewriteResult result = open_folder(rewrite);
    if (result == RewriteResult::done)
        result = name_the_files(rewrite, backup_extension, work_extension);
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
    if (!rewrite->inside) return -1;
    return file_read(rewrite->original, buffer, size);
}

int rewrite_rewind(Rewrite* rewrite) {
    RewriteInside* inside = rewrite->inside.get();
    if (inside == nullptr || inside->committing ||
        (inside->step != RewriteStep::claimed && inside->step != RewriteStep::begun))
        return -1;
    return file_seek(rewrite->original, 0);
}

int rewrite_write(Rewrite* rewrite, const void* data, std::size_t size) {
    if (!rewrite->inside || rewrite->inside->step == RewriteStep::claimed) return -1;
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
    bool closed_whole = file_close(rewrite->work) == 0;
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
        rewrite->inside.reset();
    }
    rewrite->work.reset();
    rewrite->original.reset();
    host_release_interrupts();
}

RewriteResult rewrite_take_way_owner(const char* dos_folder, WayOwners* owners) {
    Folder folder;
    FolderOpen way = host_open_folder(dos_folder, &folder, owners);
    if (way == FolderOpen::two_owners) return RewriteResult::two_owners;
    if (way == FolderOpen::no_identity) return RewriteResult::no_identity;
    return RewriteResult::done;
}

} // namespace dulvan
