/*
 * Addresses fixed-size records in a flat file by a number that starts at 1, and copies whole
 * files, among them a configuration file to its backup. Each record call opens the file by path
 * and closes it before returning, so no position carries over between calls. Reads and writes take
 * their offset from the same range check before anything is opened. Failures come back as -1.
 */
#include <dulvan/records.h>

#include <cstdio>
#include <cstring>
#include <limits>

#include <dulvan/dos_file.h>
#include <dulvan/file.h>
#include <dulvan/paths.h>

namespace dulvan {

namespace {

constexpr std::size_t copy_chunk_size = 1024;
constexpr std::size_t source_buffer_size = 16384;

// The byte offset of a record, or -1 when the number is below 1 or the offset leaves the
// range of a signed 32-bit file position.
long record_offset(std::int32_t number, std::uint16_t size) {
    if (number < 1 || size == 0) return -1;
    // Widened before the multiplication so that the range check below sees the true product.
    // Record 3 of size 100 starts at 2 * 100 = 200.
    std::int64_t offset = (static_cast<std::int64_t>(number) - 1) * size;
    if (offset > std::numeric_limits<std::int32_t>::max()) return -1;
    return static_cast<long>(offset);
}

int copy_stream(std::FILE* dest, std::FILE* source) {
    unsigned char chunk[copy_chunk_size];
    for (;;) {
        std::size_t got = std::fread(chunk, 1, sizeof chunk, source);
        // A short read is still written out; only an empty one ends the loop, as end of file or as
        // an error.
        if (got == 0) return std::ferror(source) ? -1 : 0;
        if (std::fwrite(chunk, 1, got, dest) != got) return -1;
    }
}

} // namespace

int copy_file(const char* dest, const char* source) {
    File in = dos_open(source, "rb");
    if (!in) return -1;
    File out = dos_open(dest, "wb");
    if (!out) return -1;
    // The buffer has to be set before the first read from the stream.
    bool failed = std::setvbuf(in.get(), nullptr, _IOFBF, source_buffer_size) != 0 ||
                  copy_stream(out.get(), in.get()) < 0;
    in.reset();
    // Buffered bytes may reach the disk only at the close, so its result counts as part of the
    // copy.
    if (file_close(out) < 0) failed = true;
    if (failed) {
        dos_remove(dest);
        return -1;
    }
    return 0;
}

int backup_config_file(const char* name) {
    char path[path_size];
    char backup[path_size];
    const char* found = config_path(name);
    if (found == nullptr) return -1;
    std::memcpy(path, found, std::strlen(found) + 1); // config_path keeps it below path_size
    if (change_extension(backup, sizeof backup, path, backup_extension) == nullptr) return -1;
    return copy_file(backup, path);
}

std::int32_t record_count(const char* path, std::uint16_t size) {
    File file = dos_open(path, "rb");
    if (!file || size == 0) return -1;
    std::fseek(file.get(), 0, SEEK_END);
    long length = std::ftell(file.get());
    if (length < 0) return -1;
    // A partial record at the end is not counted: 250 bytes at size 100 give 2.
    long count = length / size;
    if (count > std::numeric_limits<std::int32_t>::max()) return -1;
    return static_cast<std::int32_t>(count);
}

int read_record(const char* path, std::int32_t number, void* buffer, std::uint16_t size) {
    long offset = record_offset(number, size);
    if (offset < 0) return -1;
    File file = dos_open(path, "rb");
    if (!file) return -1;
    if (std::fseek(file.get(), offset, SEEK_SET) != 0 || std::ftell(file.get()) != offset)
        return -1;
    // A record cut off by the end of the file is a failure, though part of the buffer may already
    // be filled.
    return std::fread(buffer, size, 1, file.get()) == 1 ? 0 : -1;
}

int write_record(const char* path, std::int32_t number, const void* buffer, std::uint16_t size) {
    long offset = record_offset(number, size);
    if (offset < 0) return -1;
    File file = dos_open(path, "r+b");
    if (!file) return -1;
    if (std::fseek(file.get(), offset, SEEK_SET) != 0 || std::ftell(file.get()) != offset)
        std::fseek(file.get(), 0, SEEK_END);
    bool written = std::fwrite(buffer, size, 1, file.get()) == 1;
    if (file_close(file) < 0) written = false;
    return written ? 0 : -1;
}

} // namespace dulvan
