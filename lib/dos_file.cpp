#include <dulvan/dos_file.h>

#include "host.h"

namespace dulvan {

File dos_open(const char* dos_path, const char* mode) {
    return host_open(dos_path, mode);
}

int dos_rename(const char* from, const char* to) {
    return host_rename(from, to);
}

DosEntry dos_entry_kind(const char* dos_path) {
    HostEntry kind = host_entry_kind(dos_path);
    if (kind == HostEntry::missing) return DosEntry::missing;
    if (host_is_symlink(dos_path)) return DosEntry::link;
    return kind == HostEntry::regular ? DosEntry::regular : DosEntry::other;
}

char dos_unmapped_drive(const char* dos_path) {
    return host_unmapped_drive(dos_path);
}

} // namespace dulvan
