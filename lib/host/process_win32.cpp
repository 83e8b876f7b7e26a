// Child programs on Windows, started by CreateProcess with their standard handles given.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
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

namespace {

// The environment block of the variables that the list names, matched in any case as the
// system matches them; empty (a block of no variables) when there are none.
std::wstring kept_environment(const char* const* names) {
    std::wstring block;
    wchar_t* all = GetEnvironmentStringsW();
    for (const wchar_t* entry = all; names != nullptr && entry != nullptr && *entry != L'\0';
         entry += std::wcslen(entry) + 1) {
        const wchar_t* equals = std::wcschr(entry + 1, L'='); // "=C:" entries begin with one
        if (equals == nullptr) continue;
        std::wstring name(entry, static_cast<std::size_t>(equals - entry));
        for (const char* const* wanted = names; *wanted != nullptr; ++wanted) {
            std::wstring pattern = wide(*wanted);
            bool prefix = !pattern.empty() && pattern.back() == L'*';
            if (prefix) pattern.pop_back();
            if ((prefix ? name.size() >= pattern.size() : name.size() == pattern.size()) &&
                _wcsnicmp(name.c_str(), pattern.c_str(), pattern.size()) == 0) {
                block += entry;
                block += L'\0';
                break;
            }
        }
    }
    if (all != nullptr) FreeEnvironmentStringsW(all);
    if (block.empty()) block += L'\0';
    block += L'\0';
    return block;
}

// Hands on what the pipe holds now; false once it has ended.
bool drain(HANDLE pipe, int stream, const WatchedChild& child) {
    char buffer[4096];
    for (;;) {
        DWORD waiting = 0, got = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr)) return false;
        if (waiting == 0) return true;
        if (!ReadFile(pipe, buffer, waiting < sizeof buffer ? waiting : sizeof buffer, &got,
                      nullptr) ||
            got == 0)
            return false;
        if (child.output != nullptr) child.output(child.context, stream, buffer, got);
    }
}

// Starts the program with its standard output and error on pipes whose reading ends are
// reads, its input the null device, the environment kept for it and the child's folder as its
// working folder; false when it could not be started.
bool start_watched(const char* const* arguments, const WatchedChild& child, HANDLE (&reads)[2],
                   PROCESS_INFORMATION* process) {
    std::wstring line;
    for (const char* const* argument = arguments; *argument != nullptr; ++argument)
        append_argument(line, wide(*argument));
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE writes[2] = {nullptr, nullptr};
    bool piped = true;
    for (int i = 0; i < 2; ++i)
        piped = piped && CreatePipe(&reads[i], &writes[i], &inherited, 0) &&
                SetHandleInformation(reads[i], HANDLE_FLAG_INHERIT, 0);
    std::fflush(stdout);
    std::fflush(stderr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_input();
    startup.hStdOutput = writes[0];
    startup.hStdError = writes[1];
    std::wstring environment = kept_environment(child.environment);
    std::string folder_path;
    std::wstring folder;
    if (child.folder != nullptr && resolve(folder_dos_path(*child.folder), &folder_path))
        folder = wide(folder_path);
    std::wstring program = wide(arguments[0]);
    bool bare = program.find_first_of(L"\\/:") == std::wstring::npos;
    bool started = piped && startup.hStdInput != nullptr &&
                   CreateProcessW(bare ? nullptr : program.c_str(), &line[0], nullptr, nullptr,
                                  TRUE, CREATE_UNICODE_ENVIRONMENT, &environment[0],
                                  folder.empty() ? nullptr : folder.c_str(), &startup, process);
    close_handle(startup.hStdInput);
    for (HANDLE& write : writes)
        close_handle(write);
    return started;
}

// Passes on what the started program writes until it ends, ending it at the time limit.
void watch_until_end(PROCESS_INFORMATION& process, HANDLE (&reads)[2], const WatchedChild& child,
                     WatchedEnd* end) {
    bool open[2] = {true, true};
    ULONGLONG began = GetTickCount64();
    for (;;) {
        DWORD waited = WaitForSingleObject(process.hProcess, 20);
        for (int i = 0; i < 2; ++i)
            if (open[i]) open[i] = drain(reads[i], i + 1, child);
        DWORD code = 0;
        if (waited != WAIT_TIMEOUT) {
            end->status = waited == WAIT_OBJECT_0 && GetExitCodeProcess(process.hProcess, &code)
                              ? static_cast<int>(code)
                              : -1;
            return;
        }
        if (child.time_limit_ms > 0 && !end->out_of_time &&
            GetTickCount64() - began >= child.time_limit_ms) {
            end->out_of_time = true;
            TerminateProcess(process.hProcess, 1);
        }
    }
}

} // namespace

WatchedEnd run_program_watched(const char* const* arguments, const WatchedChild& child) {
    WatchedEnd end;
    if (arguments == nullptr || arguments[0] == nullptr) return end;
    HANDLE reads[2] = {nullptr, nullptr};
    PROCESS_INFORMATION process{};
    if (start_watched(arguments, child, reads, &process)) {
        watch_until_end(process, reads, child, &end);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    for (HANDLE& read : reads)
        close_handle(read);
    return end;
}

MonitorEnd run_monitored(unsigned long, unsigned long) {
    MonitorEnd end;
    end.worker = true; // no other user's identity is taken here
    return end;
}

int limit_process(unsigned) {
    return 0;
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
