// The work-file claim on Windows, by a lock past the file's end, and the check for other
// programs that have a file open, where there are no leases.
#include "host/lease.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <dulvan/file.h>

#include "host/folder.h"
#include "host/win32.h"

namespace dulvan {

using namespace host_detail;

namespace {

// The claim is a lock on one byte far past any end the file will reach: Windows locks are
// mandatory, so a lock on the file's bytes would refuse the nodes' writes once the work file
// is the log, while one out there holds off only another claim.
constexpr DWORD claim_offset_high = 0x7fffffff, claim_offset_low = 0xfffffffe;

// The byte the claim locks, as the lock calls take it.
OVERLAPPED claim_byte() {
    OVERLAPPED at{};
    at.Offset = claim_offset_low;
    at.OffsetHigh = claim_offset_high;
    return at;
}

bool lock_claim(HANDLE handle) {
    OVERLAPPED at = claim_byte();
    return LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) !=
           0;
}

void unlock_claim(HANDLE handle) {
    OVERLAPPED at = claim_byte();
    UnlockFileEx(handle, 0, 1, 0, &at);
}

// Whether the open file's name is being deleted: another run found it before this one locked
// it, and took it for a dead run's.
bool delete_pending(HANDLE handle) {
    FILE_STANDARD_INFO standard{};
    return !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) ||
           standard.DeletePending;
}

// The work file, created new: claimed, or failed when it cannot be made a stream. False, with
// the stream untouched, when it cannot be created (as when it exists).
bool create_work_file(const std::wstring& name, File* stream, WorkClaim* claim) {
    // Shared for everything: once it is the log, a node's open for appending must never be
    // refused while this run still holds it. A new file, so that nothing a dead run left is
    // ever written into.
    HANDLE handle =
        CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    if (!lock_claim(handle) || delete_pending(handle)) {
        CloseHandle(handle);
        *claim = WorkClaim::busy;
        return true;
    }
    std::FILE* file = stream_of(handle, "r+b", _O_BINARY);
    if (file == nullptr) DeleteFileW(name.c_str());
    stream->reset(file);
    *claim = file != nullptr ? WorkClaim::claimed : WorkClaim::failed;
    return true;
}

// A work file that exists: busy while a run still going holds its claim (or, as an older run
// did, holds it without sharing), else removed, a dead run's. claimed when it is gone and may
// be created again.
WorkClaim take_over_stale(const std::wstring& name) {
    HANDLE stale = CreateFileW(name.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (stale == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_SHARING_VIOLATION) return WorkClaim::busy;
        return GetLastError() == ERROR_FILE_NOT_FOUND ? WorkClaim::claimed : WorkClaim::failed;
    }
    bool regular = is_disk_file(stale);
    if (regular && !lock_claim(stale)) {
        CloseHandle(stale);
        return WorkClaim::busy;
    }
    if (regular) unlock_claim(stale);
    CloseHandle(stale);
    if (!regular) return WorkClaim::not_file;
    if (!remove_name(name) && GetLastError() != ERROR_FILE_NOT_FOUND) return WorkClaim::failed;
    return WorkClaim::claimed;
}

// Whether a process other than this one has the file open, as the system lists them without
// opening the file against anyone: 1 when one does, 0 when none, -1 when the system cannot
// tell (wine, some network filesystems).
int others_using(const std::string& path) {
    using QueryInformationFile = LONG(WINAPI*)(HANDLE, void*, void*, ULONG, ULONG);
    constexpr ULONG process_ids_using_file = 47; // FileProcessIdsUsingFileInformation
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto query = ntdll != nullptr ? reinterpret_cast<QueryInformationFile>(reinterpret_cast<void*>(
                                        GetProcAddress(ntdll, "NtQueryInformationFile")))
                                  : nullptr;
    if (query == nullptr) return -1;
    // Asking for the attributes only takes no part in sharing: no open of another is refused.
    HANDLE asker = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (asker == INVALID_HANDLE_VALUE) return -1;
    // The list: a count, then the processes' numbers, each the size of a pointer.
    alignas(ULONG_PTR) unsigned char list[4096];
    ULONG_PTR status_block[2] = {0, 0};
    LONG status = query(asker, status_block, list, sizeof list, process_ids_using_file);
    CloseHandle(asker);
    if (status != 0) return -1;
    ULONG count = 0;
    std::memcpy(&count, list, sizeof count);
    const std::size_t first = sizeof(ULONG_PTR);
    for (ULONG i = 0; i < count && first + (i + 1) * sizeof(ULONG_PTR) <= sizeof list; ++i) {
        ULONG_PTR id = 0;
        std::memcpy(&id, list + first + i * sizeof(ULONG_PTR), sizeof id);
        if (id != 0 && id != GetCurrentProcessId()) return 1;
    }
    return 0;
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

HostLease host_take_lease(File&, const char* dos_path, LeaseName name) {
    // Windows has no leases, and nothing holds the others off. The system's list of the file's
    // users tells whether another program has it open. Where it cannot tell, a file that
    // others open by this name is not checked at all: an open that refused to share writing
    // would refuse a node's open meanwhile, and the rename that replaces it is refused while
    // a node holds it anyway. A name only this run opens is checked by such an open.
    std::string path;
    if (!resolve(dos_path, &path)) return HostLease::busy;
    int listed = others_using(path);
    if (listed >= 0) return listed > 0 ? HostLease::busy : HostLease::unguarded;
    if (name == LeaseName::shared) return HostLease::unguarded;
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

namespace {

// The one stream held so (one rewrite at a time in a process), and the host paths to open it
// by again: resolved while the hold is taken, so that letting go, when nodes wait, is one open.
struct HeldAlone {
    std::FILE* stream = nullptr;
    std::wstring path, later_path;
} held_alone;

// Opens the file at the host path for reading and writing, sharing its writing or not, at the
// place at; null when it cannot be.
File open_at(const std::wstring& path, bool share_writing, long long at, DWORD* error) {
    DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE | (share_writing ? FILE_SHARE_WRITE : 0);
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    *error = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (handle == INVALID_HANDLE_VALUE) return File();
    File stream(stream_of(handle, "r+b", _O_BINARY | _O_RDWR));
    if (stream && (std::setvbuf(stream.get(), nullptr, _IONBF, 0) != 0 ||
                   _lseeki64(_fileno(stream.get()), at, SEEK_SET) != at))
        stream.reset();
    return stream;
}

} // namespace

int host_hold_alone(File& stream, Folder& folder, const char* name, const char* later_name) {
    std::string path, later_path;
    long long at = stream ? _lseeki64(_fileno(stream.get()), 0, SEEK_CUR) : -1;
    if (at < 0 || !resolve(in_folder(folder, name).c_str(), &path) ||
        !resolve(in_folder(folder, later_name).c_str(), &later_path) ||
        std::fflush(stream.get()) != 0)
        return -1;
    // Its own handle shares writing, which a handle that does not cannot be opened beside: it
    // goes first, and the other takes its place.
    stream.reset();
    DWORD error = ERROR_SUCCESS;
    File alone = open_at(wide(path), false, at, &error);
    if (alone) {
        stream = std::move(alone);
        held_alone = HeldAlone{stream.get(), wide(path), wide(later_path)};
        return 0;
    }
    // Shared again as before: a node's open of a moment may refuse that too, and is waited out.
    bool refused = in_use(error);
    for (int tries = 0; tries < 100 && !stream; ++tries) {
        stream = open_at(wide(path), true, at, &error);
        if (!stream) Sleep(1);
    }
    return refused && stream ? 1 : -1;
}

bool host_holds_alone(File& stream) {
    return stream && stream.get() == held_alone.stream;
}

void host_share_again(File& stream, bool renamed) {
    if (!host_holds_alone(stream)) return;
    HeldAlone held = held_alone;
    held_alone = HeldAlone{};
    long long at = _lseeki64(_fileno(stream.get()), 0, SEEK_CUR);
    stream.reset();
    DWORD error = ERROR_SUCCESS;
    if (at >= 0) stream = open_at(renamed ? held.later_path : held.path, true, at, &error);
}

} // namespace dulvan
