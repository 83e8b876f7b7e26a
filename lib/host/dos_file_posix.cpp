// DOS paths on a host without drive letters: each drive a folder named by DOS_DRIVE_<LETTER>,
// names matched ignoring ASCII case by reading the folder.
#include "host/dos_file.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dulvan/dos_file.h>
#include <dulvan/file.h>

#include "bytes.h"
#include "host/posix.h"
#include "host/trace.h"

namespace dulvan {

const char host_folder_example[] = "/srv/dosbox/c";

using namespace host_detail;

namespace host_detail {

bool link_refused(int error) {
    return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP;
}

void append_component(std::string& path, const char* component, std::size_t length) {
    if (!path.empty() && !dos_is_separator(path.back())) path += '/';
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
    if (dos_is_separator(dos_path[0])) *start = "/";
    return dos_path;
}

// Turns a DOS path into the host path of the entry it names, or of the entry to create when
// none matches. False when the path is empty or its drive is not mapped.
bool resolve(const char* dos_path, std::string* host_path) {
    std::string path;
    const char* rest = host_start(dos_path, &path);
    if (rest == nullptr) return false;
    while (*rest != '\0') {
        while (dos_is_separator(*rest))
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

} // namespace host_detail

namespace {

bool rename_refused(int error) {
    return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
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

int link_then_unlink(int from_at, const char* from, int to_at, const char* to) {
    if (linkat(from_at, from, to_at, to, 0) != 0) return -1;
    if (unlinkat(from_at, from, 0) != 0) {
        unlinkat(to_at, to, 0);
        return -1;
    }
    return 0;
}

// An exclusive create claims the name, so the rename over it can only replace our own file.
int rename_over_placeholder(int from_at, const char* from, int to_at, const char* to) {
    int fd = openat(to_at, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    close(fd);
    if (renameat(from_at, from, to_at, to) != 0) {
        unlinkat(to_at, to, 0);
        return -1;
    }
    return 0;
}

} // namespace

namespace host_detail {

int rename_without_replacing(int from_at, const char* from, int to_at, const char* to) {
#ifdef RENAME_NOREPLACE
    if (renameat2(from_at, from, to_at, to, RENAME_NOREPLACE) == 0) return 0;
    if (!rename_refused(errno)) return -1;
#endif
    if (link_then_unlink(from_at, from, to_at, to) == 0) return 0;
    return link_refused(errno) ? rename_over_placeholder(from_at, from, to_at, to) : -1;
}

int names_of(DIR* listing, void (*each)(const char* name, void* context), void* context) {
    if (listing == nullptr) return -1;
    errno = 0;
    while (struct dirent* entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            each(entry->d_name, context);
        errno = 0;
    }
    bool failed = errno != 0;
    closedir(listing);
    return failed ? -1 : 0;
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

} // namespace host_detail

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
    if (!prepare_rename(from, to, &host_from, &host_to) ||
        rename_without_replacing(AT_FDCWD, host_from.c_str(), AT_FDCWD, host_to.c_str()) != 0)
        return -1;
    host_detail::trace("rename", to);
    return 0;
}

int host_rename_by_link(const char* from, const char* to) {
    std::string host_from, host_to;
    if (!prepare_rename(from, to, &host_from, &host_to)) return -1;
    return link_then_unlink(AT_FDCWD, host_from.c_str(), AT_FDCWD, host_to.c_str());
}

int host_rename_by_placeholder(const char* from, const char* to) {
    std::string host_from, host_to;
    if (!prepare_rename(from, to, &host_from, &host_to)) return -1;
    return rename_over_placeholder(AT_FDCWD, host_from.c_str(), AT_FDCWD, host_to.c_str());
}

int dos_remove(const char* dos_path) {
    std::string path;
    return resolve(dos_path, &path) && unlink(path.c_str()) == 0 ? 0 : -1;
}

int dos_make_folder(const char* dos_path) {
    std::string path;
    if (!resolve(dos_path, &path)) return -1;
    struct stat info;
    if (mkdir(path.c_str(), 0777) == 0) return 0;
    return errno == EEXIST && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? 0 : -1;
}

int dos_folder_names(const char* dos_folder, void (*each)(const char* name, void* context),
                     void* context) {
    std::string path;
    if (!resolve(dos_folder, &path)) return -1;
    return names_of(opendir(path.empty() ? "." : path.c_str()), each, context);
}

char dos_unmapped_drive(const char* dos_path) {
    if (!dos_has_drive(dos_path) || dos_drive_folder(dos_path) != nullptr) return 0;
    return ascii_upper(dos_path[0]);
}

} // namespace dulvan
