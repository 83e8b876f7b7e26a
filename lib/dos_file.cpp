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
    switch (host_entry_kind(dos_path)) {
    case HostEntry::missing:
        return DosEntry::missing;
    case HostEntry::other:
        return host_is_symlink(dos_path) ? DosEntry::link : DosEntry::other;
    case HostEntry::regular:
        break;
    }
    return host_is_symlink(dos_path) ? DosEntry::link : DosEntry::regular;
}

char dos_unmapped_drive(const char* dos_path) {
    return host_unmapped_drive(dos_path);
}

} // namespace dulvan
