// The work-file claim by flock, and leases by fcntl on Linux, with /proc for the holders.
#include "host/lease.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dulvan/file.h>

#include "host/posix.h"
#include "host/trace.h"

namespace dulvan {

using namespace host_detail;

namespace {

bool no_locks_here(int error) {
    return error == ENOLCK || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP ||
           error == EINVAL;
}

// Locks fd unless another process holds it: 0, 1 when held elsewhere, -1 on failure. Where
// the filesystem has no locks at all, the file counts as locked, unguarded.
int lock_or_busy(int fd) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EWOULDBLOCK) return 1;
    return no_locks_here(errno) ? 0 : -1;
}

} // namespace

namespace {

bool names_this_file(Folder& folder, const std::string& entry, const struct stat& held) {
    struct stat named;
    return entry_in(folder, entry, &named) && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

// A work file a dead run left: locked (so no run is still writing it), its name removed. The
// descriptor stays open, and so locked, until the new file holds the lock. -1 when nothing is
// there; -2 when it cannot be taken over; -3 while a run holds it; -4 when it is no regular
// file; -5 when another run took the name meanwhile, so that it is to be looked at again.
int take_over_stale(Folder& folder, const std::string& entry) {
    struct stat info;
    if (!entry_in(folder, entry, &info)) return errno == ENOENT ? -1 : -2;
    if (!S_ISREG(info.st_mode)) return -4; // a link, folder or FIFO is no work file of ours
    int fd = openat(folder->fd, entry.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // A lease on it is a run at its switch.
    if (fd < 0) return errno == ENOENT ? -1 : errno == EWOULDBLOCK || errno == EAGAIN ? -3 : -2;
    int locked = lock_or_busy(fd);
    struct stat held;
    bool known = locked == 0 && fstat(fd, &held) == 0;
    bool named = known && names_this_file(folder, entry, held);
    if (named && unlinkat(folder->fd, entry.c_str(), 0) == 0) return fd;
    int error = errno;
    close(fd);
    if (locked == 1) return -3;
    // Runs that start together: one removed or replaced the name after this one opened it.
    if (known && (!named || error == ENOENT)) return -5;
    errno = error; // the system's reason, for the message
    return -2;
}

} // namespace

WorkClaim host_claim_work_file(Folder& folder, const char* name, File* stream) {
    // Runs that start together race for the name: each one that loses looks again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string entry = folder_entry(folder, name);
        int stale = take_over_stale(folder, entry);
        if (stale == -5) continue;
        if (stale == -2) return WorkClaim::failed;
        if (stale == -3) return WorkClaim::busy;
        if (stale == -4) return WorkClaim::not_file;
        int fd = openat(folder->fd, entry.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        int error = errno;
        if (stale >= 0) close(stale);
        if (fd < 0) {
            if (error == EEXIST) continue;
            errno = error;
            return WorkClaim::failed;
        }
        int locked = lock_or_busy(fd);
        error = errno;
        struct stat held;
        // A run that opened the new file before it was locked has taken it for a dead one's.
        if (locked != 0 || fstat(fd, &held) != 0 || !names_this_file(folder, entry, held)) {
            close(fd);
            errno = error;
            if (locked < 0) return WorkClaim::failed;
            continue;
        }
        std::FILE* file = fdopen(fd, "r+b");
        if (file == nullptr) {
            close(fd);
            unlinkat(folder->fd, entry.c_str(), 0);
            return WorkClaim::failed;
        }
        stream->reset(file);
        return WorkClaim::claimed;
    }
    return WorkClaim::busy;
}

namespace {

// A lease that is broken sends SIGIO, whose default action would end the process.
void on_lease_break(int) {}

void catch_lease_breaks() {
    static bool caught = false;
    if (caught) return;
    struct sigaction action {};
    action.sa_handler = on_lease_break;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGIO, &action, nullptr);
    caught = true;
}

// A lease that /proc/locks lists on the file of inode, held by this process (ours) or by
// another; its holder and type ("READ", "WRITE", "UNLCK" while it is broken) in *pid and type.
// The device is left out, as some filesystems number it otherwise in stat.
bool listed_lease(unsigned long long inode, bool ours, long long* pid, char (&type)[16]) {
    std::FILE* locks = std::fopen("/proc/locks", "r");
    if (locks == nullptr) return false;
    char line[256], kind[16];
    unsigned long long listed_inode = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, locks) != nullptr) {
        // "1: LEASE  BREAKING  UNLCK 4321 fe:00:10952770 0 EOF"
        found = std::sscanf(line, "%*[^:]: %15s %*s %15s %lld %*x:%*x:%llu", kind, type, pid,
                            &listed_inode) == 4 &&
                std::strcmp(kind, "LEASE") == 0 && *pid > 0 && (*pid == getpid()) == ours &&
                listed_inode == inode;
    }
    std::fclose(locks);
    return found;
}

// Whether /proc/locks still lists a lease of this process on the file: one being broken is
// listed until the system gives it up, and the openers that broke it wait until then. Slow on
// some kernels (a read waits for an RCU grace period), while a writer waits: only where the
// descriptor's own fdinfo lists no lease.
bool lease_in_proc_locks(int fd) {
    struct stat file;
    long long pid = 0;
    char type[16];
    return fstat(fd, &file) == 0 &&
           listed_lease(static_cast<unsigned long long>(file.st_ino), true, &pid, type);
}

// Whether the descriptor's fdinfo lists a lease on it ("lock:	1: LEASE  BREAKING  READ ..."),
// also one being broken: the descriptor's own, at no cost to anyone.
bool lease_in_fdinfo(int fd) {
    char path[64];
    int length = std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return false;
    std::FILE* info = std::fopen(path, "r");
    if (info == nullptr) return false;
    char line[256];
    bool listed = false;
    while (!listed && std::fgets(line, sizeof line, info) != nullptr)
        listed = std::strncmp(line, "lock:", 5) == 0 && std::strstr(line, " LEASE ") != nullptr;
    std::fclose(info);
    return listed;
}

// A lease this process took: when, the break time then, where its state is to be read, and
// whether the system was seen to have given it up, which it never takes back.
struct TakenLease {
    int fd = -1;
    timespec at{};
    long long break_ms = 0;
    bool in_fdinfo = false;
    bool given_up = false;
};
TakenLease taken_leases[4]; // the rewrite holds two at most: the file's and the new one's

TakenLease* taken_lease(int fd) {
    for (TakenLease& lease : taken_leases)
        if (lease.fd == fd) return &lease;
    return nullptr;
}

timespec now() {
    timespec at{};
#ifdef CLOCK_BOOTTIME
    clock_gettime(CLOCK_BOOTTIME, &at); // goes on while the host sleeps, as the break does
#else
    clock_gettime(CLOCK_MONOTONIC, &at);
#endif
    return at;
}

long long break_time_ms() {
    std::FILE* setting = std::fopen("/proc/sys/fs/lease-break-time", "r");
    long long seconds = 0;
    if (setting == nullptr) return 0;
    if (std::fscanf(setting, "%lld", &seconds) != 1 || seconds < 0) seconds = 0;
    std::fclose(setting);
    return seconds * 1000;
}

// What the system shows of leases, read at the first lease a run takes and kept for the
// others, which writers may be waiting on: the break time, and whether the fdinfo lists the
// lease (older kernels list leases only in /proc/locks).
struct LeaseSystem {
    bool read = false;
    long long break_ms = 0;
    bool in_fdinfo = false;
};
LeaseSystem lease_system;

// Notes a lease just taken on fd, with the time of the take.
void note_taken(int fd) {
    TakenLease* lease = taken_lease(fd);
    if (lease == nullptr) lease = taken_lease(-1);
    if (lease == nullptr) return;
    if (!lease_system.read) lease_system = LeaseSystem{true, break_time_ms(), lease_in_fdinfo(fd)};
    lease->fd = fd;
    lease->at = now();
    lease->break_ms = lease_system.break_ms;
    lease->in_fdinfo = lease_system.in_fdinfo;
    lease->given_up = false;
}

void note_dropped(int fd) {
    if (TakenLease* lease = taken_lease(fd)) *lease = TakenLease{};
}

// Whether the lease taken on fd, which the system shows broken, is still listed, so that the
// openers that broke it still wait. A break starts after the take, and the system gives the
// lease up a break time after the break: until half of that has passed since the take, it
// cannot have, and nobody is asked.
bool broken_lease_listed(int fd) {
    TakenLease* lease = taken_lease(fd);
    if (lease == nullptr) return lease_in_proc_locks(fd);
    if (lease->given_up) return false;
    timespec at = now();
    long long elapsed_ms =
        (at.tv_sec - lease->at.tv_sec) * 1000LL + (at.tv_nsec - lease->at.tv_nsec) / 1000000LL;
    if (elapsed_ms < lease->break_ms / 2) return true;
    bool listed = lease->in_fdinfo ? lease_in_fdinfo(fd) : lease_in_proc_locks(fd);
    if (!listed) lease->given_up = true;
    return listed;
}

// Whether the descriptor of /proc's fd folder opens its file for writing, as its fdinfo says.
bool opened_for_writing(const std::string& process, const char* fd) {
    std::FILE* info = std::fopen(("/proc/" + process + "/fdinfo/" + fd).c_str(), "r");
    if (info == nullptr) return true; // unknown: a writer, to be safe
    char line[128];
    unsigned long flags = O_WRONLY;
    while (std::fgets(line, sizeof line, info) != nullptr)
        if (std::sscanf(line, "flags: %lo", &flags) == 1) break;
    std::fclose(info);
    return (flags & O_ACCMODE) != O_RDONLY;
}

void program_of(const std::string& process, RewriteHolder* holder) {
    holder->program[0] = '\0';
    std::FILE* comm = std::fopen(("/proc/" + process + "/comm").c_str(), "r");
    if (comm == nullptr) return;
    if (std::fgets(holder->program, sizeof holder->program, comm) == nullptr)
        holder->program[0] = '\0';
    holder->program[std::strcspn(holder->program, "\n")] = '\0';
    std::fclose(comm);
}

// A process other than this one with a descriptor open on the file, as far as /proc shows
// them (another user's processes are hidden from one who is not root): a writer if there is
// one, else, unless writers_only, a reader. False when none is seen.
bool open_elsewhere(const struct stat& file, bool writers_only, RewriteHolder* holder) {
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return false;
    std::string self = std::to_string(getpid());
    bool found_writer = false, found_reader = false;
    while (const dirent* process = readdir(processes)) {
        if (process->d_name[0] < '1' || process->d_name[0] > '9' || self == process->d_name)
            continue;
        std::string name = process->d_name;
        std::string folder = "/proc/" + name + "/fd";
        DIR* fds = opendir(folder.c_str());
        if (fds == nullptr) continue;
        while (const dirent* fd = readdir(fds)) {
            struct stat info;
            if (fd->d_name[0] == '.' || stat((folder + "/" + fd->d_name).c_str(), &info) != 0 ||
                info.st_dev != file.st_dev || info.st_ino != file.st_ino)
                continue;
            bool writes = opened_for_writing(name, fd->d_name);
            if (writes || (!found_reader && !writers_only)) {
                holder->process = std::atoll(name.c_str());
                holder->writes = writes;
                program_of(name, holder);
            }
            found_writer = found_writer || writes;
            found_reader = true;
            if (writes) break;
        }
        closedir(fds);
        if (found_writer) break;
    }
    closedir(processes);
    return found_writer || (found_reader && !writers_only);
}

// The process that holds a lease on the file, as /proc/locks lists it for every user: Samba
// holds one for a client's oplock, as root, whose descriptors another user cannot see. Its
// program's name is in /proc/<pid>/comm, which every user may read.
bool lease_holder(const struct stat& file, RewriteHolder* holder) {
    long long pid = 0;
    char type[16];
    if (!listed_lease(static_cast<unsigned long long>(file.st_ino), false, &pid, type))
        return false;
    holder->process = pid;
    holder->writes = std::strcmp(type, "WRITE") == 0;
    program_of(std::to_string(pid), holder);
    return true;
}

} // namespace

HostLease host_take_lease(File& stream, const char* dos_path, LeaseName) {
    int fd = descriptor(stream);
#ifdef F_SETLEASE
    catch_lease_breaks();
    int access = fcntl(fd, F_GETFL);
    int type = access >= 0 && (access & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK;
    if (fcntl(fd, F_SETLEASE, type) == 0) {
        note_taken(fd);
        host_detail::trace("lease", dos_path);
        return HostLease::held;
    }
    if (errno == EAGAIN) return HostLease::busy;
#else
    (void)dos_path;
#endif
    struct stat info;
    RewriteHolder holder;
    if (fstat(fd, &info) != 0) return HostLease::busy;
    return open_elsewhere(info, true, &holder) ? HostLease::busy : HostLease::unguarded;
}

bool host_lease_broken(File& stream) {
#ifdef F_GETLEASE
    int held = fcntl(descriptor(stream), F_GETLEASE);
    return held != F_RDLCK && held != F_WRLCK;
#else
    (void)stream;
    return false;
#endif
}

bool host_lease_in_force(File& stream) {
#ifdef F_GETLEASE
    int fd = descriptor(stream);
    // A write lease that readers broke is only downgraded: no writer waits on it. The query
    // also makes the system give up a lease whose break time has passed.
    int held = fcntl(fd, F_GETLEASE);
    if (held == F_RDLCK || held == F_WRLCK) return true;
    return held == F_UNLCK && broken_lease_listed(fd);
#else
    (void)stream;
    return false;
#endif
}

bool host_find_holder(File& stream, RewriteHolder* holder) {
    struct stat info;
    *holder = RewriteHolder{};
    if (fstat(descriptor(stream), &info) != 0) return false;
    return open_elsewhere(info, false, holder) || lease_holder(info, holder);
}

bool host_find_holder_in(Folder& folder, const char* name, RewriteHolder* holder) {
    struct stat info;
    *holder = RewriteHolder{};
    if (fstatat(folder->fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return open_elsewhere(info, false, holder) || lease_holder(info, holder);
}

void host_drop_lease(File& stream) {
#ifdef F_SETLEASE
    int fd = descriptor(stream);
    note_dropped(fd);
    if (fd >= 0 && fcntl(fd, F_SETLEASE, F_UNLCK) == 0) host_detail::trace("unlease", nullptr);
#else
    (void)stream;
#endif
}

void host_sleep_ms(int milliseconds) {
    struct timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int host_hold_alone(File&, Folder&, const char*, const char*) {
    return 0;
}

bool host_holds_alone(File&) {
    return false;
}

void host_share_again(File&, bool) {}

} // namespace dulvan
