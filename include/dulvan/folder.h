// Folders held open, for a program that keeps its own files in a folder another user may
// control (the BBS's user, when root runs it): the folder is reached once, by the walk the
// rewrite takes, and every call below is done by name inside it, following no link. A folder
// renamed or swapped for a link meanwhile changes nothing outside it, and a link planted under
// one of the program's names is never written through.
//
// Names are matched ignoring the case of ASCII letters, as dos_open matches them.
#pragma once

#include <cstddef>
#include <memory>

#include <dulvan/dos_file.h>
#include <dulvan/file.h>
#include <dulvan/rewrite.h>

namespace dulvan {

// A folder held open by the library: what it then does in the folder by name stays in that
// folder, even when the folder is renamed or swapped for a link meanwhile. What it holds is
// the library's own.
struct FolderHandle;
struct FolderCloser {
    void operator()(FolderHandle* folder) const;
};
using Folder = std::unique_ptr<FolderHandle, FolderCloser>;

enum class FolderOpen {
    opened,
    missing,        // a folder on the way is missing, or its drive is not mapped
    not_folder,     // an entry on the way is no folder
    two_owners,     // run as root, two users other than root own parts of the way
    no_identity,    // run as root, the identity of the way's owner cannot be taken
    open_to_others, // run as root, a folder on the way may be written by a group other than
                    // root's or by everyone, and has no sticky bit
    failed,         // a folder cannot be opened
};

// What the walk met: its owners, and the host path of a folder others may write.
struct FolderWay {
    WayOwners owners;
    char open_to_others[path_size];
};

// Opens the folder at the DOS path as rewrite_open opens the file's: walked from the root one
// component at a time, no link followed blindly, and, run as root, in the identity of the user
// other than root who owns a folder or link on the way, taken for good before anything of
// theirs is opened. While the process is still root, a folder on the way (the folder itself
// included) that a group other than root's or everyone may write, without the sticky bit, is
// refused: that group could swap what root walks into. opened, or why not, with way filled.
FolderOpen folder_open(const char* dos_folder, Folder* folder, FolderWay* way);

// From now on names in the folder are taken exactly as spelled, as a program's own files are
// named, rather than as the BBS's names are found: no entry of another case answers to one
// (on Windows, whose filesystems ignore case, the system's own matching still holds).
void folder_use_exact_names(Folder& folder);

// The DOS path the folder was opened by.
const char* folder_dos_path(const Folder& folder);

// Opens the regular file name of the folder with mode "rb" or "r+b", never following a link
// and never waiting (a FIFO is refused at once); null when there is none, it is another kind
// of entry, or the mode is another.
File folder_open_file(Folder& folder, const char* name, const char* mode);

// Creates the new file name in the folder, open with mode "r+b", with the permissions a new
// file gets from the process's umask; never replacing or following anything: null when an
// entry of that name (in any case, unless the folder takes exact names) is there, or the file
// cannot be created.
File folder_create_file(Folder& folder, const char* name);

// What the entry name of the folder is, following no link: missing, regular, link or other.
DosEntry folder_entry_kind(Folder& folder, const char* name);

// The permission bits (0644) of the entry name of the folder, following no link; -1 when
// there is no such entry, or on Windows, where permissions are no mode.
int folder_entry_mode(Folder& folder, const char* name);

// Whether the entries first and second of the folder are one file under two names (a hard
// link, such as the backup that a switch killed halfway leaves as a second name of the file
// itself), following no link; false when either is missing. It opens nothing against another
// program: on Windows both are opened for no access, sharing everything.
bool folder_same_file(Folder& folder, const char* first, const char* second);

// Renames the file from_name of the folder from to to_name in the folder to, which may be the
// same, never replacing anything: -1 when an entry answering to to_name is there, the two
// folders are on different filesystems, or the rename fails; 0 once it is done. Flush the
// file under its new name, and both folders, before relying on it after a power cut.
int folder_rename(Folder& from, const char* from_name, Folder& to, const char* to_name);

// Deletes the entry name of the folder (a link itself, never what it leads to; never a
// folder); 0, or -1.
int folder_remove(Folder& folder, const char* name);

// Calls each with the name of every entry of the folder but "." and "..", in no set order;
// 0, or -1 when the folder cannot be read.
int folder_names(Folder& folder, void (*each)(const char* name, void* context), void* context);

// Flushes the folder's entries to stable storage, so that what was renamed, made or deleted
// in it survives a power cut; 0, or -1. A filesystem that cannot flush folders counts as
// success.
int folder_sync(Folder& folder);

} // namespace dulvan
