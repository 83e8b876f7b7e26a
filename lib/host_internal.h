// What the POSIX and the Windows halves of the host layer share.
#pragma once

#include <cstddef>

namespace dulvan {

namespace host_detail {

inline bool is_separator(char c) {
    return c == '\\' || c == '/';
}

inline bool has_drive(const char* path) {
    char c = path[0];
    return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && path[1] == ':';
}

// The name of the variable that maps the path's drive to a folder: DOS_DRIVE_C for C:\BBS.
struct DriveVariable {
    char name[sizeof "DOS_DRIVE_?"];
};
DriveVariable drive_variable(const char* path);

// The folder DOS_DRIVE_<LETTER> maps the path's drive to; null when unset or empty.
const char* drive_folder(const char* path);

// Tells the test hook, when one is set.
void trace(const char* event, const char* dos_path);

} // namespace host_detail

} // namespace dulvan
