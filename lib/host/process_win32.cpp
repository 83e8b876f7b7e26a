// Child programs on Windows, started by CreateProcess with their standard handles given.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <io.h>
#include <windows.h>

#include <dulvan/process.h>

#include "host/win32.h"

namespace dulvan {

using namespace host_detail;

namespace {

// One argument as the C runtime's parser of a command line reads it back: quoted when it
// holds a space, a tab or a quote or is empty, a quote escaped by a backslash, and the
// backslashes before a quote (or before the closing one) doubled.
void append_argument(std::wstring& line, const std::wstring& argument) {
    if (!line.empty()) line += L' ';
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') backslashes = backslashes * 2 + 1;
        line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// An inheritable duplicate of a stream's handle for the child, or of this process's own
// standard handle for null; null when it cannot be had.
HANDLE child_handle(File* stream, DWORD own) {
    HANDLE source = GetStdHandle(own);
    if (stream != nullptr) {
        if (!*stream || std::fflush(stream->get()) != 0) return nullptr;
        source = handle_of(*stream);
    }
    HANDLE copy = nullptr;
    if (source == nullptr || source == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

void close_handle(HANDLE handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

int wait_for(const PROCESS_INFORMATION& process) {
    DWORD code = 0;
    bool ended = WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                 GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return ended ? static_cast<int>(code) : -1;
}

// The null device for the child's standard input, inheritable; null when it cannot be had.
HANDLE null_input() {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE device = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inherited, OPEN_EXISTING, 0, nullptr);
    return device == INVALID_HANDLE_VALUE ? nullptr : device;
}

int start_and_wait(const char* const* arguments, File* out, File* err, bool apart) {
    if (arguments == nullptr || arguments[0] == nullptr) return -1;
    std::wstring line;
    for (const char* const* argument = arguments; *argument != nullptr; ++argument)
        append_argument(line, wide(*argument));
    std::fflush(stdout);
    std::fflush(stderr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // None is no fault for a child given this process's own.
    startup.hStdInput = apart ? null_input() : child_handle(nullptr, STD_INPUT_HANDLE);
    startup.hStdOutput = child_handle(out, STD_OUTPUT_HANDLE);
    startup.hStdError = child_handle(err, STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    bool ready = (!apart || startup.hStdInput != nullptr) &&
                 (out == nullptr || startup.hStdOutput != nullptr) &&
                 (err == nullptr || startup.hStdError != nullptr);
    // The system looks a bare name up itself: beside this program first, then on PATH.
    std::wstring program = wide(arguments[0]);
    bool bare = program.find_first_of(L"\\/:") == std::wstring::npos;
    bool started = ready && CreateProcessW(bare ? nullptr : program.c_str(), &line[0], nullptr,
                                           nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    close_handle(startup.hStdInput);
    close_handle(startup.hStdOutput);
    close_handle(startup.hStdError);
    return started ? wait_for(process) : -1;
}

} // namespace

int run_program(const char* const* arguments, File* out, File* err) {
    return start_and_wait(arguments, out, err, false);
}

int run_program_apart(const char* const* arguments, File* out, File* err) {
    if (out == nullptr || err == nullptr) return -1;
    return start_and_wait(arguments, out, err, true);
}

void close_inherited_descriptors() {}

int program_beside_self(const char* name, char* dest, std::size_t size) {
    if (size > 0) dest[0] = '\0';
    char self[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
    if (length == 0 || length >= sizeof self) return -1;
    std::string path(self, length);
    std::size_t separator = path.find_last_of("\\/");
    if (separator == std::string::npos) return -1;
    path.resize(separator + 1);
    path += name;
    path += ".exe";
    DWORD attributes = GetFileAttributesW(wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        path.size() >= size)
        return -1;
    std::memcpy(dest, path.c_str(), path.size() + 1);
    return 0;
}

int set_environment(const char* name, const char* value) {
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

} // namespace dulvan
