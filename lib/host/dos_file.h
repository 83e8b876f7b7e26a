// The way from a DOS path to a host path: drives mapped by DOS_DRIVE_<LETTER>, names matched
// ignoring ASCII case, and renames that never replace. The public half is <dulvan/dos_file.h>.
#pragma once

#include <dulvan/dos_file.h>

namespace dulvan {

// Whether a file or folder answers to the DOS path.
bool host_exists(const char* dos_path);

enum class HostEntry {
    missing, // nothing answers to the path, or only a link to nothing
    regular, // a regular file, after following links
    other,   // a folder, FIFO, device or socket
    link,    // a symbolic link (host_entry_in only, which follows none)
    folder,  // a folder (host_entry_in only)
    fifo,    // a FIFO (host_entry_in only)
};
HostEntry host_entry_kind(const char* dos_path);

// The public kind of an entry: regular, link or missing as they are, the rest other.
DosEntry dos_entry_of(HostEntry kind);

// Whether a name joined to the folder's DOS path takes a "\" before it: not after a
// separator, a bare drive (C:NAME) or nothing (the working directory).
bool dos_joins_with_separator(const char* folder_path);

// Whether the last component of the DOS path is a symbolic link (on Windows, any reparse
// point), whatever it points to.
bool host_is_symlink(const char* dos_path);

// The fallbacks dos_rename takes where the filesystem refuses a no-replace rename or hard
// links; exposed so that tests can run them on any filesystem. Same contract as dos_rename.
int host_rename_by_link(const char* from, const char* to);
int host_rename_by_placeholder(const char* from, const char* to);

} // namespace dulvan
