// The parts of folders held open that are the same on every host.
#include "host/folder.h"

#include <dulvan/folder.h>

namespace dulvan {

FolderOpen folder_open(const char* dos_folder, Folder* folder, FolderWay* way) {
    way->open_to_others[0] = '\0';
    return host_open_folder(dos_folder, folder, &way->owners, way->open_to_others,
                            sizeof way->open_to_others);
}

DosEntry folder_entry_kind(Folder& folder, const char* name) {
    return dos_entry_of(host_entry_in(folder, name));
}

bool folder_same_file(Folder& folder, const char* first, const char* second) {
    return host_same_file(folder, first, second);
}

int folder_sync(Folder& folder) {
    return host_sync_folder(folder, ".");
}

} // namespace dulvan
