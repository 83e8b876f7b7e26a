#include <dulvan/dos_file.h>

#include "host/paths.h"

namespace dulvan {

DosEntry dos_target_kind(const char* dos_path) {
    switch (host_entry_kind(dos_path)) {
    case HostEntry::missing:
        return DosEntry::missing;
    case HostEntry::regular:
        return DosEntry::regular;
    default:
        return DosEntry::other;
    }
}

DosEntry dos_entry_kind(const char* dos_path) {
    DosEntry kind = dos_target_kind(dos_path);
    if (kind != DosEntry::missing && host_is_symlink(dos_path)) return DosEntry::link;
    return kind;
}

} // namespace dulvan
