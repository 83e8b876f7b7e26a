// A folder held open on Windows, so that it cannot be renamed or removed meanwhile, and every
// step of a rewrite by its DOS path and a name.
#include "host/folder.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <dulvan/dos_file.h>
#include <dulvan/file.h>
#include <dulvan/folder.h>

#include "host/trace.h"
#include "host/win32.h"

namespace dulvan {

using namespace host_detail;

// Opens a folder, keeps its handle for as long as the Folder lives, and does the file steps of a
// rewrite inside it: look at an entry, open, create, link, replace, compare, rename. The handle
// only pins the folder; the steps do not go through it, but join the folder's DOS path with a
// name, and those that call Windows directly first turn the result into a host path. Failures come
// back as enum values, empty File objects or negative numbers, so a caller checks the result
// before using a stream.
void FolderCloser::operator()(FolderHandle* folder) const {
    if (folder->handle != INVALID_HANDLE_VALUE) CloseHandle(folder->handle);
    delete folder;
}

namespace host_detail {

// The DOS path of name in the folder.
std::string in_folder(const Folder& folder, const char* name) {
    std::string path = folder->dos_path;
    if (dos_joins_with_separator(folder->dos_path)) path += '\\';
    return path + name;
}

} // namespace host_detail

// No identity is taken on Windows, so no folder is refused for who may write it.
FolderOpen host_open_folder(const char* dos_folder, Folder* folder, WayOwners* owners,
                            char* open_to_others, std::size_t size) {
    // The outputs are cleared before the first return, so a failed open leaves no text, no owners
    // and no folder from an earlier call.
    if (size > 0) open_to_others[0] = '\0';
    owners->count = 0;
    folder->reset();
    std::string path;
    // An empty path means the current folder and is looked up as ".". It is still stored empty
    // below, and folder_names makes the same substitution.
    if (!resolve(dos_folder[0] != '\0' ? dos_folder : ".", &path)) return FolderOpen::missing;
    // Backup semantics are what let CreateFileW open a folder at all. Leaving FILE_SHARE_DELETE
    // out is what blocks a rename or removal while the handle is open; reading and writing stay
    // shared.
    HANDLE handle =
        CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FolderOpen::missing
                                                                              : FolderOpen::failed;
    }
    BY_HANDLE_FILE_INFORMATION info;
    // The open above also succeeds on a plain file, so the attributes decide whether this is a
    // folder.
    if (!GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        CloseHandle(handle);
        return FolderOpen::not_folder;
    }
    // Without nothrow, a failed allocation would throw past the CloseHandle below. The handle
    // belongs to this function until the FolderHandle takes it, so each earlier return closes it.
    FolderHandle* held = new (std::nothrow) FolderHandle();
    if (held == nullptr) {
        CloseHandle(handle);
        return FolderOpen::failed;
    }
    held->handle = handle;
    std::snprintf(held->dos_path, sizeof held->dos_path, "%s", dos_folder);
    folder->reset(held);
    return FolderOpen::opened;
}

const char* folder_dos_path(const Folder& folder) {
    return folder->dos_path;
}

bool rewrite_identity_taken(std::uint32_t*) {
    return false;
}

void rewrite_user_name(std::uint32_t user, char* dest, std::size_t size) {
    std::snprintf(dest, size, "%lu", static_cast<unsigned long>(user));
}

namespace {

// The stream of a handle opened as the entry itself (a reparse point seen rather than
// followed), or why there is none: handle is INVALID_HANDLE_VALUE after a failed open, whose
// error is error.
File entry_stream(Folder& folder, const char* name, HANDLE handle, DWORD error, const char* mode,
                  int flags, HostOpen* why) {
    if (handle == INVALID_HANDLE_VALUE) {
        HostEntry entry = host_entry_in(folder, name);
        *why = entry == HostEntry::missing   ? HostOpen::missing
               : in_use(error)               ? HostOpen::leased
               : entry == HostEntry::link    ? HostOpen::link
               : entry == HostEntry::regular ? HostOpen::denied
                                             : HostOpen::not_regular;
        return File();
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        CloseHandle(handle);
        *why = HostOpen::link;
        return File();
    }
    *why = HostOpen::opened;
    return File(stream_of(handle, mode, flags));
}

} // namespace

File host_open_in(Folder& folder, const char* name, HostOpen* why) {
    std::string dos_path = in_folder(folder, name);
    // Shared for everything: no other program's open is refused by this one. A failure to open
    // so is never another program's holding it.
    HANDLE handle =
        open_disk_file(dos_path.c_str(), GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    return entry_stream(folder, name, handle, ERROR_SUCCESS, "rb", _O_BINARY | _O_RDONLY, why);
}

HostEntry host_entry_in(Folder& folder, const char* name) {
    std::string path;
    if (!resolve(in_folder(folder, name).c_str(), &path)) return HostEntry::missing;
    DWORD attributes = GetFileAttributesW(wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return HostEntry::missing;
    // Tested before the folder bit, because a junction or a link to a folder carries both
    // attributes and must count as a link.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return HostEntry::link;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return HostEntry::folder;
    HostEntry kind = host_entry_kind(in_folder(folder, name).c_str());
    return kind == HostEntry::regular ? kind : HostEntry::other;
}

int folder_entry_mode(Folder&, const char*) {
    return -1;
}

int folder_remove(Folder& folder, const char* name) {
    return dos_remove(in_folder(folder, name).c_str());
}

File host_create_new(Folder& folder, const char* name) {
    std::string path;
    if (!resolve(in_folder(folder, name).c_str(), &path)) return File();
    // CREATE_NEW fails if the name exists, so an existing file is never opened or truncated here.
    // Sharing deletion lets the new file be renamed or removed while its stream is open; other
    // writers are kept out.
    HANDLE handle = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return File();
    return File(stream_of(handle, "r+b", _O_BINARY));
}

int host_disk_spelling(Folder& folder, const char* entry, char* dest, std::size_t size) {
    std::string path;
    if (!resolve(in_folder(folder, entry).c_str(), &path)) return -1;
    WIN32_FIND_DATAW found;
    // The search returns the name as the folder stores it, so an entry given as readme.txt can
    // come back as README.TXT.
    HANDLE search = FindFirstFileW(wide(path).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return -1;
    FindClose(search);
    std::string name = narrow(found.cFileName);
    // Room is needed for the terminator too: a name of 12 bytes needs a size of at least 13. On
    // -1, dest is left untouched.
    if (name.empty() || name.size() >= size) return -1;
    std::memcpy(dest, name.c_str(), name.size() + 1);
    return 0;
}

namespace {

// Asks for no access rights, since only the file's information is wanted, which lets it look at
// files that others hold open. Without backup semantics a folder does not open, and the answer is
// false.
bool file_identity(const std::string& path, BY_HANDLE_FILE_INFORMATION* info) {
    HANDLE handle =
        CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    bool known = GetFileInformationByHandle(handle, info) != 0;
    CloseHandle(handle);
    return known;
}

} // namespace

// Two names are the same file when the volume serial and both halves of the file index agree, as
// with hard links. The chain stops at the first failure, so unfilled information is never
// compared, and false can also mean that one could not be read.
bool host_same_file(Folder& folder, const char* a, const char* b) {
    std::string path_a, path_b;
    BY_HANDLE_FILE_INFORMATION info_a, info_b;
    return resolve(in_folder(folder, a).c_str(), &path_a) &&
           resolve(in_folder(folder, b).c_str(), &path_b) && file_identity(path_a, &info_a) &&
           file_identity(path_b, &info_b) &&
           info_a.dwVolumeSerialNumber == info_b.dwVolumeSerialNumber &&
           info_a.nFileIndexHigh == info_b.nFileIndexHigh &&
           info_a.nFileIndexLow == info_b.nFileIndexLow;
}

HostLink host_link(Folder& folder, const char* existing_name, const char* new_entry) {
    std::string existing = in_folder(folder, existing_name),
                new_name = in_folder(folder, new_entry);
    std::string from, to;
    if (!resolve(existing.c_str(), &from) || !resolve(new_name.c_str(), &to))
        return HostLink::failed;
    // Answers the common case early. A name that appears after this test is still caught, because
    // CreateHardLinkW refuses an existing one.
    if (GetFileAttributesW(wide(to).c_str()) != INVALID_FILE_ATTRIBUTES) return HostLink::exists;
    if (!CreateHardLinkW(wide(to).c_str(), wide(from).c_str(), nullptr)) {
        DWORD error = GetLastError();
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return HostLink::exists;
        return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED
                   ? HostLink::unsupported
                   : HostLink::failed;
    }
    host_detail::trace("link", new_name.c_str());
    return HostLink::made;
}

HostReplace host_replace(Folder& folder, const char* from_name, const char* to_name,
                         File* open_target, const char* kept_as_name) {
    std::string from = in_folder(folder, from_name), to = in_folder(folder, to_name);
    std::string host_from, host_to, host_kept_as;
    if (!resolve(from.c_str(), &host_from) || !resolve(to.c_str(), &host_to))
        return HostReplace::failed;
    // Looked up before the rename: what follows it, while the new file is held alone (and the
    // nodes refused), is one open.
    if (kept_as_name != nullptr && !resolve(in_folder(folder, kept_as_name).c_str(), &host_kept_as))
        return HostReplace::failed;
    // A file open here cannot be replaced, even shared for deletion: the stream lets go of it
    // and takes it up again under the name it keeps, at the same place.
    long long at = -1;
    if (open_target != nullptr && *open_target) {
        at = _lseeki64(_fileno(open_target->get()), 0, SEEK_CUR);
        open_target->reset();
    }
    // One rename that replaces: a program holding the target open makes it fail.
    bool replaced = MoveFileExW(wide(host_from).c_str(), wide(host_to).c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    DWORD error = GetLastError();
    if (at >= 0) {
        HANDLE handle = CreateFileW(wide(replaced ? host_kept_as : host_to).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE)
            *open_target = File(stream_of(handle, "rb", _O_BINARY | _O_RDONLY));
        if (*open_target && (std::setvbuf(open_target->get(), nullptr, _IONBF, 0) != 0 ||
                             _lseeki64(_fileno(open_target->get()), at, SEEK_SET) != at))
            open_target->reset();
    }
    if (!replaced) return in_use(error) ? HostReplace::busy : HostReplace::failed;
    host_detail::trace("replace", to.c_str());
    return HostReplace::done;
}

int host_sync_folder(Folder& folder, const char* name) {
    // NTFS journals its folders: a rename that has returned is as durable as it gets.
    host_detail::trace("sync-folder", in_folder(folder, name).c_str());
    return 0;
}

namespace host_detail {

// Access denied is included because Windows reports it, as well as a sharing violation, when the
// target of a replacing rename is open.
bool in_use(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
           error == ERROR_LOCK_VIOLATION;
}

} // namespace host_detail

// The folder's own calls, by its DOS path and a name: the folder held open cannot be renamed
// or removed meanwhile.
// The system matches names in any case, and a name of another case is the same name: there
// is no other spelling to leave out.
void folder_use_exact_names(Folder&) {}

// The folder's own calls, by its DOS path and a name: the folder held open cannot be renamed
// or removed meanwhile.
File folder_open_file(Folder& folder, const char* name, const char* mode) {
    // A missing name stops here, so even a mode such as "wb" does not create a file.
    if (host_entry_in(folder, name) != HostEntry::regular) return File();
    return dos_open(in_folder(folder, name).c_str(), mode);
}

File folder_create_file(Folder& folder, const char* name) {
    return host_create_new(folder, name);
}

int folder_rename(Folder& from, const char* from_name, Folder& to, const char* to_name) {
    return dos_rename(in_folder(from, from_name).c_str(), in_folder(to, to_name).c_str());
}

// Calls each for the names, handing context through unchanged; an empty stored path lists the
// current folder.
int folder_names(Folder& folder, void (*each)(const char* name, void* context), void* context) {
    return dos_folder_names(folder->dos_path[0] != '\0' ? folder->dos_path : ".", each, context);
}

} // namespace dulvan
