// The host layer: the only code that talks to the operating system. It gives the BBS's DOS
// file semantics on a modern host: "\" or "/" separators, drive letters mapped to folders by
// DOS_DRIVE_<LETTER>, names matched without regard to ASCII case, and a rename that never
// replaces an existing file.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>

#if defined(__GNUC__) || defined(__clang__)
#define HOST_PRINTF_LIKE(format_index, first_arg)                                                  \
    __attribute__((format(printf, format_index, first_arg)))
#else
#define HOST_PRINTF_LIKE(format_index, first_arg)
#endif

// Closes a stream whose errors no longer matter (a stream only read, or one being abandoned).
struct FileCloser {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens a DOS path with "rb", "wb" or "r+b". A component that does not exist as spelled is
// matched against its folder's entries ignoring ASCII case (the exact spelling first, else the
// first match in byte order); a file created where nothing matches gets the name as spelled.
// Null when the file cannot be opened, also when the path's drive letter is not mapped.
File host_open(const char* dos_path, const char* mode);

// Flushes and closes the stream; 0, or -1 when any write, the flush or the close failed.
// The stream is closed in every case.
int host_close(File& stream);

// Whether a file or folder answers to the DOS path.
bool host_exists(const char* dos_path);

// Renames a file; 0, or -1 when it cannot be renamed. It never replaces: it fails when an entry
// of the target's folder matches the new name ignoring case.
int host_rename(const char* from, const char* to);

// The fallbacks host_rename takes where the filesystem refuses a no-replace rename or hard
// links; exposed so that tests can run them on any filesystem. Same contract as host_rename.
int host_rename_by_link(const char* from, const char* to);
int host_rename_by_placeholder(const char* from, const char* to);

// Deletes a file; 0, or -1 when it cannot be deleted.
int host_remove(const char* dos_path);

// The drive letter, in upper case, when the path starts with a drive that DOS_DRIVE_<LETTER>
// does not map on a host without drive letters; 0 otherwise.
char host_unmapped_drive(const char* dos_path);

// Standard output and standard error write "\n" as the host's console expects.
void host_console_init();

// A reader that closed its end of standard output no longer kills the process.
void host_ignore_broken_pipe();

// Whether the processor has carry-less multiplication and SSE4.1.
bool host_cpu_has_clmul();

// Page-aligned buffers for bulk reads and writes.
struct PageBufferDeleter {
    void operator()(unsigned char* buffer) const;
};
using PageBuffer = std::unique_ptr<unsigned char[], PageBufferDeleter>;

// Null when the memory cannot be had.
PageBuffer host_page_buffer(std::size_t size);
