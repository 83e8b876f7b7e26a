// The states of a rewrite, as the files stand in the folder (PB the file, BAK its backup, $$$
// the work file), and what moves them on:
//
//   closed ──rewrite_open──▶ opened ──rewrite_begin──▶ claimed ──commit──▶ backed_up
//                                                                          │
//   closed ◀──leases dropped, folder flushed── placed ◀──rename $$$ over PB┘
//
//   opened     PB only, read where it stands. Nothing to undo.
//   claimed    PB, and $$$ locked by this run (a lock on POSIX hosts, no sharing on Windows).
//              An interruption or rollback deletes $$$. After a kill -9 the lock is gone, and
//              the next run removes the stale $$$ and makes its own.
//   backed_up  Under the lease: BAK is a second name of PB (a hard link) or, where the
//              filesystem has none, a copy of it; $$$ complete and flushed. Interruptions are
//              held off. Rollback removes BAK and $$$. After a kill -9, BAK and PB are one
//              file: the next run sees that, removes the name BAK and says so; a copy is an
//              ordinary backup in the way.
//   placed     PB is the new content, BAK the old file; the leases are still held while the
//              writers that found the old file just before the rename are waited for and
//              what they wrote is copied over. One that keeps the old file open past the wait
//              makes the run rename BAK back over PB (undone, in_use) while nobody waits on
//              the new file; else the switch stays done (still_open).
//
// The lease (Linux) is what keeps other programs out: taken on PB before the last catch-up,
// it is granted only when no other process has PB open, and makes every later open of PB
// wait until it is dropped. A second lease on $$$ makes the first openers of the new PB wait
// too. Where no lease can be had, /proc shows the other holders, and nothing waits.
#include <dulvan/rewrite.h>

#include <cstdio>
#include <cstring>

#include "bytes.h"
#include "host.h"

namespace dulvan {

namespace {

enum State { closed, opened, claimed, backed_up, placed };

constexpr int retry_step_ms = 20;

// The lease, waited for while another program has the file open for a moment.
HostLease wait_for_lease(File& stream, const char* dos_path) {
    for (int waited = 0;; waited += retry_step_ms) {
        HostLease lease = host_take_lease(stream, dos_path);
        if (lease != HostLease::busy || waited >= rewrite_wait_ms) return lease;
        host_sleep_ms(retry_step_ms);
    }
}

bool has_upper_case(const char* text) {
    for (; *text != '\0'; ++text)
        if (*text >= 'A' && *text <= 'Z') return true;
    return false;
}

// The sibling of the file with another extension, in the case its folder spells it in: the
// backup of binlog.pb is binlog.bak.
int sibling(char* dest, const char* on_disk, const char* extension) {
    if (change_extension(dest, path_size, on_disk, extension) == nullptr) return -1;
    const char* name = on_disk;
    for (const char* c = on_disk; *c != '\0'; ++c)
        if (*c == '\\' || *c == '/' || *c == ':') name = c + 1;
    if (!has_upper_case(name)) lower_case_in_place(dest + (name - on_disk));
    return 0;
}

void drop_leases(Rewrite* rewrite) {
    if (rewrite->work_leased) host_drop_lease(rewrite->work);
    if (rewrite->original_leased) host_drop_lease(rewrite->original);
    rewrite->work_leased = rewrite->original_leased = false;
}

RewriteResult fail(Rewrite* rewrite, RewriteResult result) {
    rewrite_rollback(rewrite);
    return result;
}

// A second name for the old file where the filesystem has hard links, else a copy of it.
RewriteResult make_backup(Rewrite* rewrite) {
    switch (host_link(rewrite->on_disk, rewrite->backup_path)) {
    case HostLink::made:
        rewrite->state = backed_up;
        return RewriteResult::done;
    case HostLink::exists:
        return RewriteResult::backup_exists;
    case HostLink::failed:
        return RewriteResult::backup_failed;
    case HostLink::unsupported:
        break;
    }
    rewrite->backup = host_create_new(rewrite->backup_path);
    if (!rewrite->backup)
        return host_exists(rewrite->backup_path) ? RewriteResult::backup_exists
                                                 : RewriteResult::backup_failed;
    rewrite->state = backed_up;
    long long copied = host_copy_range(rewrite->original, 0, rewrite->backup);
    if (copied < 0 || host_sync(rewrite->backup) < 0) return RewriteResult::backup_failed;
    rewrite->backup_copied = static_cast<std::uint64_t>(copied);
    return RewriteResult::done;
}

HostReplace place(Rewrite* rewrite) {
    for (int waited = 0;; waited += retry_step_ms) {
        // Where the backup is a copy, the old file keeps no name: a stream that must be
        // reopened by one finds the copy, which holds the same bytes.
        HostReplace placed = host_replace(rewrite->work_path, rewrite->on_disk, &rewrite->original,
                                          rewrite->backup_path);
        if (placed != HostReplace::busy || waited >= rewrite_wait_ms) return placed;
        host_sleep_ms(retry_step_ms);
    }
}

// A writer whose open found the old file just before the rename waits on its lease, and
// writes to it once the lease is dropped. Taken again, the lease is granted only when every
// such writer has closed the old file; a break pending at once means another was waiting.
bool old_file_let_go(Rewrite* rewrite) {
    if (!rewrite->original_leased) return true;
    for (int waited = 0; waited < rewrite_wait_ms; waited += retry_step_ms) {
        host_drop_lease(rewrite->original);
        rewrite->original_leased = false;
        host_sleep_ms(1);
        HostLease lease = host_take_lease(rewrite->original, rewrite->backup_path);
        if (lease == HostLease::unguarded) return true;
        if (lease == HostLease::held) {
            rewrite->original_leased = true;
            host_sleep_ms(1);
            if (!host_lease_broken(rewrite->original)) return true;
            continue;
        }
        host_sleep_ms(retry_step_ms);
    }
    return false;
}

// Copies what writers appended to the old file during the switch into the new one and, where
// the backup is a copy, into the backup too.
RewriteResult gather_late_writes(Rewrite* rewrite, RewriteCatchUp catch_up, void* context) {
    bool let_go = old_file_let_go(rewrite);
    // A writer that found the old file keeps it open. While nobody waits on the new file, the
    // switch is undone: the old file, second name and all, goes back under its own name, with
    // everything that writer wrote, and the new one, open only here, goes with the last close.
    if (!let_go && !rewrite->backup && rewrite->work_leased && !host_lease_broken(rewrite->work) &&
        host_replace(rewrite->backup_path, rewrite->on_disk, nullptr, nullptr) ==
            HostReplace::done) {
        rewrite->switched = false;
        return RewriteResult::in_use;
    }
    RewriteResult result = catch_up(rewrite, context);
    if (result == RewriteResult::done && host_sync(rewrite->work) < 0)
        result = RewriteResult::write_failed;
    if (result == RewriteResult::done && rewrite->backup) {
        long long copied =
            host_copy_range(rewrite->original, rewrite->backup_copied, rewrite->backup);
        if (copied < 0 || host_close(rewrite->backup) < 0) result = RewriteResult::write_failed;
    }
    if (result != RewriteResult::done) return RewriteResult::late_failed;
    return let_go ? RewriteResult::done : RewriteResult::still_open;
}

// The catch-up and the flush under the lease, the backup, the rename.
RewriteResult switch_under_lease(Rewrite* rewrite, RewriteCatchUp catch_up, void* context) {
    RewriteResult result = catch_up(rewrite, context);
    if (result != RewriteResult::done) return result;
    if (host_sync(rewrite->work) < 0) return RewriteResult::write_failed;
    rewrite->work_leased = host_take_lease(rewrite->work, rewrite->work_path) == HostLease::held;
    result = make_backup(rewrite);
    if (result != RewriteResult::done) return result;
    switch (place(rewrite)) {
    case HostReplace::done:
        rewrite->state = placed;
        rewrite->switched = true;
        return RewriteResult::done;
    case HostReplace::busy:
        return RewriteResult::in_use;
    case HostReplace::failed:
        break;
    }
    return RewriteResult::place_failed;
}

} // namespace

RewriteResult rewrite_open(Rewrite* rewrite, const char* dos_path, const char* backup_extension,
                           const char* work_extension) {
    *rewrite = Rewrite{};
    if (std::strlen(dos_path) >= path_size) return RewriteResult::missing;
    std::strcpy(rewrite->path, dos_path);
    // A link is never followed: the switch would put a file in its place, and a run as root
    // would read, and list, whatever it points to.
    rewrite->original = host_open_no_link(dos_path);
    if (!rewrite->original) {
        if (host_is_symlink(dos_path)) return RewriteResult::is_link;
        return host_entry_kind(dos_path) == HostEntry::missing ? RewriteResult::missing
                                                               : RewriteResult::not_regular;
    }
    // Unbuffered: the reads go past the end as it grows, and the caller's own chunks are the
    // only buffers.
    if (std::setvbuf(rewrite->original.get(), nullptr, _IONBF, 0) != 0 ||
        host_disk_spelling(dos_path, rewrite->on_disk, path_size) < 0 ||
        sibling(rewrite->backup_path, rewrite->on_disk, backup_extension) < 0 ||
        sibling(rewrite->work_path, rewrite->on_disk, work_extension) < 0) {
        rewrite->original.reset();
        return RewriteResult::not_regular;
    }
    rewrite->state = opened;
    if (host_exists(rewrite->backup_path)) {
        // A run killed between its link and its rename left the backup as a second name of
        // the file itself: nothing is lost by removing that name, once no run holds $$$.
        rewrite->cut_short = host_same_file(rewrite->backup_path, rewrite->on_disk);
        if (!rewrite->cut_short) return fail(rewrite, RewriteResult::backup_exists);
    }
    HostLease lease = wait_for_lease(rewrite->original, rewrite->on_disk);
    if (lease == HostLease::busy) return fail(rewrite, RewriteResult::in_use);
    if (lease == HostLease::held) host_drop_lease(rewrite->original);
    return RewriteResult::done;
}

RewriteResult rewrite_begin(Rewrite* rewrite, const char* interrupted_message) {
    host_hold_interrupts();
    switch (host_claim_work_file(rewrite->work_path, &rewrite->work)) {
    case WorkClaim::claimed:
        break;
    case WorkClaim::busy:
        host_release_interrupts();
        return fail(rewrite, RewriteResult::work_busy);
    case WorkClaim::failed:
        host_release_interrupts();
        return fail(rewrite, RewriteResult::work_failed);
    }
    rewrite->state = claimed;
    RewriteResult result = RewriteResult::done;
    if (std::setvbuf(rewrite->work.get(), nullptr, _IONBF, 0) != 0 ||
        host_arm_interrupts(rewrite->work_path, interrupted_message) < 0 ||
        host_copy_permissions(rewrite->work, rewrite->original) < 0)
        result = RewriteResult::work_failed;
    // A run that finished between the checks and the claim has switched the file: the one
    // open here is now its backup.
    else if (!rewrite->cut_short && host_exists(rewrite->backup_path))
        result = RewriteResult::backup_exists;
    else if (rewrite->cut_short) {
        if (host_remove(rewrite->backup_path) < 0)
            result = RewriteResult::backup_exists;
        else
            rewrite->recovered = true;
    }
    host_release_interrupts();
    if (result != RewriteResult::done) return fail(rewrite, result);
    return RewriteResult::done;
}

long long rewrite_read(Rewrite* rewrite, void* buffer, std::size_t size) {
    return host_read(rewrite->original, buffer, size);
}

int rewrite_write(Rewrite* rewrite, const void* data, std::size_t size) {
    HostPiece piece{data, size};
    return size == 0 ? 0 : host_write_pieces(rewrite->work, &piece, 1);
}

RewriteResult rewrite_commit(Rewrite* rewrite, RewriteCatchUp catch_up, void* context) {
    // The bulk is flushed first, so that a writer held off by the lease waits milliseconds.
    RewriteResult result = catch_up(rewrite, context);
    if (result == RewriteResult::done && host_sync(rewrite->work) < 0)
        result = RewriteResult::write_failed;
    if (result != RewriteResult::done) return fail(rewrite, result);
    // Waited for with interruptions live: until the lease is had, nothing has changed.
    HostLease lease = wait_for_lease(rewrite->original, rewrite->on_disk);
    if (lease == HostLease::busy) return fail(rewrite, RewriteResult::in_use);
    host_hold_interrupts();
    rewrite->original_leased = lease == HostLease::held;
    result = switch_under_lease(rewrite, catch_up, context);
    if (result != RewriteResult::done) {
        drop_leases(rewrite);
        host_release_interrupts();
        return fail(rewrite, result);
    }
    result = gather_late_writes(rewrite, catch_up, context);
    drop_leases(rewrite);
    host_disarm_interrupts();
    rewrite->state = closed;
    bool closed_whole = host_close(rewrite->work) == 0;
    rewrite->original.reset();
    bool durable = host_sync_folder(rewrite->on_disk) == 0 && closed_whole;
    host_release_interrupts();
    if (result == RewriteResult::done && !durable) return RewriteResult::not_durable;
    return result;
}

void rewrite_rollback(Rewrite* rewrite) {
    host_hold_interrupts();
    host_disarm_interrupts();
    drop_leases(rewrite);
    rewrite->work.reset();
    rewrite->backup.reset();
    if (rewrite->state == backed_up) host_remove(rewrite->backup_path); // ours: a name or a copy
    if (rewrite->state == claimed || rewrite->state == backed_up) host_remove(rewrite->work_path);
    rewrite->original.reset();
    rewrite->state = closed;
    host_release_interrupts();
}

} // namespace dulvan
