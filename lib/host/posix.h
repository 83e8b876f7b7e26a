// What the POSIX files of the host layer share: descriptors, the resolution of DOS paths, and
// the folder held open.
#pragma once

#include <cstddef>
#include <string>

#include <dirent.h>
#include <sys/stat.h>

#include <dulvan/file.h>
#include <dulvan/folder.h>

namespace dulvan {

// A folder held open: its descriptor, and the DOS path it was opened by, for the traces.
struct FolderHandle {
    int fd;
    char dos_path[512];
    bool exact_names; // names taken as spelled, none matched in another case
};

namespace host_detail {

// Whether a failed link says that the filesystem has no hard links.
bool link_refused(int error);

// The stream's descriptor; -1 for none.
int descriptor(File& stream);

// Appends component (length bytes) to path, with a "/" between them where it needs one.
void append_component(std::string& path, const char* component, std::size_t length);

// Whether a's first length bytes are b, ignoring ASCII case.
bool same_ignoring_case(const char* a, const char* b, std::size_t length);

// Whether anything answers to the host path, a link to nothing included.
bool entry_exists(const std::string& path);

// The entry of the folder (relative to at) that matches component ignoring case, the first in
// byte order; empty when none does.
std::string matching_entry(int at, const std::string& folder, const char* component,
                           std::size_t length);

// Where a DOS path starts on the host: its drive's folder, "/" for a leading separator, or
// nothing (the working directory) into start; the rest of the path, or null when its drive is
// not mapped.
const char* host_start(const char* dos_path, std::string* start);

// Turns a DOS path into the host path of the entry it names, or of the entry to create when
// none matches. False when the path is empty or its drive is not mapped.
bool resolve(const char* dos_path, std::string* host_path);

// Renames from (relative to the folder from_at) to to (relative to to_at), never replacing
// anything there: a no-replace rename, else a link and an unlink, else, on a filesystem
// without hard links, a rename over a placeholder claimed exclusively. 0, or -1.
int rename_without_replacing(int from_at, const char* from, int to_at, const char* to);

// Calls each with the name of every entry of the listing but "." and "..", and closes it; 0,
// or -1 when it is null or cannot be read to its end.
int names_of(DIR* listing, void (*each)(const char* name, void* context), void* context);

// The open flags of a mode of dos_open; -1 for another mode.
int open_flags(const char* mode);

// Opened without waiting, so that a FIFO cannot block the open itself; the descriptor is
// made blocking again once it is known to be a regular file. -1 otherwise.
int open_regular(const std::string& path, int flags, struct stat* info);

// The entry of the folder that answers to name: the exact spelling first, else the first
// match ignoring case in byte order, else name as spelled (for one to be created).
std::string folder_entry(Folder& folder, const char* name);

// The entry's own status, following no link; false when nothing answers to it.
bool entry_in(Folder& folder, const std::string& entry, struct stat* info);

// Traces the event with the folder's DOS path and name, as the traces show them.
void trace_in(const char* event, Folder& folder, const char* name);

} // namespace host_detail

} // namespace dulvan
