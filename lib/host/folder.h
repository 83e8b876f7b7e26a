// A folder reached by a walk that follows no link blindly, as root in the identity of the
// way's owner, and every step of a rewrite done by name inside it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <dulvan/file.h>
#include <dulvan/folder.h>

#include "host/dos_file.h"

namespace dulvan {

// Opens the folder at the DOS path (an empty one is the working directory), walking its host
// path from the root one component at a time, each opened without following a link: a link
// is read and its target walked in its place, so the walk knows every folder and link on the
// way. Names are matched ignoring case as dos_open matches them. Run as root, at the first
// folder or link of another user on the way, the process takes that user's identity for good
// (supplementary groups, group and user, each checked) before it opens anything of theirs, so
// that the kernel keeps it out of every file that user could not touch; a way with parts of
// two such users is refused, and so is one whose user has no entry in the user database. The
// users met are in owners either way. Given open_to_others (size bytes), a folder of the way
// that others may write, met while the process is root, is refused, its host path there.
FolderOpen host_open_folder(const char* dos_folder, Folder* folder, WayOwners* owners,
                            char* open_to_others = nullptr, std::size_t size = 0);

// The identity host_open_folder took is what rewrite_identity_taken tells of; folder_dos_path,
// folder_remove and rewrite_user_name are defined beside these calls, in each system's file.

enum class HostOpen {
    opened,
    missing,     // no entry of that name
    link,        // a symbolic link, never followed
    not_regular, // a folder, FIFO, device or socket, refused without waiting on it
    leased,      // another program holds a lease on it and has been asked to let go
    denied,      // the permissions refuse it, or another error
};

// Opens the file of the folder named name (matched ignoring case) for reading, never
// following a link and never waiting: on a lease another program holds (a Samba client's
// oplock) the open is refused at once, and asked again it succeeds once that program let go.
// Null, with why set, when it cannot be opened.
File host_open_in(Folder& folder, const char* name, HostOpen* why);

// What the entry of the folder named name (matched ignoring case) is, following no link.
HostEntry host_entry_in(Folder& folder, const char* name);

// Creates a new file name in the folder, never replacing or following anything there; null
// when an entry of that name (of any case) exists or the file cannot be created.
File host_create_new(Folder& folder, const char* name);

// The name of an existing entry of the folder as the folder spells it (binlog.pb for
// BINLOG.PB on disk as binlog.pb), into dest; 0, or -1 when nothing answers to the name or it
// would not fit in size.
int host_disk_spelling(Folder& folder, const char* name, char* dest, std::size_t size);

// Whether both names of the folder name one existing file: two names of it, made by a hard
// link.
bool host_same_file(Folder& folder, const char* a, const char* b);

enum class HostLink {
    made,        // new_name is a second name of the file
    exists,      // an entry answering to new_name ignoring case is in the way
    unsupported, // the filesystem has no hard links (FAT, some network filesystems)
    failed,
};

// Gives the file existing of the folder a second name in it; never replaces an entry.
HostLink host_link(Folder& folder, const char* existing, const char* new_name);

enum class HostReplace {
    done,
    busy, // another program holds the target open and the host refuses (Windows)
    failed,
};

// Renames from to to in the folder in one atomic step, replacing the file at to: there is no
// moment at which nothing answers to to. A stream open on the file at to (open_target, or
// null) stays usable, on the same file, which afterwards answers to target_kept_as (a second
// name made beforehand); Windows, where an open file cannot be replaced, closes and reopens
// it.
HostReplace host_replace(Folder& folder, const char* from, const char* to, File* open_target,
                         const char* target_kept_as);

// Flushes the folder, which holds the entry name, to stable storage, so that a rename in it
// survives a power cut; 0, or -1 on failure. A filesystem that cannot flush folders counts as
// success.
int host_sync_folder(Folder& folder, const char* name);

} // namespace dulvan
