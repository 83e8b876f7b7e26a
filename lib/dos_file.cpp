/*
 * Turns the host layer's answer about a DOS path into the public entry kinds, with links either
 * followed or reported.
 */
#include <dulvan/dos_file.h>

#include "host/paths.h"

namespace dulvan {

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
    // A link to nothing stays missing, since its target was looked up first.
    if (kind != DosEntry::missing && host_is_symlink(dos_path)) return DosEntry::link;
    return kind;
}

} // namespace dulvan
