// Open files on Windows: reads and writes through the file's handle.
#include "host/files.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include <io.h>
#include <windows.h>

#include <dulvan/file.h>

#include "host/trace.h"
#include "host/win32.h"

namespace dulvan {

using namespace host_detail;

namespace host_detail {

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

namespace {

// Reads until size bytes are in or the file ends, at offset or from the handle's place.
long long read_from(File& stream, void* buffer, std::size_t size, const std::uint64_t* offset) {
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

// Reads until size bytes are in or the file ends: at offset when one is given, else from
// where the handle stands. The C runtime keeps its own end-of-file mark below the stream, so
// the handle is read.
long long read_to_end(File& stream, void* buffer, std::size_t size, const std::uint64_t* offset) {
    // A read at an offset moves the handle's place on Windows: it is put back, so that the
    // reads from the handle's place go on where they were.
    LARGE_INTEGER place_before{};
    if (offset != nullptr) {
        LARGE_INTEGER none{};
        if (!SetFilePointerEx(handle_of(stream), none, &place_before, FILE_CURRENT)) return -1;
    }
    long long got = read_from(stream, buffer, size, offset);
    if (offset != nullptr &&
        !SetFilePointerEx(handle_of(stream), place_before, nullptr, FILE_BEGIN))
        return -1;
    return got;
}

} // namespace host_detail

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

int file_reserve(File&, std::uint64_t) {
    return -1;
}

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

long long host_copy_range(File& source, std::uint64_t from, File& dest) {
    static unsigned char buffer[64 * 1024];
    if (!source || !dest || std::fflush(dest.get()) != 0) return -1;
    long long copied = 0;
    for (;;) {
        long long got = read_to_end(source, buffer, sizeof buffer, &from);
        if (got < 0) return -1;
        if (got == 0) return copied;
        FilePiece piece{buffer, static_cast<std::size_t>(got)};
        if (file_write_pieces(dest, &piece, 1) < 0) return -1;
        from += static_cast<std::uint64_t>(got);
        copied += got;
    }
}

int host_append_only(File&) {
    // Nothing here appends safely beside the nodes: a node seeks to the end and then writes,
    // and an append of this run's that falls between lands under its record, or (wine, whose
    // appends are a size and a write) its record over this run's, or a torn mix of both.
    // What the switch left in the old file stays in the backup, and the run says so.
    return -1;
}

long long host_position(File& stream) {
    return stream ? _lseeki64(_fileno(stream.get()), 0, SEEK_CUR) : -1;
}

bool host_has_more(File& stream) {
    long long at = stream ? _lseeki64(_fileno(stream.get()), 0, SEEK_CUR) : -1;
    if (at < 0) return false;
    unsigned char byte;
    std::uint64_t from = static_cast<std::uint64_t>(at);
    return read_to_end(stream, &byte, 1, &from) == 1;
}

int file_copy_mode(File& copy, File& original) {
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

int file_sync(File& stream) {
    if (!stream || std::fflush(stream.get()) != 0) return -1;
    if (!FlushFileBuffers(handle_of(stream))) return -1;
    host_detail::trace("sync", nullptr);
    return 0;
}

FileLock file_try_lock(File& stream) {
    HANDLE handle = handle_of(stream);
    if (handle == INVALID_HANDLE_VALUE) return FileLock::failed;
    OVERLAPPED whole{};
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                   MAXDWORD, &whole))
        return FileLock::taken;
    return GetLastError() == ERROR_LOCK_VIOLATION ? FileLock::busy : FileLock::failed;
}

} // namespace dulvan
