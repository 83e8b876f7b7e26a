// The parts of files by DOS path that are the same on every host: drives and their variables,
// a name's start and a path's folder, and the kinds of entry.
#include "host/dos_file.h"

#include <cstdlib>
#include <cstring>

#include <dulvan/dos_file.h>

#include "bytes.h"

namespace dulvan {

bool dos_has_drive(const char* path) {
    char c = path[0];
    return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && path[1] == ':';
}

std::size_t dos_name_start(const char* dos_path) {
    std::size_t start = 0;
    for (std::size_t i = 0; dos_path[i] != '\0'; ++i)
        if (dos_is_separator(dos_path[i]) || dos_path[i] == ':') start = i + 1;
    return start;
}

int dos_folder_of(const char* dos_path, char* dest, std::size_t size) {
    std::size_t length = dos_name_start(dos_path);
    // The separator before the name goes, but for the root's: C:\ and \ are folders too.
    bool root = length == 1 || (length == 3 && dos_has_drive(dos_path));
    if (length > 0 && dos_is_separator(dos_path[length - 1]) && !root) --length;
    if (length >= size) {
        if (size > 0) dest[0] = '\0';
        return -1;
    }
    std::memcpy(dest, dos_path, length);
    dest[length] = '\0';
    return 0;
}

bool dos_joins_with_separator(const char* folder_path) {
    std::size_t length = std::strlen(folder_path);
    return length > 0 && !dos_is_separator(folder_path[length - 1]) &&
           !(length == 2 && dos_has_drive(folder_path));
}

DosDriveVariable dos_drive_variable(const char* path) {
    DosDriveVariable variable = {"DOS_DRIVE_?"};
    variable.name[sizeof variable.name - 2] = ascii_upper(path[0]);
    return variable;
}

const char* dos_drive_folder(const char* path) {
    if (!dos_has_drive(path)) return nullptr;
    const char* folder = std::getenv(dos_drive_variable(path).name);
    return folder != nullptr && folder[0] != '\0' ? folder : nullptr;
}

DosEntry dos_entry_of(HostEntry kind) {
    switch (kind) {
    case HostEntry::missing:
        return DosEntry::missing;
    case HostEntry::regular:
        return DosEntry::regular;
    case HostEntry::link:
        return DosEntry::link;
    default:
        return DosEntry::other;
    }
}

DosEntry dos_target_kind(const char* dos_path) {
    return dos_entry_of(host_entry_kind(dos_path)); // never a link: it follows them
}

DosEntry dos_entry_kind(const char* dos_path) {
    DosEntry kind = dos_target_kind(dos_path);
    if (kind != DosEntry::missing && host_is_symlink(dos_path)) return DosEntry::link;
    return kind;
}

} // namespace dulvan
