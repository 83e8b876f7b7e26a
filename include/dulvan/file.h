// Open files as the library hands them out: a stream that closes itself. Where a lost write
// matters, flush and check the stream (fflush, ferror) before it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace dulvan {

// Closes a stream whose errors no longer matter (a stream only read, or one being abandoned).
struct FileCloser {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Flushes and closes the stream, which is released either way; 0, or -1 when it was null, an
// earlier write had failed, or the flush or close fails.
int file_close(File& stream);

// The calls below read and write an unbuffered stream (setvbuf _IONBF, as the library's own
// rewrite opens its files) straight through the system, for programs that stream large files.

// Reads up to size bytes from the file's present position, past the stream's end-of-file
// mark, so that what another program appended since the last read is seen; stops short only
// at the end of the file. The bytes read, or -1 on a read error.
long long file_read(File& stream, void* buffer, std::size_t size);

// Reads up to size bytes at offset bytes from the file's start, without using or moving the
// stream's position, so that several threads may read one file at once; stops short only at
// the end of the file. The bytes read, or -1 on a read error.
long long file_read_at(File& stream, void* buffer, std::size_t size, std::uint64_t offset);

// Moves the stream's position to offset bytes from the file's start; 0, or -1.
int file_seek(File& stream, std::uint64_t offset);

// A piece of memory to be written, one of several written in a row.
struct FilePiece {
    const void* data;
    std::size_t size;
};

// Writes the pieces in order at the file's present position, with as few calls as the host
// allows; 0, or -1 when any byte could not be written.
int file_write_pieces(File& stream, const FilePiece* pieces, std::size_t count);

// Asks the system for room for size bytes of the file before they are written, so that its
// blocks are laid out in one piece; the file's size becomes size. 0, or -1 where the system
// cannot (no room, or no support) or where a reservation would only cost (a tmpfs, FAT): nothing
// changed then, and writing goes on as it would.
int file_reserve(File& stream, std::uint64_t size);

// Asks the system to start writing size bytes of the file from offset from out to disk now,
// without waiting for them, so that a later flush to disk has little left to do. A hint: where
// the system has no such call it does nothing.
void file_start_writeback(File& stream, std::uint64_t from, std::uint64_t size);

// Sets the file's size, cutting what a reservation left past the written end; 0, or -1.
int file_set_size(File& stream, std::uint64_t size);

// The size of an open file in bytes; 0, or -1 when it cannot be had.
int file_size(File& stream, std::uint64_t* size);

// Flushes the stream, and the file's data to stable storage; 0, or -1.
int file_sync(File& stream);
// Gives copy the read, write and execute bits of original (never a set-id or sticky bit) and,
// run as root, its owner; on Windows its hidden, system and archive attributes. 0, or -1.
int file_copy_mode(File& copy, File& original);
enum class FileLock {
    taken,
    busy, // another process holds it
    failed,
};
// Takes an exclusive lock on the open file without waiting, for programs that agree to take
// it; held until the stream is closed or the process ends, which the system ensures even when
// the process is killed.
FileLock file_try_lock(File& stream);
// Page-aligned buffers for bulk reads and writes.
struct PageBufferDeleter {
    void operator()(unsigned char* buffer) const;
};
using PageBuffer = std::unique_ptr<unsigned char[], PageBufferDeleter>;

// Null when the memory cannot be had.
PageBuffer page_buffer(std::size_t size);

} // namespace dulvan
