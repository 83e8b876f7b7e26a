// Where the BBS's files are: the BBS directory named by PROBOARD, and the data directory named
// by CONFIG.PRO in it. Paths are DOS texts, a directory and a name joined by "\", opened as
// <dulvan/dos_file.h> says: drives mapped by DOS_DRIVE_<LETTER>, names matched ignoring case.
//
// Process-wide state: system_path and config_path each return one static buffer of this
// header, and every call that forms a path in the data directory (config_path, and through it
// open_config_file, find_user and its two forms, load_user_keys, backup_config_file) refills
// both. None of them may be called from two threads at once, and a path kept from one call
// must be copied before the next.
#pragma once

#include <cstddef>
#include <string_view>

#include <dulvan/file.h>

namespace dulvan {

// Paths are held in 80-byte buffers: 79 characters and a NUL, as on DOS.
constexpr std::size_t path_size = 80;

// The environment variable that names the BBS directory, and the BBS's configuration there.
constexpr char proboard_variable[] = "PROBOARD";
constexpr char config_name[] = "CONFIG.PRO";

// CONFIG.PRO: only its first 2000 bytes are read, and only the data directory is used.
//   offset 0    ...
//   offset 239  data directory, NUL-ended, or ended by the block's end
constexpr std::size_t config_block_size = 2000;
constexpr std::size_t data_directory_offset = 239;
static_assert(data_directory_offset < config_block_size, "the data directory lies in the block");

struct ConfigBlock {
    unsigned char bytes[config_block_size];
};

// The BBS directory: PROBOARD as it is set (a relative one is the working directory's), or
// "(null)" when it is not; the environment's own text, valid until PROBOARD changes.
const char* bbs_directory();

// PROBOARD as it is set, or null when it is not.
const char* proboard_setting();

// Joins directory, "\" and name into dest, a buffer of size bytes; 0, or -1 (dest emptied)
// when the path and its NUL would not fit.
int join_path(char* dest, std::size_t size, std::string_view directory, const char* name);

// The path of name in the BBS directory, in a static buffer that the next call of this or of
// any data-directory call overwrites; null when it would not fit in path_size.
char* system_path(const char* name);

// Opens name in the BBS directory with mode ("rb", "wb" or "r+b"); null when the path cannot
// be formed or the file cannot be opened. Refills the buffer of system_path.
File open_system_file(const char* name, const char* mode);

// Reads the first 2000 bytes of CONFIG.PRO in the BBS directory into block; 0, or -1 when
// they cannot be read whole (missing, not a regular file, shorter). Refills the buffer of
// system_path.
int read_config_block(ConfigBlock* block);

// The data directory the block names, as it stands there: a view into block, never past it.
std::string_view data_directory(const ConfigBlock& block);

// Whether a directory is relative: neither a drive nor a leading "\" or "/" (USERS, ..\DATA,
// and the empty one, which names the directory itself).
bool is_relative_directory(std::string_view directory);

// The path of name in the data directory, in a second static buffer valid until the next call
// (it refills the buffer of system_path too). A relative data directory (one with neither a
// drive nor a leading "\" or "/", such as USERS) is the BBS directory's, as the BBS, started
// there, finds it; an empty one is the BBS directory itself. Null when CONFIG.PRO cannot be
// read or the path would not fit in path_size.
char* config_path(const char* name);

// Opens name in the data directory with mode; null when config_path gives null or the file
// cannot be opened.
File open_config_file(const char* name, const char* mode);

// Copies source into dest with its extension (the text from the last ".", at most 4
// characters with the dot, holding no "\" or "/") replaced by ext, or with ext appended when
// it has none; a null ext removes the extension. dest, or null (dest emptied) when the result
// would not fit in size.
char* change_extension(char* dest, std::size_t size, const char* source, const char* ext);

} // namespace dulvan
