// The parts of the host layer that are the same on every host.
#include "host.h"

#include <cstdlib>
#include <new>

#include "bytes.h"
#include "host_internal.h"

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define HOST_X86_GNU 1
#endif

namespace dulvan {

namespace {

HostTrace trace_hook = nullptr;

} // namespace

bool dos_has_drive(const char* path) {
    char c = path[0];
    return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && path[1] == ':';
}

DosDriveVariable dos_drive_variable(const char* path) {
    DosDriveVariable variable = {"DOS_DRIVE_?"};
    // Overwrites the question mark, the last character before the NUL: c:\BBS gives DOS_DRIVE_C.
    variable.name[sizeof variable.name - 2] = ascii_upper(path[0]);
    return variable;
}

const char* dos_drive_folder(const char* path) {
    if (!dos_has_drive(path)) return nullptr;
    const char* folder = std::getenv(dos_drive_variable(path).name);
    // A variable that is set but empty counts as no mapping.
    return folder != nullptr && folder[0] != '\0' ? folder : nullptr;
}

namespace host_detail {

void trace(const char* event, const char* dos_path) {
    if (trace_hook != nullptr) trace_hook(event, dos_path);
}

} // namespace host_detail

int file_close(File& stream) {
    // Ownership leaves the File first, so that its deleter cannot close the stream a second time.
    std::FILE* file = stream.release();
    if (file == nullptr) return -1;
    bool failed = std::ferror(file) != 0;
    // An error left by an earlier write counts as well, and the stream is closed even when the
    // flush fails.
    if (std::fflush(file) != 0 || std::ferror(file) != 0) failed = true;
    if (std::fclose(file) != 0) failed = true;
    return failed ? -1 : 0;
}

void host_set_trace(HostTrace trace) {
    trace_hook = trace;
}

bool host_cpu_has_clmul() {
#ifdef HOST_X86_GNU
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
#else
    return false;
#endif
}

bool host_cpu_has_vpclmul() {
#ifdef HOST_X86_GNU
    // Includes the narrower test because the wide folds hand their lanes to the 128-bit code to
    // finish.
    return host_cpu_has_clmul() && __builtin_cpu_supports("avx2") &&
           __builtin_cpu_supports("vpclmulqdq");
#else
    return false;
#endif
}

bool host_cpu_has_avx512_vpclmul() {
#ifdef HOST_X86_GNU
    return host_cpu_has_vpclmul() && __builtin_cpu_supports("avx512f");
#else
    return false;
#endif
}

// The alignment must equal the one page_buffer allocates with.
void PageBufferDeleter::operator()(unsigned char* buffer) const {
    ::operator delete[](buffer, std::align_val_t(4096));
}

// Runs work on the calling thread and on at most three helpers, all given the same context, and
// returns when all have ended. A thread that fails to start ends the starting, so work must be
// able to finish on the caller alone.
void work_together(void (*work)(void*), void* context, int helpers) {
    constexpr int most_helpers = 3;
    Thread* threads[most_helpers];
    int started = 0;
    while (started < helpers && started < most_helpers &&
           (threads[started] = start_thread(work, context)) != nullptr)
        ++started;
    work(context);
    for (int i = 0; i < started; ++i)
        join_thread(threads[i]);
}

// Null when memory runs out, not an exception; the bytes start uninitialised.
PageBuffer page_buffer(std::size_t size) {
    return PageBuffer(new (std::align_val_t(4096), std::nothrow) unsigned char[size]);
}

} // namespace dulvan
