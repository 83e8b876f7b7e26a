// The walk to a folder by openat, following no link blindly and, as root, in the identity of
// the way's owner; and every step of a rewrite by name in the folder held open.
#include "host/folder.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <dulvan/dos_file.h>
#include <dulvan/file.h>
#include <dulvan/folder.h>

#include "host/posix.h"
#include "host/trace.h"

namespace dulvan {

using namespace host_detail;

void FolderCloser::operator()(FolderHandle* folder) const {
    if (folder->fd >= 0) close(folder->fd);
    delete folder;
}

namespace host_detail {

// The entry of the folder that answers to name: the exact spelling first, else the first
// match ignoring case in byte order, else name as spelled (for one to be created); in a
// folder of exact names, the name as spelled alone.
std::string folder_entry(Folder& folder, const char* name) {
    struct stat info;
    if (folder->exact_names || fstatat(folder->fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0)
        return name;
    std::string match = matching_entry(folder->fd, ".", name, std::strlen(name));
    return match.empty() ? std::string(name) : match;
}

bool entry_in(Folder& folder, const std::string& entry, struct stat* info) {
    return fstatat(folder->fd, entry.c_str(), info, AT_SYMLINK_NOFOLLOW) == 0;
}

// The folder's DOS path and name, as the traces show them.
void trace_in(const char* event, Folder& folder, const char* name) {
    char traced[1024];
    const char* between = dos_joins_with_separator(folder->dos_path) ? "\\" : "";
    int wrote = std::snprintf(traced, sizeof traced, "%s%s%s", folder->dos_path, between, name);
    if (wrote > 0 && static_cast<std::size_t>(wrote) < sizeof traced)
        host_detail::trace(event, traced);
}

} // namespace host_detail

namespace {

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

void add_owner(WayOwners* owners, uid_t user) {
    for (int i = 0; i < owners->count; ++i)
        if (owners->users[i] == user) return;
    if (owners->count < 2) owners->users[owners->count++] = static_cast<std::uint32_t>(user);
}

// What an entry of the way owned by user means for the walk: root, or the user whose
// identity the process has, walk on; as root, another user's entry makes the process that
// user before anything of theirs is opened.
FolderOpen owned_by(uid_t user, WayOwners* owners) {
    if (user == 0) return FolderOpen::opened;
    if (identity_taken && user != taken_user) {
        owners->count = 0;
        add_owner(owners, taken_user);
        add_owner(owners, user);
        return FolderOpen::two_owners;
    }
    add_owner(owners, user);
    if (identity_taken || geteuid() != 0) return FolderOpen::opened;
    return take_identity(user) ? FolderOpen::opened : FolderOpen::no_identity;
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

FolderOpen walk_failed(std::vector<int>* fds, FolderOpen result) {
    close_all(fds, 0);
    return result;
}

// A walk under way: what is left of the way, the folders of it so far (the root first), the
// owners met, the links followed and the looks taken again.
struct Walk {
    std::deque<std::string> parts;
    std::vector<int> fds;
    WayOwners* owners;
    int links;
    int retries;
    std::vector<std::string> names; // of the folders in fds, the root's empty
    char* open_to_others;           // null: no folder is refused for its mode
    std::size_t room;
};

// Back to the walk's first keep folders.
void back_to(Walk& walk, std::size_t keep) {
    close_all(&walk.fds, keep);
    if (walk.names.size() > keep) walk.names.resize(keep);
}

// Whether the folder's access ACL lets a user other than root and its owner, or a group other
// than root's, write in it: an entry for them with the write bit that the ACL's mask leaves.
// The mode shows only the mask in its group bits, and the group is often root's. The entries
// are read from the attribute's little-endian form: a version, then tag, bits and id each.
bool acl_lets_others_write(int fd, const struct stat& info) {
    unsigned char acl[4 + 8 * 64];
    ssize_t size = fgetxattr(fd, "system.posix_acl_access", acl, sizeof acl);
    if (size < 0) return errno == ERANGE; // an ACL too large to read is no folder to trust
    constexpr unsigned user = 0x02, group = 0x08, mask = 0x10, write = 0x2;
    auto u16 = [&](std::size_t at) { return static_cast<unsigned>(acl[at] | acl[at + 1] << 8); };
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(acl[at]) | static_cast<std::uint32_t>(acl[at + 1]) << 8 |
               static_cast<std::uint32_t>(acl[at + 2]) << 16 |
               static_cast<std::uint32_t>(acl[at + 3]) << 24;
    };
    unsigned masked = write;
    for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(size); at += 8)
        if (u16(at) == mask) masked = u16(at + 2) & write;
    for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(size); at += 8) {
        unsigned tag = u16(at), bits = u16(at + 2) & masked;
        std::uint32_t id = u32(at + 4);
        if (bits != 0 &&
            ((tag == user && id != 0 && id != info.st_uid) || (tag == group && id != 0)))
            return true;
    }
    return false;
}

// Run as root, a folder that a group other than root's, everyone, or a user or group its ACL
// names may write, without the sticky bit that keeps them off others' entries, is one whose
// entries they could swap under root: refused, as a log rotator refuses it, with its host
// path said. The folder is judged as it was opened, fd.
FolderOpen check_mode(Walk& walk, int fd, const struct stat& info, const std::string& entry) {
    if (walk.open_to_others == nullptr || geteuid() != 0 || !S_ISDIR(info.st_mode) ||
        (info.st_mode & S_ISVTX) != 0)
        return FolderOpen::opened;
    bool others = (info.st_mode & S_IWOTH) != 0 ||
                  ((info.st_mode & S_IWGRP) != 0 && info.st_gid != 0) ||
                  acl_lets_others_write(fd, info);
    if (!others) return FolderOpen::opened;
    std::string path;
    for (std::size_t i = 1; i < walk.names.size(); ++i)
        path += "/" + walk.names[i];
    path += "/" + entry;
    if (entry.empty() && path.size() > 1) path.pop_back();
    std::snprintf(walk.open_to_others, walk.room, "%s", path.c_str());
    return FolderOpen::open_to_others;
}

// The entry of the walk's last folder that answers to part, and its status; opened when one
// does.
FolderOpen look_up(Walk& walk, const std::string& part, std::string* entry, struct stat* info) {
    int at = walk.fds.back();
    *entry = part;
    if (fstatat(at, entry->c_str(), info, AT_SYMLINK_NOFOLLOW) == 0) return FolderOpen::opened;
    if (errno != ENOENT) return FolderOpen::failed;
    *entry = matching_entry(at, ".", part.c_str(), part.size());
    if (entry->empty() || fstatat(at, entry->c_str(), info, AT_SYMLINK_NOFOLLOW) != 0)
        return FolderOpen::missing;
    return FolderOpen::opened;
}

// The link's target walked in its place.
FolderOpen follow_link(Walk& walk, const std::string& entry) {
    char target[4096];
    ssize_t length = readlinkat(walk.fds.back(), entry.c_str(), target, sizeof target - 1);
    if (length <= 0 || ++walk.links > 40) return FolderOpen::failed;
    target[length] = '\0';
    if (target[0] == '/') back_to(walk, 1);
    split_into(&walk.parts, target, false, true);
    return FolderOpen::opened;
}

// Opens the folder looked at; one swapped between the look and the open is looked at again,
// a few times.
FolderOpen enter_folder(Walk& walk, const std::string& part, const std::string& entry,
                        const struct stat& info) {
    int next =
        openat(walk.fds.back(), entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened;
    if (next >= 0 && fstat(next, &opened) == 0 && opened.st_dev == info.st_dev &&
        opened.st_ino == info.st_ino) {
        FolderOpen mode = check_mode(walk, next, opened, entry);
        if (mode != FolderOpen::opened) {
            close(next);
            return mode;
        }
        walk.fds.push_back(next);
        walk.names.push_back(entry);
        return FolderOpen::opened;
    }
    if (next >= 0) close(next);
    if (++walk.retries > 16) return FolderOpen::failed;
    walk.parts.push_front(part);
    return FolderOpen::opened;
}

// One step of the walk: "." or "..", a link to follow or a folder to open.
FolderOpen take_step(Walk& walk) {
    std::string part = walk.parts.front();
    walk.parts.pop_front();
    if (part == ".") return FolderOpen::opened;
    if (part == "..") {
        back_to(walk, walk.fds.size() > 1 ? walk.fds.size() - 1 : 1);
        return FolderOpen::opened;
    }
    std::string entry;
    struct stat info;
    FolderOpen found = look_up(walk, part, &entry, &info);
    if (found != FolderOpen::opened) return found;
    // Its owner can put anything in its place: theirs is the identity to open it with.
    FolderOpen owned = owned_by(info.st_uid, walk.owners);
    if (owned != FolderOpen::opened) return owned;
    if (S_ISLNK(info.st_mode)) return follow_link(walk, entry);
    if (!S_ISDIR(info.st_mode)) return FolderOpen::not_folder;
    return enter_folder(walk, part, entry, info);
}

// Starts the walk at the root, as its owner.
FolderOpen start_walk(Walk& walk) {
    int root = open_root();
    if (root < 0) return FolderOpen::failed;
    walk.fds.push_back(root);
    walk.names.push_back("");
    struct stat info;
    if (fstat(root, &info) != 0) return FolderOpen::failed;
    FolderOpen owned = owned_by(info.st_uid, walk.owners);
    return owned == FolderOpen::opened ? check_mode(walk, root, info, "") : owned;
}

} // namespace

FolderOpen host_open_folder(const char* dos_folder, Folder* folder, WayOwners* owners,
                            char* open_to_others, std::size_t size) {
    owners->count = 0;
    folder->reset();
    Walk walk{{}, {}, owners, 0, 0, {}, open_to_others, size};
    if (!way_of(dos_folder, &walk.parts)) return FolderOpen::missing;
    FolderOpen way = start_walk(walk);
    while (way == FolderOpen::opened && !walk.parts.empty())
        way = take_step(walk);
    FolderHandle* handle = way == FolderOpen::opened ? new (std::nothrow) FolderHandle() : nullptr;
    if (handle == nullptr)
        return walk_failed(&walk.fds, way == FolderOpen::opened ? FolderOpen::failed : way);
    handle->fd = walk.fds.back();
    walk.fds.pop_back();
    close_all(&walk.fds, 0);
    std::snprintf(handle->dos_path, sizeof handle->dos_path, "%s", dos_folder);
    folder->reset(handle);
    return FolderOpen::opened;
}

const char* folder_dos_path(const Folder& folder) {
    return folder->dos_path;
}

bool rewrite_identity_taken(std::uint32_t* user) {
    if (identity_taken) *user = static_cast<std::uint32_t>(taken_user);
    return identity_taken;
}

void rewrite_user_name(std::uint32_t user, char* dest, std::size_t size) {
    char buffer[16384];
    struct passwd entry;
    struct passwd* found = nullptr;
    if (getpwuid_r(static_cast<uid_t>(user), &entry, buffer, sizeof buffer, &found) == 0 &&
        found != nullptr)
        std::snprintf(dest, size, "%s", found->pw_name);
    else
        std::snprintf(dest, size, "%lu", static_cast<unsigned long>(user));
}

namespace {

// Opens the regular file entry of the folder with flags, never following a link and never
// waiting; null, with why set, when it cannot be opened.
File open_entry(Folder& folder, const std::string& entry, int flags, const char* mode,
                HostOpen* why) {
    int fd =
        openat(folder->fd, entry.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
    std::FILE* stream = fdopen(fd, mode);
    if (stream == nullptr) {
        close(fd);
        *why = HostOpen::denied;
        return File();
    }
    *why = HostOpen::opened;
    return File(stream);
}

// A new file of the folder, never replacing or following anything there.
File create_entry(Folder& folder, const char* name, mode_t mode) {
    std::string entry = folder_entry(folder, name);
    struct stat info;
    if (entry_in(folder, entry, &info)) return File();
    int fd =
        openat(folder->fd, entry.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return File();
    std::FILE* stream = fdopen(fd, "r+b");
    if (stream == nullptr) {
        close(fd);
        unlinkat(folder->fd, entry.c_str(), 0);
    }
    return File(stream);
}

} // namespace

File host_open_in(Folder& folder, const char* name, HostOpen* why) {
    return open_entry(folder, folder_entry(folder, name), O_RDONLY, "rb", why);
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

File host_create_new(Folder& folder, const char* name) {
    return create_entry(folder, name, 0600);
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

int folder_remove(Folder& folder, const char* name) {
    return unlinkat(folder->fd, folder_entry(folder, name).c_str(), 0) == 0 ? 0 : -1;
}

int host_sync_folder(Folder& folder, const char* name) {
    if (fsync(folder->fd) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EBADF) return -1;
    trace_in("sync-folder", folder, name);
    return 0;
}

void folder_use_exact_names(Folder& folder) {
    folder->exact_names = true;
}

File folder_open_file(Folder& folder, const char* name, const char* mode) {
    int flags = std::strcmp(mode, "rb") == 0    ? O_RDONLY
                : std::strcmp(mode, "r+b") == 0 ? O_RDWR
                                                : -1;
    HostOpen why;
    return flags < 0 ? File() : open_entry(folder, folder_entry(folder, name), flags, mode, &why);
}

File folder_create_file(Folder& folder, const char* name) {
    return create_entry(folder, name, 0666);
}

int folder_entry_mode(Folder& folder, const char* name) {
    struct stat info;
    if (!entry_in(folder, folder_entry(folder, name), &info) || S_ISLNK(info.st_mode)) return -1;
    return static_cast<int>(info.st_mode & 07777);
}

int folder_rename(Folder& from, const char* from_name, Folder& to, const char* to_name) {
    std::string source = folder_entry(from, from_name), target = folder_entry(to, to_name);
    struct stat info;
    if (!entry_in(from, source, &info) || entry_in(to, target, &info) ||
        rename_without_replacing(from->fd, source.c_str(), to->fd, target.c_str()) != 0)
        return -1;
    trace_in("rename", to, to_name);
    return 0;
}

int folder_names(Folder& folder, void (*each)(const char* name, void* context), void* context) {
    int fd = openat(folder->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
    if (listing == nullptr && fd >= 0) close(fd);
    return names_of(listing, each, context);
}

} // namespace dulvan
