// The drive variables, the same on every host.
#include "host/paths.h"

#include <cstdlib>

#include <dulvan/dos_file.h>

#include "bytes.h"

namespace dulvan {

bool dos_has_drive(const char* path) {
    char c = path[0];
    // The second character is read only after a letter, so an empty path stops at its null.
    return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && path[1] == ':';
}

DosDriveVariable dos_drive_variable(const char* path) {
    DosDriveVariable variable = {"DOS_DRIVE_?"};
    // Overwrites the "?" before the closing null: "c:" gives DOS_DRIVE_C.
    variable.name[sizeof variable.name - 2] = ascii_upper(path[0]);
    return variable;
}

const char* dos_drive_folder(const char* path) {
    if (!dos_has_drive(path)) return nullptr;
    const char* folder = std::getenv(dos_drive_variable(path).name);
    // An empty variable counts as unset; the pointer is getenv's own, so changing the environment
    // may invalidate it.
    return folder != nullptr && folder[0] != '\0' ? folder : nullptr;
}

} // namespace dulvan
