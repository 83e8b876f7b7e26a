// The host layer on POSIX hosts, where DOS drives are folders named by DOS_DRIVE_<LETTER> and
// names are matched ignoring ASCII case by reading the folder.
#include "host.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <pthread.h>
#include <pwd.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif
#include <sys/uio.h>
#include <unistd.h>

#if defined(__linux__) && (defined(__aarch64__) || defined(__arm__))
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include "bytes.h"
#include "host_internal.h"

namespace dulvan {

using host_detail::is_separator;

namespace {

void append_component(std::string& path, const char* component, std::size_t length) {
    if (!path.empty() && !is_separator(path.back())) path += '/';
    path.append(component, length);
}

bool same_ignoring_case(const char* a, const char* b, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    }
    return b[length] == '\0';
}

bool entry_exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// The entry of folder (relative to the folder at, or the working directory) that matches the
// component ignoring case, first in byte order; empty when none does.
std::string matching_entry(int at, const std::string& folder, const char* component,
                           std::size_t length) {
    std::string best;
    // A descriptor of its own: one duplicated would share its place in the folder.
    int fd = openat(at, folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return best;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return best;
    }
    while (const dirent* entry = readdir(dir)) {
        if (same_ignoring_case(component, entry->d_name, length) &&
            (best.empty() || std::strcmp(entry->d_name, best.c_str()) < 0))
            best = entry->d_name;
    }
    closedir(dir);
    return best;
}

// Where a DOS path starts on the host: its drive's folder, "/" for a leading separator, or
// nothing (the working directory) into start; the rest of the path, or null when its drive is
// not mapped.
const char* host_start(const char* dos_path, std::string* start) {
    if (dos_has_drive(dos_path)) {
        const char* folder = dos_drive_folder(dos_path);
        if (folder == nullptr) return nullptr;
        *start = folder;
        return dos_path + 2;
    }
    if (is_separator(dos_path[0])) *start = "/";
    return dos_path;
}

// Turns a DOS path into the host path of the entry it names, or of the entry to create when
// none matches. False when the path is empty or its drive is not mapped.
bool resolve(const char* dos_path, std::string* host_path) {
    std::string path;
    const char* rest = host_start(dos_path, &path);
    if (rest == nullptr) return false;
    while (*rest != '\0') {
        while (is_separator(*rest))
            ++rest;
        std::size_t length = std::strcspn(rest, "\\/");
        if (length == 0) break;
        std::size_t folder_length = path.size();
        append_component(path, rest, length);
        bool special =
            (length == 1 && rest[0] == '.') || (length == 2 && rest[0] == '.' && rest[1] == '.');
        if (!special && !entry_exists(path)) {
            std::string folder = path.substr(0, folder_length);
            std::string match = matching_entry(AT_FDCWD, folder, rest, length);
            if (!match.empty()) {
                path.resize(folder_length);
                append_component(path, match.c_str(), match.size());
            }
        }
        rest += length;
    }
    if (path.empty()) return false;
    *host_path = path;
    return true;
}

bool rename_refused(int error) {
    return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

bool link_refused(int error) {
    return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP;
}

// Both paths resolved, the source present and nothing answering to the target's name.
bool prepare_rename(const char* from, const char* to, std::string* host_from,
                    std::string* host_to) {
    if (!resolve(from, host_from) || !resolve(to, host_to)) return false;
    if (!entry_exists(*host_from)) return false;
    if (entry_exists(*host_to)) {
        errno = EEXIST;
        return false;
    }
    return true;
}

int link_then_unlink(const std::string& from, const std::string& to) {
    if (link(from.c_str(), to.c_str()) != 0) return -1;
    if (unlink(from.c_str()) != 0) {
        unlink(to.c_str());
        return -1;
    }
    return 0;
}

// An exclusive create claims the name, so the rename over it can only replace our own file.
int rename_over_placeholder(const std::string& from, const std::string& to) {
    int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    close(fd);
    if (rename(from.c_str(), to.c_str()) != 0) {
        unlink(to.c_str());
        return -1;
    }
    return 0;
}

int open_flags(const char* mode) {
    if (std::strcmp(mode, "rb") == 0) return O_RDONLY;
    if (std::strcmp(mode, "wb") == 0) return O_WRONLY | O_CREAT | O_TRUNC;
    if (std::strcmp(mode, "r+b") == 0) return O_RDWR;
    return -1;
}

// Opened without waiting, so that a FIFO cannot block the open itself; the descriptor is
// made blocking again once it is known to be a regular file. -1 otherwise.
int open_regular(const std::string& path, int flags, struct stat* info) {
    int fd = open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    int status = fcntl(fd, F_GETFL);
    if (fstat(fd, info) != 0 || !S_ISREG(info->st_mode) || status < 0 ||
        fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int descriptor(File& stream) {
    return stream ? fileno(stream.get()) : -1;
}

// Everything the interruption handler needs, set up before it can run: it may only make
// async-signal-safe calls, so nothing is formatted or resolved there.
const int interrupt_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t interrupt_signal_count = sizeof interrupt_signals / sizeof *interrupt_signals;
struct sigaction saved_actions[interrupt_signal_count];
bool interrupts_armed = false;
int interrupt_folder = -1; // the folder of the file to delete, or -1
char interrupt_delete[256];
char interrupt_message[1024];
std::size_t interrupt_message_length = 0;

sigset_t interrupt_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : interrupt_signals)
        sigaddset(&set, signal_number);
    return set;
}

void on_interrupt(int signal_number) {
    if (interrupt_folder >= 0) unlinkat(interrupt_folder, interrupt_delete, 0);
    for (std::size_t done = 0; done < interrupt_message_length;) {
        ssize_t wrote =
            write(STDERR_FILENO, interrupt_message + done, interrupt_message_length - done);
        if (wrote <= 0) break;
        done += static_cast<std::size_t>(wrote);
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal_number, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
    _exit(1); // a default action that does not end the process
}

} // namespace

namespace {

// A regular file at the DOS path, opened with flags, as a stream of mode.
File open_stream(const char* dos_path, int flags, const char* mode) {
    std::string path;
    if (flags < 0 || !resolve(dos_path, &path)) return File();
    struct stat info;
    int fd = open_regular(path, flags, &info);
    if (fd < 0) return File();
    std::FILE* stream = fdopen(fd, mode);
    if (stream == nullptr) close(fd);
    return File(stream);
}

} // namespace

File dos_open(const char* dos_path, const char* mode) {
    return open_stream(dos_path, open_flags(mode), mode);
}

bool host_exists(const char* dos_path) {
    std::string path;
    return resolve(dos_path, &path) && entry_exists(path);
}

HostEntry host_entry_kind(const char* dos_path) {
    std::string path;
    struct stat info;
    if (!resolve(dos_path, &path) || stat(path.c_str(), &info) != 0) return HostEntry::missing;
    return S_ISREG(info.st_mode) ? HostEntry::regular : HostEntry::other;
}

bool host_is_symlink(const char* dos_path) {
    std::string path;
    struct stat info;
    return resolve(dos_path, &path) && lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

int dos_host_path(const char* dos_path, char* dest, std::size_t size) {
    std::string path;
    if (!resolve(dos_path, &path) || path.size() >= size) return -1;
    std::memcpy(dest, path.c_str(), path.size() + 1);
    return 0;
}

int dos_rename(const char* from, const char* to) {
    std::string host_from, host_to;
    if (!prepare_rename(from, to, &host_from, &host_to)) return -1;
    int result = -1;
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, host_from.c_str(), AT_FDCWD, host_to.c_str(), RENAME_NOREPLACE) == 0)
        result = 0;
    else if (!rename_refused(errno))
        return -1;
#endif
    if (result != 0 && link_then_unlink(host_from, host_to) == 0) result = 0;
    if (result != 0 && link_refused(errno)) result = rename_over_placeholder(host_from, host_to);
    if (result == 0) host_detail::trace("rename", to);
    return result;
}

int host_rename_by_link(const char* from, const char* to) {
    std::string host_from, host_to;
    if (!prepare_rename(from, to, &host_from, &host_to)) return -1;
    return link_then_unlink(host_from, host_to);
}

int host_rename_by_placeholder(const char* from, const char* to) {
    std::string host_from, host_to;
    if (!prepare_rename(from, to, &host_from, &host_to)) return -1;
    return rename_over_placeholder(host_from, host_to);
}

int host_remove(const char* dos_path) {
    std::string path;
    return resolve(dos_path, &path) && unlink(path.c_str()) == 0 ? 0 : -1;
}

char dos_unmapped_drive(const char* dos_path) {
    if (!dos_has_drive(dos_path) || dos_drive_folder(dos_path) != nullptr) return 0;
    return ascii_upper(dos_path[0]);
}

namespace {

// Reads until size bytes are in or the file ends: at offset when one is given, else from
// where the stream stands.
long long read_to_end(File& stream, void* buffer, std::size_t size, const std::uint64_t* offset) {
    unsigned char* at = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = offset != nullptr ? pread(descriptor(stream), at + done, size - done,
                                                static_cast<off_t>(*offset + done))
                                        : read(descriptor(stream), at + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<long long>(done);
}

} // namespace

long long file_read(File& stream, void* buffer, std::size_t size) {
    return read_to_end(stream, buffer, size, nullptr);
}

long long file_read_at(File& stream, void* buffer, std::size_t size, std::uint64_t offset) {
    host_detail::trace("read-at", nullptr);
    return read_to_end(stream, buffer, size, &offset);
}

int file_seek(File& stream, std::uint64_t offset) {
    return lseek(descriptor(stream), static_cast<off_t>(offset), SEEK_SET) < 0 ? -1 : 0;
}

int file_write_pieces(File& stream, const FilePiece* pieces, std::size_t count) {
    int fd = descriptor(stream);
    iovec vector[64];
    std::size_t next = 0; // the first piece not yet in the vector
    std::size_t skip = 0; // bytes of that piece already written
    while (next < count) {
        if (pieces[next].size == skip) {
            ++next;
            skip = 0;
            continue;
        }
        std::size_t used = 0;
        for (std::size_t i = next; i < count && used < 64; ++i, ++used) {
            std::size_t offset = i == next ? skip : 0;
            vector[used].iov_base =
                const_cast<unsigned char*>(static_cast<const unsigned char*>(pieces[i].data)) +
                offset;
            vector[used].iov_len = pieces[i].size - offset;
        }
        ssize_t wrote = writev(fd, vector, static_cast<int>(used));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return -1;
        std::size_t left = static_cast<std::size_t>(wrote);
        while (next < count && left >= pieces[next].size - skip) {
            left -= pieces[next].size - skip;
            skip = 0;
            ++next;
        }
        skip += left;
    }
    return 0;
}

StreamWrite write_stream(std::FILE* stream, const void* data, std::size_t size) {
    if (std::fflush(stream) != 0)
        return errno == EPIPE ? StreamWrite::reader_gone : StreamWrite::failed;
    const unsigned char* at = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ssize_t wrote = write(fileno(stream), at, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && errno == EPIPE) return StreamWrite::reader_gone;
        if (wrote <= 0) return StreamWrite::failed;
        at += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return StreamWrite::done;
}

int file_reserve(File& stream, std::uint64_t size) {
#ifdef __linux__
    // fallocate, not posix_fallocate: where the filesystem cannot reserve, nothing is
    // written in its stead. A tmpfs has no blocks to lay out: there a reservation allocates
    // and zeroes every page that the writes then fill again, and costs a seventh of the run.
    constexpr long tmpfs_magic = 0x01021994;
    struct statfs filesystem;
    if (size == 0) return 0;
    if (fstatfs(descriptor(stream), &filesystem) == 0 &&
        static_cast<long>(filesystem.f_type) == tmpfs_magic)
        return -1;
    return fallocate(descriptor(stream), 0, 0, static_cast<off_t>(size)) == 0 ? 0 : -1;
#else
    (void)stream;
    (void)size;
    return -1;
#endif
}

struct Thread {
    pthread_t id;
    void (*work)(void*);
    void* context;
};

namespace {

void* run_thread(void* thread) {
    Thread* given = static_cast<Thread*>(thread);
    given->work(given->context);
    return nullptr;
}

} // namespace

Thread* start_thread(void (*work)(void*), void* context) {
    Thread* thread = new (std::nothrow) Thread{pthread_t(), work, context};
    if (thread == nullptr) return nullptr;
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved); // the new thread starts with this mask
    bool started = pthread_create(&thread->id, nullptr, run_thread, thread) == 0;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (started) return thread;
    delete thread;
    return nullptr;
}

void join_thread(Thread* thread) {
    pthread_join(thread->id, nullptr);
    delete thread;
}

void host_advise_huge_pages(void* address, std::size_t size) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
    std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(address);
    std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
    std::uintptr_t last = (begin + size) & ~(huge_page - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)address;
    (void)size;
#endif
}

void file_start_writeback(File& stream, std::uint64_t from, std::uint64_t size) {
#ifdef __linux__
    sync_file_range(descriptor(stream), static_cast<off_t>(from), static_cast<off_t>(size),
                    SYNC_FILE_RANGE_WRITE);
#else
    (void)stream;
    (void)from;
    (void)size;
#endif
}

int file_set_size(File& stream, std::uint64_t size) {
    return ftruncate(descriptor(stream), static_cast<off_t>(size)) == 0 ? 0 : -1;
}

int file_size(File& stream, std::uint64_t* size) {
    struct stat info;
    if (fstat(descriptor(stream), &info) != 0 || info.st_size < 0) return -1;
    *size = static_cast<std::uint64_t>(info.st_size);
    return 0;
}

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

// A folder held open: its descriptor, and the DOS path it was opened by, for the traces.
struct FolderHandle {
    int fd;
    char dos_path[512];
};

void FolderCloser::operator()(FolderHandle* folder) const {
    if (folder->fd >= 0) close(folder->fd);
    delete folder;
}

namespace {

// The entry of the folder that answers to name: the exact spelling first, else the first
// match ignoring case in byte order, else name as spelled (for one to be created).
std::string folder_entry(Folder& folder, const char* name) {
    struct stat info;
    if (fstatat(folder->fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0) return name;
    std::string match = matching_entry(folder->fd, ".", name, std::strlen(name));
    return match.empty() ? std::string(name) : match;
}

bool entry_in(Folder& folder, const std::string& entry, struct stat* info) {
    return fstatat(folder->fd, entry.c_str(), info, AT_SYMLINK_NOFOLLOW) == 0;
}

// The folder's DOS path and name, as the traces show them.
void trace_in(const char* event, Folder& folder, const char* name) {
    char traced[1024];
    std::size_t length = std::strlen(folder->dos_path);
    const char* between = length == 0 || is_separator(folder->dos_path[length - 1]) ||
                                  (length == 2 && dos_has_drive(folder->dos_path))
                              ? ""
                              : "\\";
    int wrote = std::snprintf(traced, sizeof traced, "%s%s%s", folder->dos_path, between, name);
    if (wrote > 0 && static_cast<std::size_t>(wrote) < sizeof traced)
        host_detail::trace(event, traced);
}

// The identity this process took in a walk as root, for good.
bool identity_taken = false;
uid_t taken_user = 0;

// Takes the identity of user: the supplementary groups of the user database, its group, then
// the user itself, each checked, so that no right of root is left behind.
bool take_identity(uid_t user) {
    long room = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(room > 0 ? static_cast<std::size_t>(room) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    gid_t group = found->pw_gid;
    if (initgroups(found->pw_name, group) != 0 || setresgid(group, group, group) != 0 ||
        setresuid(user, user, user) != 0)
        return false;
    uid_t real, effective, saved;
    if (getresuid(&real, &effective, &saved) != 0 || real != user || effective != user ||
        saved != user)
        return false;
    identity_taken = true;
    taken_user = user;
    return true;
}

void add_owner(HostOwners* owners, uid_t user) {
    for (int i = 0; i < owners->count; ++i)
        if (owners->users[i] == user) return;
    if (owners->count < 2) owners->users[owners->count++] = static_cast<std::uint32_t>(user);
}

// What an entry of the way owned by user means for the walk: root, or the user whose
// identity the process has, walk on; as root, another user's entry makes the process that
// user before anything of theirs is opened.
HostWay owned_by(uid_t user, HostOwners* owners) {
    if (user == 0) return HostWay::opened;
    if (identity_taken && user != taken_user) {
        owners->count = 0;
        add_owner(owners, taken_user);
        add_owner(owners, user);
        return HostWay::two_owners;
    }
    add_owner(owners, user);
    if (identity_taken || geteuid() != 0) return HostWay::opened;
    return take_identity(user) ? HostWay::opened : HostWay::no_identity;
}

void split_into(std::deque<std::string>* parts, const std::string& path, bool dos_separators,
                bool in_front) {
    std::vector<std::string> found;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = at;
        while (end < path.size() && path[end] != '/' && !(dos_separators && path[end] == '\\'))
            ++end;
        if (end > at) found.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    if (in_front)
        parts->insert(parts->begin(), found.begin(), found.end());
    else
        parts->insert(parts->end(), found.begin(), found.end());
}

// The components of the host path the DOS folder names, from the root; false when its drive
// is not mapped or the working directory cannot be had.
bool way_of(const char* dos_folder, std::deque<std::string>* parts) {
    std::string start;
    const char* rest = host_start(dos_folder, &start);
    if (rest == nullptr) return false;
    if (start.empty() || start[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr) return false;
        split_into(parts, cwd, false, false);
    }
    split_into(parts, start, false, false);
    split_into(parts, rest, true, false);
    return true;
}

void close_all(std::vector<int>* fds, std::size_t keep) {
    while (fds->size() > keep) {
        close(fds->back());
        fds->pop_back();
    }
}

// The root folder. On Linux /proc/self/root is the process's root as the kernel has it, also
// under a user-mode emulator that shows a system root of its own as "/".
int open_root() {
#ifdef __linux__
    int root = open("/proc/self/root", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root >= 0) return root;
#endif
    return open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

HostWay walk_failed(std::vector<int>* fds, HostWay result) {
    close_all(fds, 0);
    return result;
}

} // namespace

HostWay host_open_folder(const char* dos_folder, Folder* folder, HostOwners* owners) {
    owners->count = 0;
    folder->reset();
    std::deque<std::string> parts;
    if (!way_of(dos_folder, &parts)) return HostWay::missing;
    std::vector<int> fds; // the folders of the way so far, the root first
    int root = open_root();
    if (root < 0) return HostWay::failed;
    fds.push_back(root);
    struct stat info;
    if (fstat(root, &info) != 0) return walk_failed(&fds, HostWay::failed);
    HostWay owned = owned_by(info.st_uid, owners);
    if (owned != HostWay::opened) return walk_failed(&fds, owned);
    int links = 0, retries = 0;
    while (!parts.empty()) {
        std::string part = parts.front();
        parts.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            close_all(&fds, fds.size() > 1 ? fds.size() - 1 : 1);
            continue;
        }
        int at = fds.back();
        std::string entry = part;
        if (fstatat(at, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return walk_failed(&fds, HostWay::failed);
            entry = matching_entry(at, ".", part.c_str(), part.size());
            if (entry.empty() || fstatat(at, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                return walk_failed(&fds, HostWay::missing);
        }
        // Its owner can put anything in its place: theirs is the identity to open it with.
        owned = owned_by(info.st_uid, owners);
        if (owned != HostWay::opened) return walk_failed(&fds, owned);
        if (S_ISLNK(info.st_mode)) {
            char target[4096];
            ssize_t length = readlinkat(at, entry.c_str(), target, sizeof target - 1);
            if (length <= 0 || ++links > 40) return walk_failed(&fds, HostWay::failed);
            target[length] = '\0';
            if (target[0] == '/') close_all(&fds, 1);
            split_into(&parts, target, false, true);
            continue;
        }
        if (!S_ISDIR(info.st_mode)) return walk_failed(&fds, HostWay::not_folder);
        int next = openat(at, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat opened;
        bool same = next >= 0 && fstat(next, &opened) == 0 && opened.st_dev == info.st_dev &&
                    opened.st_ino == info.st_ino;
        if (!same) {
            // Swapped between the look and the open: looked at again, a few times.
            if (next >= 0) close(next);
            if (++retries > 16) return walk_failed(&fds, HostWay::failed);
            parts.push_front(part);
            continue;
        }
        fds.push_back(next);
    }
    FolderHandle* handle = new (std::nothrow) FolderHandle();
    if (handle == nullptr) return walk_failed(&fds, HostWay::failed);
    handle->fd = fds.back();
    fds.pop_back();
    close_all(&fds, 0);
    std::snprintf(handle->dos_path, sizeof handle->dos_path, "%s", dos_folder);
    folder->reset(handle);
    return HostWay::opened;
}

const char* host_folder_path(const Folder& folder) {
    return folder->dos_path;
}

bool host_identity_taken(std::uint32_t* user) {
    if (identity_taken) *user = static_cast<std::uint32_t>(taken_user);
    return identity_taken;
}

void host_user_name(std::uint32_t user, char* dest, std::size_t size) {
    char buffer[16384];
    struct passwd entry;
    struct passwd* found = nullptr;
    if (getpwuid_r(static_cast<uid_t>(user), &entry, buffer, sizeof buffer, &found) == 0 &&
        found != nullptr)
        std::snprintf(dest, size, "%s", found->pw_name);
    else
        std::snprintf(dest, size, "%lu", static_cast<unsigned long>(user));
}

File host_open_in(Folder& folder, const char* name, HostOpen* why) {
    std::string entry = folder_entry(folder, name);
    int fd = openat(folder->fd, entry.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat info;
    if (fd < 0) {
        int error = errno;
        if (error == ENOENT)
            *why = HostOpen::missing;
        else if (error == EWOULDBLOCK || error == EAGAIN)
            *why = HostOpen::leased;
        else if (entry_in(folder, entry, &info) && S_ISLNK(info.st_mode))
            *why = HostOpen::link;
        else
            *why = HostOpen::denied;
        return File();
    }
    int status = fcntl(fd, F_GETFL);
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || status < 0 ||
        fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        close(fd);
        *why = HostOpen::not_regular;
        return File();
    }
    std::FILE* stream = fdopen(fd, "rb");
    if (stream == nullptr) {
        close(fd);
        *why = HostOpen::denied;
        return File();
    }
    *why = HostOpen::opened;
    return File(stream);
}

HostEntry host_entry_in(Folder& folder, const char* name) {
    struct stat info;
    if (!entry_in(folder, folder_entry(folder, name), &info)) return HostEntry::missing;
    if (S_ISREG(info.st_mode)) return HostEntry::regular;
    if (S_ISLNK(info.st_mode)) return HostEntry::link;
    if (S_ISDIR(info.st_mode)) return HostEntry::folder;
    if (S_ISFIFO(info.st_mode)) return HostEntry::fifo;
    return HostEntry::other;
}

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
            return WorkClaim::failed;
        }
        int locked = lock_or_busy(fd);
        struct stat held;
        // A run that opened the new file before it was locked has taken it for a dead one's.
        if (locked != 0 || fstat(fd, &held) != 0 || !names_this_file(folder, entry, held)) {
            close(fd);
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

File host_create_new(Folder& folder, const char* name) {
    std::string entry = folder_entry(folder, name);
    struct stat info;
    if (entry_in(folder, entry, &info)) return File();
    int fd =
        openat(folder->fd, entry.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return File();
    std::FILE* stream = fdopen(fd, "r+b");
    if (stream == nullptr) {
        close(fd);
        unlinkat(folder->fd, entry.c_str(), 0);
    }
    return File(stream);
}

int host_disk_spelling(Folder& folder, const char* name, char* dest, std::size_t size) {
    std::string entry = folder_entry(folder, name);
    struct stat info;
    if (!entry_in(folder, entry, &info) || entry.size() >= size) return -1;
    std::memcpy(dest, entry.c_str(), entry.size() + 1);
    return 0;
}

bool host_same_file(Folder& folder, const char* a, const char* b) {
    struct stat info_a, info_b;
    return entry_in(folder, folder_entry(folder, a), &info_a) &&
           entry_in(folder, folder_entry(folder, b), &info_b) && info_a.st_dev == info_b.st_dev &&
           info_a.st_ino == info_b.st_ino;
}

HostLink host_link(Folder& folder, const char* existing, const char* new_name) {
    std::string from = folder_entry(folder, existing), to = folder_entry(folder, new_name);
    struct stat info;
    if (entry_in(folder, to, &info)) return HostLink::exists;
    if (linkat(folder->fd, from.c_str(), folder->fd, to.c_str(), 0) != 0) {
        if (errno == EEXIST) return HostLink::exists;
        return link_refused(errno) ? HostLink::unsupported : HostLink::failed;
    }
    trace_in("link", folder, new_name);
    return HostLink::made;
}

HostReplace host_replace(Folder& folder, const char* from, const char* to, File*, const char*) {
    std::string source = folder_entry(folder, from), target = folder_entry(folder, to);
    if (renameat(folder->fd, source.c_str(), folder->fd, target.c_str()) != 0)
        return HostReplace::failed;
    trace_in("replace", folder, to);
    return HostReplace::done;
}

int host_remove_in(Folder& folder, const char* name) {
    return unlinkat(folder->fd, folder_entry(folder, name).c_str(), 0) == 0 ? 0 : -1;
}

int host_append_only(File& stream) {
    int fd = descriptor(stream);
    int status = fcntl(fd, F_GETFL);
    return status >= 0 && fcntl(fd, F_SETFL, status | O_APPEND) == 0 ? 0 : -1;
}

bool host_has_more(File& stream) {
    int fd = descriptor(stream);
    off_t at = lseek(fd, 0, SEEK_CUR);
    unsigned char byte;
    return at >= 0 && pread(fd, &byte, 1, at) > 0;
}

int host_sync_folder(Folder& folder, const char* name) {
    if (fsync(folder->fd) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EBADF) return -1;
    trace_in("sync-folder", folder, name);
    return 0;
}

long long host_copy_range(File& source, std::uint64_t from, File& dest) {
    static unsigned char buffer[64 * 1024];
    int in = descriptor(source), out = descriptor(dest);
    if (in < 0 || out < 0 || std::fflush(dest.get()) != 0) return -1;
    long long copied = 0;
    for (;;) {
        ssize_t got = pread(in, buffer, sizeof buffer, static_cast<off_t>(from));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) return copied;
        FilePiece piece{buffer, static_cast<std::size_t>(got)};
        if (file_write_pieces(dest, &piece, 1) < 0) return -1;
        from += static_cast<std::uint64_t>(got);
        copied += got;
    }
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

// Whether /proc/locks still lists a lease of this process on the file: one being broken is
// listed until the system gives it up, and the openers that broke it wait until then.
bool lease_still_listed(int fd) {
    struct stat file;
    std::FILE* locks = std::fopen("/proc/locks", "r");
    if (locks == nullptr || fstat(fd, &file) != 0) {
        if (locks != nullptr) std::fclose(locks);
        return false;
    }
    char line[256];
    char kind[16];
    long long pid = 0;
    unsigned long long inode = 0;
    bool listed = false;
    while (!listed && std::fgets(line, sizeof line, locks) != nullptr) {
        // "1: LEASE  BREAKING  UNLCK 4321 fe:00:10952770 0 EOF"; the device is left out, as
        // some filesystems number it otherwise in stat.
        if (std::sscanf(line, "%*[^:]: %15s %*s %*s %lld %*x:%*x:%llu", kind, &pid, &inode) == 3)
            listed = std::strcmp(kind, "LEASE") == 0 && pid == getpid() &&
                     inode == static_cast<unsigned long long>(file.st_ino);
    }
    std::fclose(locks);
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

void program_of(const std::string& process, HostHolder* holder) {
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
bool open_elsewhere(const struct stat& file, bool writers_only, HostHolder* holder) {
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

} // namespace

HostLease host_take_lease(File& stream, const char* dos_path) {
    int fd = descriptor(stream);
#ifdef F_SETLEASE
    catch_lease_breaks();
    int access = fcntl(fd, F_GETFL);
    int type = access >= 0 && (access & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK;
    if (fcntl(fd, F_SETLEASE, type) == 0) {
        host_detail::trace("lease", dos_path);
        return HostLease::held;
    }
    if (errno == EAGAIN) return HostLease::busy;
#else
    (void)dos_path;
#endif
    struct stat info;
    HostHolder holder;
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
    return held == F_UNLCK && lease_still_listed(fd);
#else
    (void)stream;
    return false;
#endif
}

bool host_find_holder(File& stream, HostHolder* holder) {
    struct stat info;
    *holder = HostHolder{};
    return fstat(descriptor(stream), &info) == 0 && open_elsewhere(info, false, holder);
}

void host_drop_lease(File& stream) {
#ifdef F_SETLEASE
    int fd = descriptor(stream);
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

int host_copy_permissions(File& copy, File& original) {
    struct stat want, have;
    if (fstat(descriptor(original), &want) != 0 || fstat(descriptor(copy), &have) != 0) return -1;
    // Owner first: a change of owner may clear the set-id bits that the mode then restores.
    if (geteuid() == 0 && (have.st_uid != want.st_uid || have.st_gid != want.st_gid) &&
        fchown(descriptor(copy), want.st_uid, want.st_gid) != 0)
        return -1;
    // The set-id and sticky bits are never carried over: a log that has them is someone's
    // mistake or someone's trap, and a new file made by root must not grow them.
    mode_t bits = want.st_mode & 0777;
    if ((have.st_mode & 07777) != bits && fchmod(descriptor(copy), bits) != 0) return -1;
    return 0;
}

int host_sync(File& stream) {
    if (!stream || std::fflush(stream.get()) != 0) return -1;
    if (fsync(descriptor(stream)) != 0 && errno != EINVAL && errno != ENOTSUP) return -1;
    host_detail::trace("sync", nullptr);
    return 0;
}

namespace {

// Arms the handlers of the interruptions; what they delete and write is set by the caller,
// with the signals held off.
void arm_handlers(const sigset_t& set) {
    for (std::size_t i = 0; i < interrupt_signal_count; ++i) {
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        action.sa_mask = set; // one interruption at a time
        sigaction(interrupt_signals[i], &action, interrupts_armed ? nullptr : &saved_actions[i]);
    }
    interrupts_armed = true;
}

} // namespace

int host_arm_interrupts(const char* message) {
    std::size_t length = std::strlen(message);
    if (length >= sizeof interrupt_message) return -1;
    sigset_t set = interrupt_set();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &set, &before);
    std::memcpy(interrupt_message, message, length + 1);
    interrupt_message_length = length;
    arm_handlers(set);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return 0;
}

int host_arm_deletion(Folder* folder, const char* name) {
    std::string entry;
    if (folder != nullptr) {
        entry = folder_entry(*folder, name);
        if (entry.size() >= sizeof interrupt_delete) return -1;
    }
    sigset_t set = interrupt_set();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &set, &before);
    interrupt_folder = folder != nullptr ? (*folder)->fd : -1;
    std::memcpy(interrupt_delete, entry.c_str(), entry.size() + 1);
    arm_handlers(set);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return 0;
}

void host_deliver_interruption() {
    raise(SIGINT);
    _exit(1); // SIGINT held off or ignored
}

void host_disarm_interrupts() {
    if (!interrupts_armed) return;
    sigset_t set = interrupt_set();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &set, &before);
    for (std::size_t i = 0; i < interrupt_signal_count; ++i)
        sigaction(interrupt_signals[i], &saved_actions[i], nullptr);
    interrupt_folder = -1;
    interrupt_delete[0] = '\0';
    interrupt_message_length = 0;
    interrupts_armed = false;
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

void host_hold_interrupts() {
    sigset_t set = interrupt_set();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void host_release_interrupts() {
    sigset_t set = interrupt_set();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void ignore_write_signals() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

bool host_is_terminal(std::FILE* stream) {
    return isatty(fileno(stream)) == 1;
}

namespace {

bool names_utf8(const char* codeset) {
    return strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0;
}

// A locale that is named but not installed (en_US.UTF-8 on a minimal system) still says what
// the terminal shows: the name that would take effect ends in its character set.
bool locale_name_says_utf8() {
    const char* name = nullptr;
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        name = std::getenv(variable);
        if (name != nullptr && name[0] != '\0') break;
        name = nullptr;
    }
    const char* dot = name != nullptr ? std::strchr(name, '.') : nullptr;
    if (dot == nullptr) return false;
    char codeset[16];
    std::size_t length = std::strcspn(dot + 1, "@");
    if (length >= sizeof codeset) return false;
    std::memcpy(codeset, dot + 1, length);
    codeset[length] = '\0';
    return names_utf8(codeset);
}

// The character set that the user's locale names, read once without touching the process's
// own locale, which a program linking the library may have set.
bool locale_is_utf8() {
    static int utf8 = -1;
    if (utf8 < 0) {
        locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
        if (user != static_cast<locale_t>(0)) {
            utf8 = names_utf8(nl_langinfo_l(CODESET, user)) ? 1 : 0;
            freelocale(user);
        } else {
            utf8 = locale_name_says_utf8() ? 1 : 0;
        }
    }
    return utf8 == 1;
}

struct Cp437Table {
    bool ready = false;
    bool usable = false;
    char utf8[128][4];
    unsigned char length[128];
};

// Filled once from iconv, a byte at a time, so that a converter that lacks one character
// fails only that one.
const Cp437Table& cp437_table() {
    static Cp437Table table;
    if (table.ready) return table;
    table.ready = true;
    iconv_t converter = iconv_open("UTF-8", "CP437");
    if (converter == reinterpret_cast<iconv_t>(-1)) return table;
    for (int i = 0; i < 128; ++i) {
        char in = static_cast<char>(0x80 + i);
        char* in_at = &in;
        std::size_t in_left = 1;
        char* out_at = table.utf8[i];
        std::size_t out_left = sizeof table.utf8[i];
        iconv(converter, nullptr, nullptr, nullptr, nullptr);
        std::size_t done = iconv(converter, &in_at, &in_left, &out_at, &out_left);
        table.length[i] = done == static_cast<std::size_t>(-1) || in_left != 0
                              ? 0
                              : static_cast<unsigned char>(sizeof table.utf8[i] - out_left);
    }
    iconv_close(converter);
    table.usable = true;
    return table;
}

} // namespace

Terminal terminal_kind(std::FILE* stream) {
    if (!host_is_terminal(stream)) return Terminal::none;
    return locale_is_utf8() ? Terminal::utf8 : Terminal::other;
}

std::size_t cp437_to_utf8(unsigned char byte, char* out) {
    const Cp437Table& table = cp437_table();
    if (byte < 0x80 || !table.usable) return 0;
    std::size_t length = table.length[byte - 0x80];
    std::memcpy(out, table.utf8[byte - 0x80], length);
    return length;
}

void console_init() {}

bool host_cpu_has_arm_crc32() {
#if defined(__linux__) && defined(__aarch64__)
    return (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0;
#elif defined(__linux__) && defined(__arm__)
    return (getauxval(AT_HWCAP2) & HWCAP2_CRC32) != 0;
#else
    return false;
#endif
}

} // namespace dulvan
