#include "host.h"

#include "bytes.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define HOST_X86_GNU 1
#endif

namespace {

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

bool has_drive(const char* path) {
    char c = path[0];
    return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && path[1] == ':';
}

// The folder DOS_DRIVE_<LETTER> maps the path's drive to; null when unset or empty.
const char* drive_folder(const char* path) {
    char name[] = "DOS_DRIVE_?";
    name[sizeof name - 2] = ascii_upper(path[0]);
    const char* folder = std::getenv(name);
    return folder != nullptr && folder[0] != '\0' ? folder : nullptr;
}

#ifdef _WIN32

// The system handles separators, case and unmapped drives; only mapped drives are rewritten.
bool resolve(const char* dos_path, std::string* host_path) {
    if (dos_path[0] == '\0') return false;
    if (has_drive(dos_path)) {
        if (const char* folder = drive_folder(dos_path)) {
            *host_path = folder;
            const char* rest = dos_path + 2;
            while (is_separator(*rest))
                ++rest;
            if (!host_path->empty() && !is_separator(host_path->back())) *host_path += '\\';
            *host_path += rest;
            return true;
        }
    }
    *host_path = dos_path;
    return true;
}

std::wstring wide(const std::string& text) {
    int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    if (length <= 0) return std::wstring();
    std::wstring result(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &result[0], length);
    result.pop_back();
    return result;
}

#else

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

// The entry of folder that matches the component ignoring case, first in byte order; empty
// when none does.
std::string matching_entry(const std::string& folder, const char* component, std::size_t length) {
    std::string best;
    DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) return best;
    while (const dirent* entry = readdir(dir)) {
        if (same_ignoring_case(component, entry->d_name, length) &&
            (best.empty() || std::strcmp(entry->d_name, best.c_str()) < 0))
            best = entry->d_name;
    }
    closedir(dir);
    return best;
}

// Turns a DOS path into the host path of the entry it names, or of the entry to create when
// none matches. False when the path is empty or its drive is not mapped.
bool resolve(const char* dos_path, std::string* host_path) {
    std::string path;
    const char* rest = dos_path;
    if (has_drive(dos_path)) {
        const char* folder = drive_folder(dos_path);
        if (folder == nullptr) return false;
        path = folder;
        rest += 2;
    } else if (is_separator(dos_path[0])) {
        path = "/";
    }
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
            std::string match = matching_entry(folder, rest, length);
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
    int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return -1;
    close(fd);
    if (rename(from.c_str(), to.c_str()) != 0) {
        unlink(to.c_str());
        return -1;
    }
    return 0;
}

#endif

} // namespace

File host_open(const char* dos_path, const char* mode) {
    std::string path;
    if (!resolve(dos_path, &path)) return File();
    return File(std::fopen(path.c_str(), mode));
}

int host_close(File& stream) {
    std::FILE* file = stream.release();
    if (file == nullptr) return -1;
    bool failed = std::ferror(file) != 0;
    if (std::fflush(file) != 0 || std::ferror(file) != 0) failed = true;
    if (std::fclose(file) != 0) failed = true;
    return failed ? -1 : 0;
}

#ifdef _WIN32

bool host_exists(const char* dos_path) {
    std::string path;
    return resolve(dos_path, &path) &&
           GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

int host_rename(const char* from, const char* to) {
    std::string host_from, host_to;
    if (!resolve(from, &host_from) || !resolve(to, &host_to)) return -1;
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
    return MoveFileExW(wide(host_from).c_str(), wide(host_to).c_str(), 0) ? 0 : -1;
}

int host_rename_by_link(const char* from, const char* to) {
    return host_rename(from, to);
}

int host_rename_by_placeholder(const char* from, const char* to) {
    return host_rename(from, to);
}

int host_remove(const char* dos_path) {
    std::string path;
    return resolve(dos_path, &path) && DeleteFileW(wide(path).c_str()) ? 0 : -1;
}

char host_unmapped_drive(const char*) {
    return 0;
}

void host_console_init() {
    _setmode(_fileno(stdout), _O_TEXT);
    _setmode(_fileno(stderr), _O_TEXT);
}

void host_ignore_broken_pipe() {}

#else

bool host_exists(const char* dos_path) {
    std::string path;
    return resolve(dos_path, &path) && entry_exists(path);
}

int host_rename(const char* from, const char* to) {
    std::string host_from, host_to;
    if (!prepare_rename(from, to, &host_from, &host_to)) return -1;
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, host_from.c_str(), AT_FDCWD, host_to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (!rename_refused(errno)) return -1;
#endif
    if (link_then_unlink(host_from, host_to) == 0) return 0;
    if (!link_refused(errno)) return -1;
    return rename_over_placeholder(host_from, host_to);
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

char host_unmapped_drive(const char* dos_path) {
    if (!has_drive(dos_path) || drive_folder(dos_path) != nullptr) return 0;
    return ascii_upper(dos_path[0]);
}

void host_console_init() {}

void host_ignore_broken_pipe() {
    std::signal(SIGPIPE, SIG_IGN);
}

#endif

bool host_cpu_has_clmul() {
#ifdef HOST_X86_GNU
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
#else
    return false;
#endif
}

void PageBufferDeleter::operator()(unsigned char* buffer) const {
    ::operator delete[](buffer, std::align_val_t(4096));
}

PageBuffer host_page_buffer(std::size_t size) {
    return PageBuffer(new (std::align_val_t(4096), std::nothrow) unsigned char[size]);
}
