// The host layer on Windows, where the system itself ignores case and knows drive letters:
// only drives that DOS_DRIVE_<LETTER> maps to a folder are rewritten.
#include "host.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "host_internal.h"

namespace dulvan {

using host_detail::is_separator;

namespace {

bool resolve(const char* dos_path, std::string* host_path) {
    if (dos_path[0] == '\0') return false;
    if (dos_has_drive(dos_path)) {
        if (const char* folder = dos_drive_folder(dos_path)) {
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

HANDLE handle_of(File& stream) {
    if (!stream) return INVALID_HANDLE_VALUE;
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream.get())));
}

bool is_disk_file(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Turns an open handle into a stream; null (the handle closed) on failure.
std::FILE* stream_of(HANDLE handle, const char* mode, int flags) {
    int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), flags);
    if (fd < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, mode);
    if (stream == nullptr) _close(fd);
    return stream;
}

// The interruption handler runs on a thread of its own; the lock keeps it out while the main
// thread holds interruptions off, and it never gives the lock back, so the main thread cannot
// go on past its next hold once the process is being ended.
CRITICAL_SECTION interrupt_lock;
bool interrupt_lock_ready = false;
bool interrupts_armed = false;
std::wstring interrupt_delete;
std::string interrupt_message;

void prepare_interrupt_lock() {
    if (!interrupt_lock_ready) {
        InitializeCriticalSection(&interrupt_lock);
        interrupt_lock_ready = true;
    }
}

BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    EnterCriticalSection(&interrupt_lock);
    if (interrupts_armed) {
        if (!interrupt_delete.empty()) DeleteFileW(interrupt_delete.c_str());
        DWORD wrote = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), interrupt_message.data(),
                  static_cast<DWORD>(interrupt_message.size()), &wrote, nullptr);
    }
    return FALSE; // the system's own handler then ends the process
}

// Deletes a file's name at once. A file that is still open elsewhere, even shared for
// deletion, keeps its name until the last handle closes; renamed aside first, it leaves the
// name free now and goes when that handle closes.
bool remove_name(const std::wstring& name) {
    std::wstring aside = name + L".~" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                         std::to_wstring(GetTickCount());
    if (MoveFileExW(name.c_str(), aside.c_str(), 0)) return DeleteFileW(aside.c_str()) != 0;
    return DeleteFileW(name.c_str()) != 0;
}

// A disk file at the DOS path, shared for renaming too, so that the log can be renamed while
// it is being read; INVALID_HANDLE_VALUE when it cannot be opened or is no such file.
HANDLE open_disk_file(const char* dos_path, DWORD access, DWORD creation, DWORD attributes) {
    std::string path;
    if (!resolve(dos_path, &path)) return INVALID_HANDLE_VALUE;
    HANDLE handle = CreateFileW(wide(path).c_str(), access,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                creation, attributes, nullptr);
    if (handle != INVALID_HANDLE_VALUE && !is_disk_file(handle)) {
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

} // namespace

File dos_open(const char* dos_path, const char* mode) {
    DWORD access = 0, creation = 0;
    int flags = _O_BINARY;
    if (std::strcmp(mode, "rb") == 0) {
        access = GENERIC_READ;
        creation = OPEN_EXISTING;
        flags |= _O_RDONLY;
    } else if (std::strcmp(mode, "wb") == 0) {
        access = GENERIC_WRITE;
        creation = CREATE_ALWAYS;
    } else if (std::strcmp(mode, "r+b") == 0) {
        access = GENERIC_READ | GENERIC_WRITE;
        creation = OPEN_EXISTING;
    } else {
        return File();
    }
    HANDLE handle = open_disk_file(dos_path, access, creation, FILE_ATTRIBUTE_NORMAL);
    return handle != INVALID_HANDLE_VALUE ? File(stream_of(handle, mode, flags)) : File();
}

// A folder held open without sharing deletion, so that neither it nor a folder above it can
// be renamed or removed meanwhile; and the DOS path it was opened by, which every step in it
// names.
struct FolderHandle {
    HANDLE handle;
    char dos_path[512];
};

void FolderCloser::operator()(FolderHandle* folder) const {
    if (folder->handle != INVALID_HANDLE_VALUE) CloseHandle(folder->handle);
    delete folder;
}

namespace {

// The DOS path of name in the folder.
std::string in_folder(const Folder& folder, const char* name) {
    std::string path = folder->dos_path;
    if (!path.empty() && !is_separator(path.back()) &&
        !(path.size() == 2 && dos_has_drive(path.c_str())))
        path += '\\';
    return path + name;
}

} // namespace

HostWay host_open_folder(const char* dos_folder, Folder* folder, HostOwners* owners) {
    owners->count = 0;
    folder->reset();
    std::string path;
    if (!resolve(dos_folder[0] != '\0' ? dos_folder : ".", &path)) return HostWay::missing;
    HANDLE handle =
        CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? HostWay::missing
                                                                              : HostWay::failed;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        CloseHandle(handle);
        return HostWay::not_folder;
    }
    FolderHandle* held = new (std::nothrow) FolderHandle();
    if (held == nullptr) {
        CloseHandle(handle);
        return HostWay::failed;
    }
    held->handle = handle;
    std::snprintf(held->dos_path, sizeof held->dos_path, "%s", dos_folder);
    folder->reset(held);
    return HostWay::opened;
}

const char* host_folder_path(const Folder& folder) {
    return folder->dos_path;
}

bool host_identity_taken(std::uint32_t*) {
    return false;
}

void host_user_name(std::uint32_t user, char* dest, std::size_t size) {
    std::snprintf(dest, size, "%lu", static_cast<unsigned long>(user));
}

File host_open_in(Folder& folder, const char* name, HostOpen* why) {
    std::string dos_path = in_folder(folder, name);
    // Opened as the entry itself, so that a reparse point is seen rather than followed.
    HANDLE handle =
        open_disk_file(dos_path.c_str(), GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (handle == INVALID_HANDLE_VALUE) {
        HostEntry entry = host_entry_in(folder, name);
        *why = entry == HostEntry::missing   ? HostOpen::missing
               : entry == HostEntry::link    ? HostOpen::link
               : entry == HostEntry::regular ? HostOpen::denied
                                             : HostOpen::not_regular;
        return File();
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        CloseHandle(handle);
        *why = HostOpen::link;
        return File();
    }
    *why = HostOpen::opened;
    return File(stream_of(handle, "rb", _O_BINARY | _O_RDONLY));
}

HostEntry host_entry_in(Folder& folder, const char* name) {
    std::string path;
    if (!resolve(in_folder(folder, name).c_str(), &path)) return HostEntry::missing;
    DWORD attributes = GetFileAttributesW(wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return HostEntry::missing;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return HostEntry::link;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return HostEntry::folder;
    HostEntry kind = host_entry_kind(in_folder(folder, name).c_str());
    return kind == HostEntry::regular ? kind : HostEntry::other;
}

int host_remove_in(Folder& folder, const char* name) {
    return host_remove(in_folder(folder, name).c_str());
}

bool host_is_symlink(const char* dos_path) {
    std::string path;
    if (!resolve(dos_path, &path)) return false;
    DWORD attributes = GetFileAttributesW(wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

int dos_host_path(const char* dos_path, char* dest, std::size_t size) {
    std::string path;
    if (!resolve(dos_path, &path) || path.size() >= size) return -1;
    std::memcpy(dest, path.c_str(), path.size() + 1);
    return 0;
}

bool host_exists(const char* dos_path) {
    std::string path;
    return resolve(dos_path, &path) &&
           GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

HostEntry host_entry_kind(const char* dos_path) {
    std::string path;
    if (!resolve(dos_path, &path)) return HostEntry::missing;
    DWORD attributes = GetFileAttributesW(wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return HostEntry::missing;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return HostEntry::other;
    HANDLE handle =
        CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return HostEntry::regular; // there, but held by another
    bool regular = is_disk_file(handle);
    CloseHandle(handle);
    return regular ? HostEntry::regular : HostEntry::other;
}

int dos_rename(const char* from, const char* to) {
    std::string host_from, host_to;
    if (!resolve(from, &host_from) || !resolve(to, &host_to)) return -1;
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
    if (!MoveFileExW(wide(host_from).c_str(), wide(host_to).c_str(), 0)) return -1;
    host_detail::trace("rename", to);
    return 0;
}

int host_rename_by_link(const char* from, const char* to) {
    return dos_rename(from, to);
}

int host_rename_by_placeholder(const char* from, const char* to) {
    return dos_rename(from, to);
}

int host_remove(const char* dos_path) {
    std::string path;
    return resolve(dos_path, &path) && remove_name(wide(path)) ? 0 : -1;
}

char dos_unmapped_drive(const char*) {
    return 0;
}

namespace {

// Reads until size bytes are in or the file ends: at offset when one is given, else from
// where the handle stands. The C runtime keeps its own end-of-file mark below the stream, so
// the handle is read.
long long read_to_end(File& stream, void* buffer, std::size_t size, const std::uint64_t* offset) {
    unsigned char* at = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        OVERLAPPED place{};
        if (offset != nullptr) {
            std::uint64_t from = *offset + done;
            place.Offset = static_cast<DWORD>(from);
            place.OffsetHigh = static_cast<DWORD>(from >> 32);
        }
        DWORD got = 0;
        if (!ReadFile(handle_of(stream), at + done, piece, &got,
                      offset != nullptr ? &place : nullptr))
            // A positioned read past the end fails so; a read from the handle's place returns 0.
            return offset != nullptr && GetLastError() == ERROR_HANDLE_EOF
                       ? static_cast<long long>(done)
                       : -1;
        if (got == 0) break;
        done += got;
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
    return _lseeki64(_fileno(stream.get()), static_cast<long long>(offset), SEEK_SET) < 0 ? -1 : 0;
}

int file_write_pieces(File& stream, const FilePiece* pieces, std::size_t count) {
    HANDLE handle = handle_of(stream);
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* at = static_cast<const unsigned char*>(pieces[i].data);
        std::size_t left = pieces[i].size;
        while (left > 0) {
            DWORD piece = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
            DWORD wrote = 0;
            if (!WriteFile(handle, at, piece, &wrote, nullptr) || wrote == 0) return -1;
            at += wrote;
            left -= wrote;
        }
    }
    return 0;
}

namespace {

// A console shows wide characters whatever its code page; "\n" moves to a new line there.
StreamWrite write_console(HANDLE console, const char* utf8, std::size_t size) {
    if (size == 0) return StreamWrite::done;
    if (size > 1u << 30) return StreamWrite::failed;
    int length = MultiByteToWideChar(CP_UTF8, 0, utf8, static_cast<int>(size), nullptr, 0);
    if (length <= 0) return StreamWrite::failed;
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, static_cast<int>(size), &text[0], length);
    for (DWORD done = 0; done < text.size();) {
        DWORD wrote = 0;
        if (!WriteConsoleW(console, text.data() + done, static_cast<DWORD>(text.size() - done),
                           &wrote, nullptr) ||
            wrote == 0)
            return StreamWrite::failed;
        done += wrote;
    }
    return StreamWrite::done;
}

} // namespace

StreamWrite write_stream(std::FILE* stream, const void* data, std::size_t size) {
    if (std::fflush(stream) != 0)
        return errno == EPIPE ? StreamWrite::reader_gone : StreamWrite::failed;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode))
        return write_console(handle, static_cast<const char*>(data), size);
    // _write keeps the stream's text mode, so "\n" still reaches a file as CR LF.
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        unsigned piece = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30));
        int wrote = _write(_fileno(stream), at, piece);
        DWORD error = GetLastError();
        if (wrote < 0 && (errno == EPIPE || error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE))
            return StreamWrite::reader_gone;
        if (wrote <= 0) return StreamWrite::failed;
        at += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return StreamWrite::done;
}

int file_reserve(File&, std::uint64_t) {
    return -1;
}

struct Thread {
    HANDLE handle;
    void (*work)(void*);
    void* context;
};

namespace {

DWORD WINAPI run_thread(void* thread) {
    Thread* given = static_cast<Thread*>(thread);
    given->work(given->context);
    return 0;
}

} // namespace

Thread* start_thread(void (*work)(void*), void* context) {
    Thread* thread = new (std::nothrow) Thread{nullptr, work, context};
    if (thread == nullptr) return nullptr;
    thread->handle = CreateThread(nullptr, 0, run_thread, thread, 0, nullptr);
    if (thread->handle != nullptr) return thread;
    delete thread;
    return nullptr;
}

void join_thread(Thread* thread) {
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    delete thread;
}

void host_advise_huge_pages(void*, std::size_t) {} // large pages need a privilege

void file_start_writeback(File&, std::uint64_t, std::uint64_t) {} // the cache manager's own

int file_set_size(File& stream, std::uint64_t size) {
    if (std::fflush(stream.get()) != 0) return -1;
    return _chsize_s(_fileno(stream.get()), static_cast<long long>(size)) == 0 ? 0 : -1;
}

int file_size(File& stream, std::uint64_t* size) {
    LARGE_INTEGER length;
    if (!GetFileSizeEx(handle_of(stream), &length) || length.QuadPart < 0) return -1;
    *size = static_cast<std::uint64_t>(length.QuadPart);
    return 0;
}

WorkClaim host_claim_work_file(Folder& folder, const char* work_name, File* stream) {
    std::string dos_path = in_folder(folder, work_name);
    std::string path;
    if (!resolve(dos_path.c_str(), &path)) return WorkClaim::failed;
    std::wstring name = wide(path);
    DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return WorkClaim::not_file;
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Shared for deletion only, so that an interruption can still delete it while it is
        // open; a new file, so that nothing a dead run left is ever written into.
        HANDLE handle =
            CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            std::FILE* file = stream_of(handle, "r+b", _O_BINARY);
            if (file == nullptr) {
                DeleteFileW(name.c_str());
                return WorkClaim::failed;
            }
            stream->reset(file);
            return WorkClaim::claimed;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            return WorkClaim::failed;
        // A run still going holds its work file without read sharing; whatever else has it
        // open (this run, when it is a link to the log) shares reading.
        HANDLE stale = CreateFileW(name.c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (stale == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_SHARING_VIOLATION) return WorkClaim::busy;
            if (GetLastError() == ERROR_FILE_NOT_FOUND) continue;
            return WorkClaim::failed;
        }
        bool regular = is_disk_file(stale);
        CloseHandle(stale);
        if (!regular) return WorkClaim::not_file;
        if (!remove_name(name) && GetLastError() != ERROR_FILE_NOT_FOUND) return WorkClaim::failed;
    }
    return WorkClaim::busy;
}

File host_create_new(Folder& folder, const char* name) {
    std::string path;
    if (!resolve(in_folder(folder, name).c_str(), &path)) return File();
    HANDLE handle = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return File();
    return File(stream_of(handle, "r+b", _O_BINARY));
}

long long host_copy_range(File& source, std::uint64_t from, File& dest) {
    static unsigned char buffer[64 * 1024];
    HANDLE in = handle_of(source);
    if (in == INVALID_HANDLE_VALUE || !dest || std::fflush(dest.get()) != 0) return -1;
    long long copied = 0;
    for (;;) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(from);
        at.OffsetHigh = static_cast<DWORD>(from >> 32);
        DWORD got = 0;
        if (!ReadFile(in, buffer, sizeof buffer, &got, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) return copied;
            return -1;
        }
        if (got == 0) return copied;
        FilePiece piece{buffer, got};
        if (file_write_pieces(dest, &piece, 1) < 0) return -1;
        from += got;
        copied += got;
    }
}

int host_disk_spelling(Folder& folder, const char* entry, char* dest, std::size_t size) {
    std::string path;
    if (!resolve(in_folder(folder, entry).c_str(), &path)) return -1;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide(path).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return -1;
    FindClose(search);
    char name[MAX_PATH * 2];
    if (WideCharToMultiByte(CP_ACP, 0, found.cFileName, -1, name, sizeof name, nullptr, nullptr) <=
        0)
        return -1;
    if (std::strlen(name) >= size) return -1;
    std::strcpy(dest, name);
    return 0;
}

namespace {

bool file_identity(const std::string& path, BY_HANDLE_FILE_INFORMATION* info) {
    HANDLE handle =
        CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    bool known = GetFileInformationByHandle(handle, info) != 0;
    CloseHandle(handle);
    return known;
}

bool in_use(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
           error == ERROR_LOCK_VIOLATION;
}

} // namespace

bool host_same_file(Folder& folder, const char* a, const char* b) {
    std::string path_a, path_b;
    BY_HANDLE_FILE_INFORMATION info_a, info_b;
    return resolve(in_folder(folder, a).c_str(), &path_a) &&
           resolve(in_folder(folder, b).c_str(), &path_b) && file_identity(path_a, &info_a) &&
           file_identity(path_b, &info_b) &&
           info_a.dwVolumeSerialNumber == info_b.dwVolumeSerialNumber &&
           info_a.nFileIndexHigh == info_b.nFileIndexHigh &&
           info_a.nFileIndexLow == info_b.nFileIndexLow;
}

HostLink host_link(Folder& folder, const char* existing_name, const char* new_entry) {
    std::string existing = in_folder(folder, existing_name),
                new_name = in_folder(folder, new_entry);
    std::string from, to;
    if (!resolve(existing.c_str(), &from) || !resolve(new_name.c_str(), &to))
        return HostLink::failed;
    if (GetFileAttributesW(wide(to).c_str()) != INVALID_FILE_ATTRIBUTES) return HostLink::exists;
    if (!CreateHardLinkW(wide(to).c_str(), wide(from).c_str(), nullptr)) {
        DWORD error = GetLastError();
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return HostLink::exists;
        return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED
                   ? HostLink::unsupported
                   : HostLink::failed;
    }
    host_detail::trace("link", new_name.c_str());
    return HostLink::made;
}

HostReplace host_replace(Folder& folder, const char* from_name, const char* to_name,
                         File* open_target, const char* kept_as_name) {
    std::string from = in_folder(folder, from_name), to = in_folder(folder, to_name);
    std::string target_kept_as = kept_as_name != nullptr ? in_folder(folder, kept_as_name) : "";
    std::string host_from, host_to;
    if (!resolve(from.c_str(), &host_from) || !resolve(to.c_str(), &host_to))
        return HostReplace::failed;
    // A file open here cannot be replaced, even shared for deletion: the stream lets go of it
    // and takes it up again under the name it keeps, at the same place.
    long long at = -1;
    if (open_target != nullptr && *open_target) {
        at = _lseeki64(_fileno(open_target->get()), 0, SEEK_CUR);
        open_target->reset();
    }
    // One rename that replaces: a program holding the target open makes it fail.
    bool replaced = MoveFileExW(wide(host_from).c_str(), wide(host_to).c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    DWORD error = GetLastError();
    if (at >= 0) {
        *open_target = dos_open(replaced ? target_kept_as.c_str() : to.c_str(), "rb");
        if (*open_target && (std::setvbuf(open_target->get(), nullptr, _IONBF, 0) != 0 ||
                             _lseeki64(_fileno(open_target->get()), at, SEEK_SET) != at))
            open_target->reset();
    }
    if (!replaced) return in_use(error) ? HostReplace::busy : HostReplace::failed;
    host_detail::trace("replace", to.c_str());
    return HostReplace::done;
}

HostLease host_take_lease(File&, const char* dos_path) {
    // Windows has no leases. A program that has the file open for writing shows by refusing
    // an open that does not share writing; nothing holds the others off afterwards.
    std::string path;
    if (!resolve(dos_path, &path)) return HostLease::busy;
    HANDLE probe =
        CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE)
        return in_use(GetLastError()) ? HostLease::busy : HostLease::unguarded;
    CloseHandle(probe);
    return HostLease::unguarded;
}

bool host_lease_broken(File&) {
    return false;
}

bool host_lease_in_force(File&) {
    return false;
}

bool host_find_holder(File&, HostHolder* holder) {
    *holder = HostHolder{};
    return false;
}

int host_append_only(File& stream) {
    // No append mode can be set on an open handle: the stream moves to the end as it stands,
    // and writes from there.
    return stream && std::fflush(stream.get()) == 0 &&
                   _lseeki64(_fileno(stream.get()), 0, SEEK_END) >= 0
               ? 0
               : -1;
}

bool host_has_more(File& stream) {
    long long at = stream ? _lseeki64(_fileno(stream.get()), 0, SEEK_CUR) : -1;
    if (at < 0) return false;
    unsigned char byte;
    OVERLAPPED place{};
    place.Offset = static_cast<DWORD>(at);
    place.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(at) >> 32);
    DWORD got = 0;
    return ReadFile(handle_of(stream), &byte, 1, &got, &place) && got == 1;
}

void host_drop_lease(File&) {}

void host_sleep_ms(int milliseconds) {
    Sleep(static_cast<DWORD>(milliseconds));
}

int host_copy_permissions(File& copy, File& original) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle_of(original), &info)) return -1;
    // Read-only is left out: the new log must stay writable and deletable until it is in place.
    DWORD kept = info.dwFileAttributes &
                 (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(handle_of(copy), FileBasicInfo, &basic, sizeof basic) ? 0
                                                                                            : -1;
}

int host_sync(File& stream) {
    if (!stream || std::fflush(stream.get()) != 0) return -1;
    if (!FlushFileBuffers(handle_of(stream))) return -1;
    host_detail::trace("sync", nullptr);
    return 0;
}

int host_sync_folder(Folder& folder, const char* name) {
    // NTFS journals its folders: a rename that has returned is as durable as it gets.
    host_detail::trace("sync-folder", in_folder(folder, name).c_str());
    return 0;
}

int host_arm_deletion(Folder* folder, const char* name) {
    std::string path;
    if (folder != nullptr && !resolve(in_folder(*folder, name).c_str(), &path)) return -1;
    prepare_interrupt_lock();
    EnterCriticalSection(&interrupt_lock);
    interrupt_delete = path.empty() ? std::wstring() : wide(path);
    if (!interrupts_armed) SetConsoleCtrlHandler(on_console_event, TRUE);
    interrupts_armed = true;
    LeaveCriticalSection(&interrupt_lock);
    return 0;
}

int host_arm_interrupts(const char* message) {
    std::string console_message;
    for (const char* c = message; *c != '\0'; ++c) {
        if (*c == '\n') console_message += '\r';
        console_message += *c;
    }
    prepare_interrupt_lock();
    EnterCriticalSection(&interrupt_lock);
    interrupt_message = console_message;
    if (!interrupts_armed) SetConsoleCtrlHandler(on_console_event, TRUE);
    interrupts_armed = true;
    LeaveCriticalSection(&interrupt_lock);
    return 0;
}

namespace {

DWORD WINAPI deliver_break(void*) {
    return on_console_event(CTRL_BREAK_EVENT);
}

} // namespace

void host_deliver_interruption() {
    HANDLE thread = CreateThread(nullptr, 0, deliver_break, nullptr, 0, nullptr);
    if (thread != nullptr) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    ExitProcess(STATUS_CONTROL_C_EXIT); // what the system's own handler then does
}

void host_disarm_interrupts() {
    if (!interrupts_armed) return;
    EnterCriticalSection(&interrupt_lock);
    SetConsoleCtrlHandler(on_console_event, FALSE);
    interrupts_armed = false;
    interrupt_delete.clear();
    LeaveCriticalSection(&interrupt_lock);
}

void host_hold_interrupts() {
    prepare_interrupt_lock();
    EnterCriticalSection(&interrupt_lock);
}

void host_release_interrupts() {
    LeaveCriticalSection(&interrupt_lock);
}

void ignore_write_signals() {}

bool host_is_terminal(std::FILE* stream) {
    // _isatty also holds for the NUL device; only a console has a console mode.
    DWORD mode = 0;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    return GetConsoleMode(handle, &mode) != 0;
}

bool host_cpu_has_arm_crc32() {
    return false; // the Windows build is for x86-64
}

Terminal terminal_kind(std::FILE* stream) {
    return host_is_terminal(stream) ? Terminal::utf8 : Terminal::none;
}

std::size_t cp437_to_utf8(unsigned char byte, char* out) {
    if (byte < 0x80) return 0;
    char in = static_cast<char>(byte);
    wchar_t character[2];
    if (MultiByteToWideChar(437, MB_ERR_INVALID_CHARS, &in, 1, character, 2) != 1) return 0;
    int length = WideCharToMultiByte(CP_UTF8, 0, character, 1, out, 4, nullptr, nullptr);
    return length > 0 ? static_cast<std::size_t>(length) : 0;
}

void console_init() {
    _setmode(_fileno(stdout), _O_TEXT);
    _setmode(_fileno(stderr), _O_TEXT);
}

} // namespace dulvan
