// DOS paths on Windows, where the system itself ignores case and knows drive letters: only
// drives that DOS_DRIVE_<LETTER> maps to a folder are rewritten.
#include "host/dos_file.h"

#include <cstring>
#include <cwchar>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <dulvan/dos_file.h>
#include <dulvan/file.h>

#include "host/trace.h"
#include "host/win32.h"

namespace dulvan {

const char host_folder_example[] = "C:\\dosbox\\c";

using namespace host_detail;

namespace host_detail {

// Carries out DOS file operations through the wide-character calls of Windows. The operations on
// files first pass their path through resolve, which swaps a mapped drive for its folder and
// leaves other paths as they are, and then widen the result from the ANSI code page; names listed
// from a folder come back through narrow. Opening runs through open_disk_file, whose handle is
// then made into a stream. An empty path is refused before the system is asked, and failure shows
// as -1, false, a missing entry or an empty File.
bool resolve(const char* dos_path, std::string* host_path) {
    if (dos_path[0] == '\0') return false;
    if (dos_has_drive(dos_path)) {
        if (const char* folder = dos_drive_folder(dos_path)) {
            *host_path = folder;
            // With C mapped to D:\data, C:\LOG\A.TXT becomes D:\data\LOG\A.TXT. Leading separators
            // are dropped, so C:A.TXT starts from the same folder as C:\A.TXT.
            const char* rest = dos_path + 2;
            while (dos_is_separator(*rest))
                ++rest;
            if (!host_path->empty() && !dos_is_separator(host_path->back())) *host_path += '\\';
            *host_path += rest;
            return true;
        }
    }
    *host_path = dos_path;
    return true;
}

std::wstring wide(const std::string& text) {
    int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    if (length <= 0) return std::wstring();
    std::wstring result(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &result[0], length);
    // A source length of -1 makes both calls count the terminating null: "AB" gives a length of 3,
    // and dropping the last character leaves the two that belong to the text.
    result.pop_back();
    return result;
}

// The reverse of wide, sized by a first call and filled by a second; a failed conversion gives an
// empty string.
std::string narrow(const wchar_t* text) {
    int length = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return std::string();
    std::string result(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, 0, text, -1, &result[0], length, nullptr, nullptr);
    result.pop_back();
    return result;
}

} // namespace host_detail

namespace host_detail {

// Deletes a file's name at once. A file that is still open elsewhere, even shared for
// deletion, keeps its name until the last handle closes; renamed aside first, it leaves the
// name free now and goes when that handle closes.
bool remove_name(const std::wstring& name) {
    // The new name stays in the same folder, so moving the file aside is a plain rename. Process
    // 1234 at tick 5678 turns LOG.TXT into LOG.TXT.~1234-5678, which keeps the names of different
    // processes apart.
    std::wstring aside = name + L".~" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                         std::to_wstring(GetTickCount());
    if (MoveFileExW(name.c_str(), aside.c_str(), 0)) return DeleteFileW(aside.c_str()) != 0;
    // Reached when the file could not be renamed; the deletion is then tried under its own name.
    return DeleteFileW(name.c_str()) != 0;
}

// A disk file at the DOS path, shared for renaming too, so that the log can be renamed while
// it is being read; INVALID_HANDLE_VALUE when it cannot be opened or is no such file.
HANDLE open_disk_file(const char* dos_path, DWORD access, DWORD creation, DWORD attributes) {
    std::string path;
    if (!resolve(dos_path, &path)) return INVALID_HANDLE_VALUE;
    HANDLE handle = CreateFileW(wide(path).c_str(), access,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                creation, attributes, nullptr);
    // The kind can only be checked on an open handle, so one that fails the check is closed here:
    // the caller gets INVALID_HANDLE_VALUE and has nothing left to close.
    if (handle != INVALID_HANDLE_VALUE && !is_disk_file(handle)) {
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

} // namespace host_detail

// Takes exactly the modes "rb", "wb" and "r+b". Only "wb" creates a file, and it empties one that
// exists; the other two need the file to be there.
File dos_open(const char* dos_path, const char* mode) {
    DWORD access = 0, creation = 0;
    int flags = _O_BINARY;
    if (std::strcmp(mode, "rb") == 0) {
        access = GENERIC_READ;
        creation = OPEN_EXISTING;
        flags |= _O_RDONLY;
    } else if (std::strcmp(mode, "wb") == 0) {
        access = GENERIC_WRITE;
        creation = CREATE_ALWAYS;
    } else if (std::strcmp(mode, "r+b") == 0) {
        access = GENERIC_READ | GENERIC_WRITE;
        creation = OPEN_EXISTING;
    } else {
        return File();
    }
    HANDLE handle = open_disk_file(dos_path, access, creation, FILE_ATTRIBUTE_NORMAL);
    return handle != INVALID_HANDLE_VALUE ? File(stream_of(handle, mode, flags)) : File();
}

bool host_is_symlink(const char* dos_path) {
    std::string path;
    if (!resolve(dos_path, &path)) return false;
    DWORD attributes = GetFileAttributesW(wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

int dos_host_path(const char* dos_path, char* dest, std::size_t size) {
    std::string path;
    // The size must leave room for the terminating null: a path of 7 characters needs a size of at
    // least 8. When it does not fit, dest is left untouched.
    if (!resolve(dos_path, &path) || path.size() >= size) return -1;
    std::memcpy(dest, path.c_str(), path.size() + 1);
    return 0;
}

bool host_exists(const char* dos_path) {
    std::string path;
    return resolve(dos_path, &path) &&
           GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

HostEntry host_entry_kind(const char* dos_path) {
    std::string path;
    if (!resolve(dos_path, &path)) return HostEntry::missing;
    DWORD attributes = GetFileAttributesW(wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return HostEntry::missing;
    // Folders are settled before the open below, because CreateFileW refuses a folder without
    // FILE_FLAG_BACKUP_SEMANTICS and the refusal would count as a regular file.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return HostEntry::other;
    // An access of 0 asks only to query the file, so neither read nor write permission is
    // requested.
    HANDLE handle =
        CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return HostEntry::regular; // there, but held by another
    bool regular = is_disk_file(handle);
    CloseHandle(handle);
    return regular ? HostEntry::regular : HostEntry::other;
}

int dos_rename(const char* from, const char* to) {
    std::string host_from, host_to;
    if (!resolve(from, &host_from) || !resolve(to, &host_to)) return -1;
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
    if (!MoveFileExW(wide(host_from).c_str(), wide(host_to).c_str(), 0)) return -1;
    host_detail::trace("rename", to);
    return 0;
}

// The move in dos_rename already refuses an existing target by itself, so both fallbacks keep the
// same contract by calling it.
int host_rename_by_link(const char* from, const char* to) {
    return dos_rename(from, to);
}

int host_rename_by_placeholder(const char* from, const char* to) {
    return dos_rename(from, to);
}

int dos_remove(const char* dos_path) {
    std::string path;
    return resolve(dos_path, &path) && remove_name(wide(path)) ? 0 : -1;
}

int dos_make_folder(const char* dos_path) {
    std::string path;
    if (!resolve(dos_path, &path)) return -1;
    std::wstring name = wide(path);
    if (CreateDirectoryW(name.c_str(), nullptr)) return 0;
    // A folder that is already there counts as success, while a file of that name gives -1.
    DWORD attributes = GetFileAttributesW(name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
               ? 0
               : -1;
}

int dos_folder_names(const char* dos_folder, void (*each)(const char* name, void* context),
                     void* context) {
    std::string path;
    if (!resolve(dos_folder, &path)) return -1;
    if (!path.empty() && !dos_is_separator(path.back())) path += '\\';
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide(path + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return -1;
    do {
        // The narrowed name is a temporary that lasts only for the call, so a callback that wants
        // to keep it must copy it.
        if (std::wcscmp(found.cFileName, L".") != 0 && std::wcscmp(found.cFileName, L"..") != 0)
            each(narrow(found.cFileName).c_str(), context);
    } while (FindNextFileW(search, &found));
    // Read before FindClose, which could change the last error. Any other error means the listing
    // broke off, and -1 is returned although some names were already passed on.
    bool whole = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(search);
    return whole ? 0 : -1;
}

// A drive without a variable still goes to the system as it stands, so none is reported as
// unmapped.
char dos_unmapped_drive(const char*) {
    return 0;
}

} // namespace dulvan
