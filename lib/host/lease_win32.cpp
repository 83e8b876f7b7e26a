// The work-file claim on Windows, where an open that shares no writing stands in for a lease.
#include "host/lease.h"

#include <string>

#include <fcntl.h>
#include <windows.h>

#include <dulvan/file.h>

#include "host/win32.h"

namespace dulvan {

using namespace host_detail;

namespace {

// The work file, created new: claimed, or failed when it cannot be made a stream. False, with
// the stream untouched, when it cannot be created (as when it exists).
bool create_work_file(const std::wstring& name, File* stream, WorkClaim* claim) {
    // Shared for deletion only, so that an interruption can still delete it while it is open;
    // a new file, so that nothing a dead run left is ever written into.
    HANDLE handle =
        CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    std::FILE* file = stream_of(handle, "r+b", _O_BINARY);
    if (file == nullptr) DeleteFileW(name.c_str());
    stream->reset(file);
    *claim = file != nullptr ? WorkClaim::claimed : WorkClaim::failed;
    return true;
}

// A work file that exists: busy while a run still going holds it (without read sharing; whatever
// else has it open, this run when it is a link to the log, shares reading), else removed, a dead
// run's. claimed when it is gone and may be created again.
WorkClaim take_over_stale(const std::wstring& name) {
    HANDLE stale = CreateFileW(name.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (stale == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_SHARING_VIOLATION) return WorkClaim::busy;
        return GetLastError() == ERROR_FILE_NOT_FOUND ? WorkClaim::claimed : WorkClaim::failed;
    }
    bool regular = is_disk_file(stale);
    CloseHandle(stale);
    if (!regular) return WorkClaim::not_file;
    if (!remove_name(name) && GetLastError() != ERROR_FILE_NOT_FOUND) return WorkClaim::failed;
    return WorkClaim::claimed;
}

} // namespace

WorkClaim host_claim_work_file(Folder& folder, const char* work_name, File* stream) {
    std::string dos_path = in_folder(folder, work_name);
    std::string path;
    if (!resolve(dos_path.c_str(), &path)) return WorkClaim::failed;
    std::wstring name = wide(path);
    DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return WorkClaim::not_file;
    for (int attempt = 0; attempt < 16; ++attempt) {
        WorkClaim claim = WorkClaim::failed;
        if (create_work_file(name, stream, &claim)) return claim;
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            return WorkClaim::failed;
        claim = take_over_stale(name);
        if (claim != WorkClaim::claimed) return claim;
    }
    return WorkClaim::busy;
}

HostLease host_take_lease(File&, const char* dos_path) {
    // Windows has no leases. A program that has the file open for writing shows by refusing
    // an open that does not share writing; nothing holds the others off afterwards.
    std::string path;
    if (!resolve(dos_path, &path)) return HostLease::busy;
    HANDLE probe =
        CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE)
        return in_use(GetLastError()) ? HostLease::busy : HostLease::unguarded;
    CloseHandle(probe);
    return HostLease::unguarded;
}

bool host_lease_broken(File&) {
    return false;
}

bool host_lease_in_force(File&) {
    return false;
}

bool host_find_holder_in(Folder&, const char*, RewriteHolder* holder) {
    *holder = RewriteHolder{};
    return false;
}

bool host_find_holder(File&, RewriteHolder* holder) {
    *holder = RewriteHolder{};
    return false;
}

void host_drop_lease(File&) {}

void host_sleep_ms(int milliseconds) {
    Sleep(static_cast<DWORD>(milliseconds));
}

} // namespace dulvan
