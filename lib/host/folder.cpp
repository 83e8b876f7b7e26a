// The parts of folders held open that are the same on every host.
#include "host/folder.h"

#include <dulvan/folder.h>

namespace dulvan {

FolderOpen folder_open(const char* dos_folder, Folder* folder, FolderWay* way) {
    HostOwners owners;
    way->open_to_others[0] = '\0';
    HostWay walked = host_open_folder(dos_folder, folder, &owners, way->open_to_others,
                                      sizeof way->open_to_others);
    way->owners.count = owners.count;
    for (int i = 0; i < owners.count; ++i)
        way->owners.users[i] = owners.users[i];
    return walked;
}

const char* folder_dos_path(const Folder& folder) {
    return host_folder_path(folder);
}

DosEntry folder_entry_kind(Folder& folder, const char* name) {
    switch (host_entry_in(folder, name)) {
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

int folder_remove(Folder& folder, const char* name) {
    return host_remove_in(folder, name);
}

int folder_sync(Folder& folder) {
    return host_sync_folder(folder, ".");
}

} // namespace dulvan
