// Open files on POSIX hosts: reads and writes past the stream's buffer, through the descriptor.
#include "host/files.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif
#include <sys/uio.h>
#include <unistd.h>

#include <dulvan/file.h>

#include "host/posix.h"
#include "host/trace.h"

namespace dulvan {

using namespace host_detail;

namespace host_detail {

int descriptor(File& stream) {
    return stream ? fileno(stream.get()) : -1;
}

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

} // namespace host_detail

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

int file_reserve(File& stream, std::uint64_t size) {
#ifdef __linux__
    // fallocate, not posix_fallocate: where the filesystem cannot reserve, nothing is
    // written in its stead. A tmpfs has no blocks to lay out: there a reservation allocates
    // and zeroes every page that the writes then fill again, and costs a seventh of the run.
    // FAT (a Pi's card, a stick) lays a file out from the next free cluster anyway, and its
    // reservation is a growth that writes zeros over the whole room before the records
    // write it again, so that much of the new log reaches the card twice.
    constexpr long tmpfs_magic = 0x01021994;
    constexpr long fat_magic = 0x4d44;
    struct statfs filesystem;
    if (size == 0) return 0;
    if (fstatfs(descriptor(stream), &filesystem) == 0) {
        long type = static_cast<long>(filesystem.f_type);
        if (type == tmpfs_magic || type == fat_magic) return -1;
    }
    return fallocate(descriptor(stream), 0, 0, static_cast<off_t>(size)) == 0 ? 0 : -1;
#else
    (void)stream;
    (void)size;
    return -1;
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

int host_append_only(File& stream) {
    int fd = descriptor(stream);
    int status = fcntl(fd, F_GETFL);
    return status >= 0 && fcntl(fd, F_SETFL, status | O_APPEND) == 0 ? 0 : -1;
}

long long host_position(File& stream) {
    off_t at = lseek(descriptor(stream), 0, SEEK_CUR);
    return at < 0 ? -1 : static_cast<long long>(at);
}

bool host_has_more(File& stream) {
    int fd = descriptor(stream);
    off_t at = lseek(fd, 0, SEEK_CUR);
    unsigned char byte;
    return at >= 0 && pread(fd, &byte, 1, at) > 0;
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

int file_copy_mode(File& copy, File& original) {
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

int file_sync(File& stream) {
    if (!stream || std::fflush(stream.get()) != 0) return -1;
    if (fsync(descriptor(stream)) != 0 && errno != EINVAL && errno != ENOTSUP) return -1;
    host_detail::trace("sync", nullptr);
    return 0;
}

FileLock file_try_lock(File& stream) {
    int fd = descriptor(stream);
    if (fd < 0) return FileLock::failed;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return FileLock::busy;
        if (errno != EINTR) return FileLock::failed;
    }
    return FileLock::taken;
}

} // namespace dulvan
