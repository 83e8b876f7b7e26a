// Files by the DOS paths that the BBS's own files hold, on a modern host: drive letters
// mapped to folders, names found whatever their case, regular files only, and a rename that
// never replaces.
//
// A DOS path is a text such as C:\BBS\USERS\USERSIDX.BBS, its components separated by "\" or
// "/". Its drive letter is mapped to the host folder named by the environment variable
// DOS_DRIVE_<LETTER> (DOS_DRIVE_C=/srv/dosbox/c); on Windows a drive without one is the
// system's own, elsewhere it cannot be reached. A path without a drive is a host path,
// relative to the working directory unless it starts with a separator. Each component that
// does not exist as spelled is matched against its folder's entries ignoring the case of
// ASCII letters: the exact spelling first, else the first match in byte order. A file created
// where nothing matches takes the name as spelled.
//
// These calls keep no state of their own and may be called from any thread.
#pragma once

#include <cstddef>

#include <dulvan/file.h>

namespace dulvan {

// A host folder as the programs' help and messages show one for a drive: /srv/dosbox/c, or
// C:\dosbox\c on Windows.
extern const char host_folder_example[];

// Opens the file at the DOS path with mode "rb", "wb" (created or truncated) or "r+b". Only
// regular files are opened, after following links: a folder, FIFO or device is refused at
// once, without waiting on it. Null when the file cannot be opened, the mode is another, or
// the path's drive is not mapped.
File dos_open(const char* dos_path, const char* mode);

// Renames a file; 0, or -1 when it cannot be renamed. It never replaces: it fails when an
// entry of the new name's folder matches the new name ignoring case, even on filesystems
// without an atomic no-replace rename (where it links and unlinks, or claims the name first).
int dos_rename(const char* from, const char* to);

// Makes the folder at the DOS path, whose parent must exist; 0, also when a folder is there
// already, or -1.
int dos_make_folder(const char* dos_path);
// Deletes the file at the DOS path (a link itself, never what it leads to); 0, or -1.
int dos_remove(const char* dos_path);
// Calls each with the name of every entry of the folder at the DOS path but "." and "..", in
// no set order; 0, or -1 when the folder cannot be read.
int dos_folder_names(const char* dos_folder, void (*each)(const char* name, void* context),
                     void* context);
enum class DosEntry {
    missing, // nothing answers to the path (a link to nothing counts as missing)
    regular, // a regular file, reached directly
    link,    // a symbolic link (on Windows any reparse point) to something that exists
    other,   // a folder, FIFO, device or socket
};

// What answers to the DOS path.
DosEntry dos_entry_kind(const char* dos_path);

// What answers to the DOS path once links are followed: missing, regular or other, never link.
DosEntry dos_target_kind(const char* dos_path);

// The host path that the DOS path resolves to, as dos_open would try it (components matched
// ignoring case where they exist, the rest as spelled), into dest; 0, or -1 when the path's
// drive is not mapped or the result and its NUL would not fit in size.
int dos_host_path(const char* dos_path, char* dest, std::size_t size);

// Whether the path starts with a drive: an ASCII letter and ":".
bool dos_has_drive(const char* dos_path);

// Whether the character separates the components of a DOS path: "\" or "/".
inline bool dos_is_separator(char c) {
    return c == '\\' || c == '/';
}

// Where the file's name starts in its DOS path: after the last separator or ":".
std::size_t dos_name_start(const char* dos_path);

// The DOS path of the folder that holds the file at the DOS path, into dest: C:\BBS for
// C:\BBS\BINLOG.PB, C:\ for C:\BINLOG.PB, C: for C:BINLOG.PB, empty for a bare name (the
// working directory). 0, or -1 (dest emptied) when it and its NUL would not fit in size.
int dos_folder_of(const char* dos_path, char* dest, std::size_t size);

// The name of the variable that maps the path's drive to a folder, DOS_DRIVE_C for C:\BBS.
// The path must start with a drive.
struct DosDriveVariable {
    char name[sizeof "DOS_DRIVE_?"];
};
DosDriveVariable dos_drive_variable(const char* dos_path);

// The folder that DOS_DRIVE_<LETTER> maps the path's drive to; null when the path starts with
// no drive, or the variable is unset or empty.
const char* dos_drive_folder(const char* dos_path);

// The drive letter, upper-cased, when the path starts with a drive that no DOS_DRIVE_<LETTER>
// maps on a host without drive letters; 0 otherwise. What a message about a file that cannot
// be found should name.
char dos_unmapped_drive(const char* dos_path);

} // namespace dulvan
