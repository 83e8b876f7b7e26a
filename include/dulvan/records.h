// Byte-for-byte file copies, backups of data-directory files, and files of fixed-size records
// addressed by record number (the first record is number 1). Every path is a DOS path, opened
// as <dulvan/dos_file.h> says; these calls keep no state, except backup_config_file, which
// forms its path through config_path (and refills both path buffers of <dulvan/paths.h>).
#pragma once

#include <cstdint>

namespace dulvan {

// The extension of a backup beside its file, as the BBS's own tools name them: BINLOG.BAK for
// BINLOG.PB.
constexpr char backup_extension[] = ".BAK";

// Copies source to dest, creating or truncating dest; 0, or -1 when source cannot be read, dest
// cannot be created, or a read, write, flush or close fails. After a failure nothing is left
// under dest's name.
int copy_file(const char* dest, const char* source);

// Copies the data-directory file name to the same name with the extension .BAK, replacing an
// earlier backup (not atomically: this is no rewrite beside a running BBS, which
// <dulvan/rewrite.h> is); 0, or -1 on failure.
int backup_config_file(const char* name);

// The number of whole records of size bytes in the file; -1 when it cannot be opened or the
// count does not fit 32 bits.
std::int32_t record_count(const char* path, std::uint16_t size);

// Reads record number into buffer, which holds size bytes; 0 when it was read whole, else -1
// (also for numbers below 1, a size of 0 and offsets beyond 2^31 - 1).
int read_record(const char* path, std::int32_t number, void* buffer, std::uint16_t size);

// Writes record number of an existing file from buffer, in place, at the end, or past the end;
// 0 when it was written whole and the file closed cleanly, else -1 (also for numbers below 1,
// a size of 0 and offsets beyond 2^31 - 1).
int write_record(const char* path, std::int32_t number, const void* buffer, std::uint16_t size);

} // namespace dulvan
