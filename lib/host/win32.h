// What the Windows files of the host layer share: handles, wide names, and the folder held
// open.
#pragma once

#include <cstdio>
#include <string>

#include <windows.h>

#include <dulvan/file.h>
#include <dulvan/folder.h>

namespace dulvan {

// A folder held open without sharing deletion, so that neither it nor a folder above it can
// be renamed or removed meanwhile; and the DOS path it was opened by, which every step in it
// names.
struct FolderHandle {
    HANDLE handle;
    char dos_path[512];
};

namespace host_detail {

// The host path of a DOS path: a mapped drive's folder in place of the drive; false for an
// empty path.
bool resolve(const char* dos_path, std::string* host_path);

// The text in the system's ANSI code page, as wide characters.
std::wstring wide(const std::string& text);

// Wide characters back in the system's ANSI code page; empty when they cannot be converted.
std::string narrow(const wchar_t* text);

// The stream's handle; INVALID_HANDLE_VALUE for none.
HANDLE handle_of(File& stream);

// Whether the handle is of a file on a disk, not a folder or device.
bool is_disk_file(HANDLE handle);

// Turns an open handle into a stream; null (the handle closed) on failure.
std::FILE* stream_of(HANDLE handle, const char* mode, int flags);

// Deletes a file's name at once, even while it is still open elsewhere.
bool remove_name(const std::wstring& name);

// A disk file at the DOS path, shared for renaming too; INVALID_HANDLE_VALUE when it cannot be
// opened or is no such file.
HANDLE open_disk_file(const char* dos_path, DWORD access, DWORD creation, DWORD attributes);

// Whether a failed open or rename says that another program holds the file.
bool in_use(DWORD error);

// The DOS path of name in the folder.
std::string in_folder(const Folder& folder, const char* name);

} // namespace host_detail

} // namespace dulvan
