#include "support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "bytes.h"
#include <dulvan/user_index.h>

using namespace dulvan;

namespace fs = std::filesystem;

// A file that cannot be opened gives empty bytes, so a caller that must tell missing from empty
// has to check for existence itself.
Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads from the stream's current position. A read error ends the loop just as the end of the file
// does.
std::string read_rest(std::FILE* stream) {
    std::string text;
    char buffer[256];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0)
        text.append(buffer, got);
    return text;
}

// Replaces any old content. The assertion leaves only this helper: the failure is recorded as
// fatal, but the calling test goes on unless it checks for it.
void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

void write_file(const fs::path& path, const std::string& text) {
    write_file(path, Bytes(text.begin(), text.end()));
}

// Compares with the names as the folder lists them, so "LOG.DAT" does not match "log.dat" even on
// a filesystem that ignores case, where fs::exists would say yes. A folder that cannot be read
// counts as having no such entry.
bool has_entry(const fs::path& folder, const std::string& name) {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error))
        if (entry.path().filename().string() == name) return true;
    return false;
}

// An empty path means that no such folder was set up for this run.
fs::path full_folder() {
    const char* folder = std::getenv("DULVAN_TEST_FULL_FOLDER");
    return folder != nullptr ? fs::path(folder) : fs::path();
}

// Finds the free room by filling the folder until a write fails. The result is a multiple of 4096;
// 0 means either that not one chunk fitted or that 256 MiB went in without reaching the end, so
// the folder is no use as a small one.
std::uintmax_t room_in(const fs::path& folder) {
    fs::path filler = folder / "ROOM.TMP";
    std::uintmax_t room = 0;
    {
        // Each chunk is flushed so that a full disk shows at the chunk that did not fit, not later
        // from the stream's buffer. The inner scope closes the file before it is removed, which
        // Windows requires.
        std::ofstream out(filler, std::ios::binary);
        std::vector<char> chunk(4096, 'r');
        while (room < (256u << 20) &&
               out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())).flush())
            room += chunk.size();
    }
    fs::remove(filler);
    return room < (256u << 20) ? room : 0;
}

// A null value removes the variable on both platforms.
void set_env(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value != nullptr ? value : ""); // an empty value removes the variable
#else
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

void set_env(const char* name, const fs::path& value) {
    set_env(name, value.string().c_str());
}

// Made absolute before any test changes the working directory.
static const std::string program_path = fs::absolute(DULVAN_PROGRAM).string();

std::string dulvan_program() {
    return program_path;
}

#ifndef _WIN32
// A copy of the program that any user may run, for the runs as another user: the build may sit
// in a folder that user cannot enter, such as a clone in root's home. Made at the first such
// run, removed when the tests end (by the process that made it, not a forked child).
static fs::path program_copy_folder;
static pid_t program_copy_maker = 0;
// Its destructor runs at normal process exit. Being declared after the two variables it reads, it
// is destroyed before the folder's path is.
static struct RemoveProgramCopy {
    ~RemoveProgramCopy() {
        std::error_code ignored;
        if (!program_copy_folder.empty() && getpid() == program_copy_maker)
            fs::remove_all(program_copy_folder, ignored);
    }
} remove_program_copy;

// The folder is made once, by the static's initializer, and later calls reuse it and the copy
// inside. If the copy fails, the original path is returned, which still works where the other user
// can reach it.
std::string program_any_user_runs(const std::string& program) {
    static fs::path folder = [] {
        fs::path made = fs::temp_directory_path() / ("dulvan-program-" + std::to_string(getpid()));
        std::error_code error;
        fs::create_directories(made, error);
        program_copy_folder = made;
        program_copy_maker = getpid();
        // Set explicitly because the umask may have taken these rights away when the folder was
        // created.
        fs::permissions(made,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec,
                        error);
        return made;
    }();
    fs::path to = folder / fs::path(program).filename();
    std::error_code error;
    if (!fs::exists(to)) fs::copy_file(program, to, fs::copy_options::overwrite_existing, error);
    return error ? program : to.string();
}
#endif

// Removes the settings that would lead the library to real folders of the machine, or to those of
// an earlier test.
static void clear_library_env() {
    set_env("PROBOARD", nullptr);
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        std::string name = std::string("DOS_DRIVE_") + letter;
        set_env(name.c_str(), nullptr);
    }
}

void TempDirTest::SetUp() {
    // create_directory returns false for a folder that already exists, so another run's folder is
    // not taken over; a new random name is tried instead, up to 100 times.
    std::random_device random;
    for (int attempt = 0; dir.empty() && attempt < 100; ++attempt) {
        fs::path candidate =
            fs::temp_directory_path() / ("dulvan-test-" + std::to_string(random()));
        if (fs::create_directory(candidate)) dir = candidate;
    }
    ASSERT_FALSE(dir.empty());
    // Saved before the change so that TearDown can go back. From here on, relative paths land in
    // the test's own folder.
    old_cwd = fs::current_path();
    fs::current_path(dir);
    clear_library_env();
}

// The working directory has to be left before the folder is removed, since Windows refuses to
// delete a current directory. Removal errors are ignored and do not fail the test.
void TempDirTest::TearDown() {
    clear_library_env();
    fs::current_path(old_cwd);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

// Builds a block with the directory as zero-ended text at offset 239. The bytes before it get a
// pattern, i * 7 modulo 256 (byte 40 is 24), so that a change to them can be noticed; the rest are
// spaces. A small size cuts the text, or its zero, without complaint.
Bytes config_block(const std::string& data_directory, std::size_t size) {
    Bytes block(size, 0x20);
    for (std::size_t i = 0; i < 239 && i < size; ++i)
        block[i] = static_cast<unsigned char>(i * 7);
    for (std::size_t i = 0; i < data_directory.size() && 239 + i < size; ++i)
        block[239 + i] = static_cast<unsigned char>(data_directory[i]);
    if (239 + data_directory.size() < size) block[239 + data_directory.size()] = 0;
    return block;
}

// The entries follow the order of the names, each encoded to index_entry_size bytes, so a name's
// position is also its record number counted from zero.
Bytes index_of(const std::vector<std::string>& names) {
    Bytes bytes;
    for (const std::string& name : names) {
        UserIndexEntry entry;
        make_index_entry(&entry, name.c_str(), "");
        unsigned char raw[index_entry_size];
        encode_index_entry(entry, raw);
        bytes.insert(bytes.end(), raw, raw + sizeof raw);
    }
    return bytes;
}

// A 200-byte record with the name at offset 9. The seed varies the filler so that records with the
// same name can still be told apart.
Bytes log_record(const std::string& name, unsigned seed) {
    Bytes record(200);
    for (std::size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<unsigned char>(seed * 31 + i * 13 + 1);
    // The name field runs from 9 to the end, 191 bytes. "Alice" fills 9 to 13 and gets a zero at
    // 14, with filler left behind it; a name of 191 bytes or more is cut and has no zero.
    std::size_t length = std::min<std::size_t>(name.size(), 191);
    for (std::size_t i = 0; i < length; ++i)
        record[9 + i] = static_cast<unsigned char>(name[i]);
    if (length < 191) record[9 + length] = 0;
    return record;
}

Bytes concat(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

static std::string slurp_and_remove(const fs::path& path) {
    Bytes bytes = read_file(path);
    fs::remove(path);
    return std::string(bytes.begin(), bytes.end());
}

// The console writes "\n" as CR LF on Windows; the tests compare lines.
static std::string without_carriage_returns(const std::string& text) {
    // Only a CR directly before LF is dropped: "a\r\nb\rc" becomes "a\nb\rc".
    std::string lines;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lines += text[i];
    return lines;
}

std::string lines_of(const fs::path& path) {
    Bytes bytes = read_file(path);
    return without_carriage_returns(std::string(bytes.begin(), bytes.end()));
}

// Reads and removes the capture files; standard output was a pipe when broken_pipe is set.
static void collect_output(RunResult* result, const fs::path& out_path, const fs::path& err_path,
                           bool broken_pipe) {
    // With a broken pipe the capture file never received the output, so it is only removed. The
    // raw texts are kept beside the normalized ones for tests that compare exact bytes.
    result->raw_out = broken_pipe ? std::string() : slurp_and_remove(out_path);
    if (broken_pipe) fs::remove(out_path);
    result->raw_err = slurp_and_remove(err_path);
    result->out = without_carriage_returns(result->raw_out);
    result->err = without_carriage_returns(result->raw_err);
}

#ifdef _WIN32

// Windows quoting of one argument, as the C runtime splits a command line again.
static std::string quote_argument(const std::string& arg) {
    // An empty argument must be quoted too, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote: n of them become 2n + 1 there, the last one
        // escaping the quote itself, and stay n before any other character.
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

// The handle is inheritable because the child gets it as a standard output. Failure is
// INVALID_HANDLE_VALUE, not null.
static HANDLE inheritable_file(const fs::path& path) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Starts the program with the options' arguments, environment and folder, and the given
// standard output and error.
static BOOL create_child(const RunOptions& options, HANDLE out, HANDLE err, DWORD flags,
                         PROCESS_INFORMATION* process) {
    std::string command;
    std::string executable = program_path;
    // An explicit command replaces the program and its arguments. Otherwise the executable and
    // argv0 are separate, so the program can be started under another name; empty_argv leaves the
    // command line empty.
    if (!options.command.empty()) {
        executable = options.command[0];
        for (const std::string& word : options.command)
            command += (command.empty() ? "" : " ") + quote_argument(word);
    } else if (!options.empty_argv) {
        command = quote_argument(options.argv0);
        for (const std::string& arg : options.args)
            command += " " + quote_argument(arg);
    }
    // The block is a row of zero-ended strings closed by one more zero.
    std::string environment;
    for (const std::string& var : options.env)
        environment += var + '\0';
    // Passed on although the child otherwise gets only the listed variables, because parts of
    // Windows need SystemRoot to find system libraries.
    if (const char* root = std::getenv("SystemRoot"))
        environment += std::string("SystemRoot=") + root + '\0';
    environment += '\0';
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = INVALID_HANDLE_VALUE;
    startup.hStdOutput = out;
    startup.hStdError = err;
    std::string cwd = options.cwd.string();
    return CreateProcessA(executable.c_str(), command.data(), nullptr, nullptr, TRUE, flags,
                          environment.data(), cwd.empty() ? nullptr : cwd.c_str(), &startup,
                          process);
}

// File size limits are not offered here; -2 is also the result elsewhere when the body could not
// be run.
int run_with_file_size_limit(long long, const std::function<int()>&) {
    return -2;
}

RunResult run_dulvan(const RunOptions& options) {
    RunResult result;
    fs::path out_path =
        fs::temp_directory_path() / ("dulvan-out-" + std::to_string(GetCurrentProcessId()));
    fs::path err_path =
        fs::temp_directory_path() / ("dulvan-err-" + std::to_string(GetCurrentProcessId()));
    HANDLE out = inheritable_file(out_path);
    HANDLE err = inheritable_file(err_path);
    // The read end is closed before the child starts, so its first write to standard output fails.
    if (options.stdout_broken_pipe) {
        CloseHandle(out);
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE read_end = nullptr;
        CreatePipe(&read_end, &out, &inherit, 0);
        CloseHandle(read_end); // nobody will ever read it
    }
    PROCESS_INFORMATION process{};
    BOOL started = create_child(options, out, err, 0, &process);
    CloseHandle(out);
    CloseHandle(err);
    if (!started) {
        ADD_FAILURE() << "cannot run " << program_path;
        return result;
    }
    // TerminateProcess only requests the end. The second wait makes sure the process is gone
    // before its capture files are read and deleted.
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(options.timeout_seconds) * 1000) !=
        WAIT_OBJECT_0) {
        result.timed_out = true;
        TerminateProcess(process.hProcess, 255);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    result.status = static_cast<int>(status);
    collect_output(&result, out_path, err_path, options.stdout_broken_pipe);
    return result;
}

// The requested size of the pipe's buffer; wait_until_output_blocks takes the same number as the
// mark of a full pipe.
constexpr DWORD child_pipe_size = 4096;

Child start_dulvan(const RunOptions& options) {
    Child child;
    child.err_path =
        fs::temp_directory_path() / ("dulvan-err-" + std::to_string(GetCurrentProcessId()));
    HANDLE err = inheritable_file(child.err_path);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (err == INVALID_HANDLE_VALUE ||
        !CreatePipe(&read_end, &write_end, &inherit, child_pipe_size)) {
        ADD_FAILURE() << "cannot make the child's outputs";
        return child;
    }
    // If the child inherited the read end, its own copy would keep the pipe open after the test
    // closed this one.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    PROCESS_INFORMATION process{};
    // A group of its own, so that a console event can be sent to the child alone.
    BOOL started = create_child(options, write_end, err, CREATE_NEW_PROCESS_GROUP, &process);
    CloseHandle(write_end);
    CloseHandle(err);
    if (!started) {
        CloseHandle(read_end);
        ADD_FAILURE() << "cannot run " << program_path;
        return child;
    }
    CloseHandle(process.hThread);
    // The process id is also the id of its new group, which is what interrupt_child sends the
    // event to.
    child.pid = process.dwProcessId;
    child.process = reinterpret_cast<long long>(process.hProcess);
    child.out = reinterpret_cast<long long>(read_end);
    return child;
}

RunResult finish_dulvan(Child* child, int timeout_seconds) {
    RunResult result;
    HANDLE process = reinterpret_cast<HANDLE>(child->process);
    // Without a process, only the pipe and the error capture are left to clean up.
    if (child->process != -1) {
        if (WaitForSingleObject(process, static_cast<DWORD>(timeout_seconds) * 1000) !=
            WAIT_OBJECT_0) {
            result.timed_out = true;
            TerminateProcess(process, 255);
            WaitForSingleObject(process, INFINITE);
        }
        DWORD status = 0;
        GetExitCodeProcess(process, &status);
        result.status = static_cast<int>(status);
        CloseHandle(process);
    }
    // Closed only after the child has ended, so a child blocked on output is not released by this
    // call and runs into the timeout. The output in the pipe is dropped unread.
    if (child->out != -1) CloseHandle(reinterpret_cast<HANDLE>(child->out));
    child->out = child->process = child->pid = -1;
    result.raw_err = slurp_and_remove(child->err_path);
    result.err = without_carriage_returns(result.raw_err);
    return result;
}

bool wait_until_output_blocks(const Child& child, int timeout_seconds) {
    HANDLE process = reinterpret_cast<HANDLE>(child.process);
    // Each pass waits up to 2 ms on the process, so 500 passes make about a second. False means
    // that the child ended first or the time ran out.
    for (int waited = 0; waited < timeout_seconds * 500; ++waited) {
        DWORD queued = 0;
        if (PeekNamedPipe(reinterpret_cast<HANDLE>(child.out), nullptr, 0, nullptr, &queued,
                          nullptr) &&
            queued >= child_pipe_size)
            return true;
        if (WaitForSingleObject(process, 2) == WAIT_OBJECT_0) return false;
    }
    return false;
}

// Ctrl+Break is used because Ctrl+C is disabled in a process started in a new group. The signal
// number has no meaning here.
bool interrupt_child(const Child& child, int) {
    return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(child.pid)) != 0;
}

#else

// With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the process.
static void limit_file_size(long long limit) {
    signal(SIGXFSZ, SIG_IGN); // ignored dispositions survive exec
    rlimit rl{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    setrlimit(RLIMIT_FSIZE, &rl);
}

// The body runs in a forked child because the hard limit is lowered too, and an ordinary process
// cannot raise that again. Returns 0 when the body returned 0, -1 when it returned anything else,
// and -2 when the child could not be started or did not exit normally.
int run_with_file_size_limit(long long limit, const std::function<int()>& body) {
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        limit_file_size(limit);
        _exit(body() == 0 ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -2;
    return WEXITSTATUS(status) == 0 ? 0 : -1;
}

// The first executable match in PATH order, or an empty string.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    // The "<=" lets the last folder, which has no colon after it, be tried. In "/usr/bin:/bin" the
    // starts are 0 and 9, and the next one, 14, is past the length of 13. An empty folder name
    // leaves the bare program name, looked up in the current directory.
    for (std::size_t start = 0; start <= folders.size();) {
        std::size_t colon = folders.find(':', start);
        if (colon == std::string::npos) colon = folders.size();
        fs::path candidate = fs::path(folders.substr(start, colon - start)) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = colon + 1;
    }
    return std::string();
}

// Everything that allocates is prepared before the fork, so the child has only system calls left
// to make before execve. An explicit command takes precedence over a wrapper, and a wrapper over
// the plain or emulated start.
static pid_t spawn(const RunOptions& options, int out_fd, int err_fd) {
    std::vector<std::string> args;
    if (!options.empty_argv) {
        args.push_back(options.argv0);
        args.insert(args.end(), options.args.begin(), options.args.end());
    }
    // Run as another user, the program is one that user can reach.
    const std::string program =
        options.uid >= 0 ? program_any_user_runs(program_path) : program_path;
    std::string executable = program;
#ifdef DULVAN_EMULATOR
    // The emulator runs the program, under the invocation name asked for.
    std::vector<std::string> command;
    // The setting holds the emulator and its options separated by bars: "a|-b" gives the two words
    // "a" and "-b".
    for (std::string rest = DULVAN_EMULATOR; !rest.empty();) {
        std::size_t bar = rest.find('|');
        command.push_back(rest.substr(0, bar));
        rest = bar == std::string::npos ? std::string() : rest.substr(bar + 1);
    }
    executable = command[0];
    command.push_back("-0");
    command.push_back(options.argv0);
    command.push_back(program);
    command.insert(command.end(), options.args.begin(), options.args.end());
    args = command;
#endif
    if (!options.command.empty()) {
        executable = options.command[0];
        args = options.command;
    } else if (!options.wrapper.empty()) {
        // The wrapper's words come first, then the program and its arguments. The program is
        // started by the wrapper, so argv0 and empty_argv have no effect here.
        std::vector<std::string> command = options.wrapper;
        command.push_back(program);
        command.insert(command.end(), options.args.begin(), options.args.end());
        executable = command[0];
        args = command;
    }
    // These pointers lead into the strings of args, which must not be changed or moved until
    // execve has used them.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = options.env;
    std::vector<char*> envp;
    for (std::string& var : env)
        envp.push_back(var.data());
    envp.push_back(nullptr);

    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (options.stdout_terminal) setsid(); // the terminal becomes the child's own
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        if (options.file_size_limit >= 0) limit_file_size(options.file_size_limit);
        if (options.address_space_limit >= 0) {
            rlimit rl{static_cast<rlim_t>(options.address_space_limit),
                      static_cast<rlim_t>(options.address_space_limit)};
            setrlimit(RLIMIT_AS, &rl);
        }
        // An ignored SIGPIPE would survive exec and hide how the program behaves when its reader
        // is gone.
        signal(SIGPIPE, SIG_DFL);
        // The order matters: once setuid has given up root, the groups can no longer be changed.
        // The uid also serves as the group id.
        if (options.uid >= 0 &&
            (setgroups(0, nullptr) != 0 || setgid(options.uid) != 0 || setuid(options.uid) != 0))
            _exit(126);
        execve(executable.c_str(), argv.data(), envp.data());
        // Reached only when execve failed. 127 is the shell's code for a command not found, and
        // 126 above marks a failed preparation.
        _exit(127);
    }
    return pid;
}

// Either the exit status or the signal is filled in; the other keeps its initial value.
static void note_how_it_ended(int status, RunResult* result) {
    if (WIFEXITED(status))
        result->status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result->signal = WTERMSIG(status);
}

// Waits for the child up to the timeout, then kills it; fills in how it ended.
static void wait_child(pid_t pid, int timeout_seconds, RunResult* result) {
    int status = 0;
    // waitpid has no timeout, so the child is polled every 2 ms. After SIGKILL a blocking wait
    // collects it, so that no zombie is left.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0) {
            ADD_FAILURE() << "cannot wait for " << program_path;
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            result->timed_out = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    note_how_it_ended(status, result);
}

// A pseudo-terminal: its controlling end in *master, the terminal's own end as the result.
static int open_terminal(int* master) {
    *master = posix_openpt(O_RDWR | O_NOCTTY);
    // The terminal's own end can be opened only after grantpt and unlockpt. On failure *master may
    // already be open, and closing it is left to the caller.
    if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0) return -1;
    const char* name = ptsname(*master);
    return name != nullptr ? open(name, O_RDWR | O_NOCTTY) : -1;
}

// Opens a pair and closes it again, so that tests can skip where the system offers no
// pseudo-terminals.
bool pseudo_terminal_available() {
    int master = -1;
    int terminal = open_terminal(&master);
    if (terminal >= 0) close(terminal);
    if (master >= 0) close(master);
    return terminal >= 0;
}

// Reads what the child writes to the terminal until it has ended and nothing is left.
static std::string read_terminal(int master, pid_t pid, int timeout_seconds, RunResult* result) {
    // The terminal is read while the child runs, because a child that fills its buffer would block
    // and never end.
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    bool ended = false;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, 10) > 0) {
            char buffer[4096];
            ssize_t got = read(master, buffer, sizeof buffer);
            if (got > 0) {
                text.append(buffer, static_cast<std::size_t>(got));
                // While data keeps coming the child's state is not checked, so what it wrote just
                // before its end is still read.
                continue;
            }
            if (ended) break; // EIO once the child's end is closed
        } else if (ended) {
            break;
        }
        // The end is only noted here. The loop goes round again for output still queued, and stops
        // when a poll or read finds nothing more.
        if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
    }
    if (!ended) {
        result->timed_out = true;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    note_how_it_ended(status, result);
    return text;
}

// The process id keeps test processes running side by side apart, and the serial number keeps
// apart the runs within one process.
static fs::path capture_path(const char* what) {
    static int serial = 0;
    return fs::temp_directory_path() / ("dulvan-" + std::string(what) + "-" +
                                        std::to_string(getpid()) + "-" + std::to_string(++serial));
}

RunResult run_dulvan(const RunOptions& options) {
    RunResult result;
    fs::path out_path = capture_path("out");
    fs::path err_path = capture_path("err");
    int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out_fd < 0 || err_fd < 0) {
        ADD_FAILURE() << "cannot create capture files";
        return result;
    }
    int master = -1;
    if (options.stdout_broken_pipe) {
        int ends[2];
        if (pipe(ends) != 0) {
            ADD_FAILURE() << "cannot make a pipe";
            return result;
        }
        close(ends[0]); // nobody will ever read it
        close(out_fd);
        out_fd = ends[1];
    } else if (options.stdout_terminal) {
        int terminal = open_terminal(&master);
        if (terminal < 0) {
            ADD_FAILURE() << "cannot open a pseudo-terminal";
            return result;
        }
        winsize size{};
        size.ws_row = 24;
        size.ws_col = static_cast<unsigned short>(options.terminal_columns);
        if (options.terminal_columns > 0) ioctl(terminal, TIOCSWINSZ, &size);
        close(out_fd);
        out_fd = terminal;
        if (options.stderr_terminal) {
            close(err_fd);
            err_fd = dup(terminal);
        }
    } else if (!options.stdout_path.empty()) {
        close(out_fd);
        out_fd = open(options.stdout_path.c_str(), O_WRONLY);
        if (out_fd < 0) {
            ADD_FAILURE() << "cannot open " << options.stdout_path;
            return result;
        }
    }
    pid_t pid = spawn(options, out_fd, err_fd);
    close(out_fd);
    close(err_fd);
    if (pid < 0) {
        ADD_FAILURE() << "cannot run " << program_path;
        return result;
    }
    if (master >= 0) {
        std::string text = read_terminal(master, pid, options.timeout_seconds, &result);
        close(master);
        write_file(out_path, text);
    } else {
        wait_child(pid, options.timeout_seconds, &result);
    }
    collect_output(&result, out_path, err_path, options.stdout_broken_pipe);
    return result;
}

Child start_dulvan(const RunOptions& options) {
    Child child;
    child.err_path = capture_path("err");
    int err_fd = open(child.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int ends[2];
    if (err_fd < 0 || pipe(ends) != 0) {
        ADD_FAILURE() << "cannot make the child's outputs";
        return child;
    }
    // The child must not keep a read end across exec, or closing this one would not break the pipe
    // for it.
    fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    child.pid = spawn(options, ends[1], err_fd);
    close(ends[1]);
    close(err_fd);
    child.out = ends[0];
    if (child.pid < 0) ADD_FAILURE() << "cannot run " << program_path;
    return child;
}

RunResult finish_dulvan(Child* child, int timeout_seconds) {
    RunResult result;
    // The child is waited for before its output pipe is closed, so one that is blocked on output
    // stays blocked until it is interrupted or times out.
    if (child->pid > 0) wait_child(static_cast<pid_t>(child->pid), timeout_seconds, &result);
    if (child->out >= 0) close(static_cast<int>(child->out));
    child->out = -1;
    child->pid = -1;
    Bytes err = read_file(child->err_path);
    fs::remove(child->err_path);
    result.raw_err = std::string(err.begin(), err.end());
#ifdef DULVAN_EMULATOR
    // The emulator's own report of how its guest ended is not the program's output.
    for (std::size_t at; (at = result.raw_err.find("qemu: ")) != std::string::npos;)
        result.raw_err.erase(at, result.raw_err.find('\n', at) + 1 - at);
#endif
    result.err = result.raw_err;
    return result;
}

// The state letter of a process from /proc ('S' while it sleeps), or 0 where there is none.
static char process_state(long long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or ")", so the last ")" is
    // the one that ends it. The state letter comes after one space.
    std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

bool wait_until_output_blocks(const Child& child, int timeout_seconds) {
    int out_fd = static_cast<int>(child.out);
    int capacity = fcntl(out_fd, F_GETPIPE_SZ);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    // No count equals -1, so at least two readings are needed before the pipe can be taken as
    // stalled.
    int last_queued = -1;
    while (std::chrono::steady_clock::now() < deadline) {
        int queued = 0;
        // Blocked: the pipe nearly full, no more coming, and the child asleep.
        if (ioctl(out_fd, FIONREAD, &queued) == 0 && capacity > 0 && queued >= capacity / 2 &&
            queued == last_queued) {
            // A writer can block before the byte count reaches the capacity, so half of it is
            // enough when the child also sleeps: 32768 bytes for a pipe of 65536. Where /proc
            // tells no state, only a full pipe counts.
            char state = process_state(child.pid);
            if (state == 'S' || (state == 0 && queued >= capacity)) return true;
        }
        last_queued = queued;
        // WNOWAIT leaves an ended child to be collected by finish_dulvan. The structure starts
        // zeroed, and a process id still 0 after the call means that the child is running.
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool interrupt_child(const Child& child, int signal_number) {
    return kill(static_cast<pid_t>(child.pid), signal_number) == 0;
}

#endif

// Marks a record with 'W' and puts its number in bytes 1 to 4, lowest byte first: 258 is stored as
// 2, 1, 0, 0. The name at offset 9 is left as it was.
Bytes numbered_record(std::uint32_t number) {
    Bytes record = log_record("Alice", 99);
    for (int i = 0; i < 4; ++i)
        record[1 + i] = static_cast<unsigned char>(number >> (8 * i));
    record[0] = 'W';
    return record;
}

std::multiset<std::uint32_t> numbers_in(const Bytes& log) {
    std::multiset<std::uint32_t> numbers;
    // A record of the log's own may begin with a 'W' too: the rest tells them apart.
    const Bytes shape = numbered_record(0);
    for (std::size_t at = 0; at + 200 <= log.size(); at += 200) {
        if (log[at] != 'W' || !std::equal(shape.begin() + 5, shape.end(), log.begin() + at + 5))
            continue;
        std::uint32_t number = 0;
        for (int i = 0; i < 4; ++i)
            number |= static_cast<std::uint32_t>(log[at + 1 + i]) << (8 * i);
        numbers.insert(number);
    }
    return numbers;
}

#ifndef _WIN32

Writer start_writer(const fs::path& log) {
    return start_writer(log, WriterPace());
}

namespace {

// Waits for the nodes' turn lock, or takes none; false when it cannot be had.
bool take_turn(int turns, int how) {
    if (turns < 0) return true;
    while (flock(turns, how) != 0)
        if (errno != EINTR) return false;
    return true;
}

} // namespace

Writer start_writer(const fs::path& log, const WriterPace& pace) {
    int stop[2], count[2];
    Writer writer;
    if (pipe(stop) != 0 || pipe(count) != 0) return writer;
    writer.pid = fork();
    if (writer.pid == 0) {
        close(stop[1]);
        close(count[0]);
        fcntl(stop[0], F_SETFL, O_NONBLOCK);
        if (pace.uid >= 0 && (setgid(static_cast<gid_t>(pace.uid)) != 0 ||
                              setuid(static_cast<uid_t>(pace.uid)) != 0))
            _exit(5);
#ifdef __linux__
        if (pace.uid >= 0 && prctl(PR_SET_DUMPABLE, 1) != 0) _exit(5);
#endif
        int turns = pace.turns.empty() ? -1 : open(pace.turns.c_str(), O_RDWR | O_CREAT, 0666);
        if (!pace.turns.empty() && turns < 0) _exit(6);
        std::uint32_t written = 0;
        char byte;
        // Until told to stop, or until the test is gone (the pipe's end of file), so that no
        // writer outlives an interrupted run.
        while (read(stop[0], &byte, 1) < 0 && errno == EAGAIN) {
            if (!take_turn(turns, LOCK_EX)) _exit(7);
            int fd = open(log.c_str(), O_WRONLY);
            if (fd < 0) _exit(2);
            for (int in_open = 0; in_open < pace.records_an_open; ++in_open) {
                if (in_open > 0) {
                    // Between calls the node lets the others have their turn, the log still open.
                    if (!take_turn(turns, LOCK_UN)) _exit(7);
                    usleep(3000);
                    if (!take_turn(turns, LOCK_EX)) _exit(7);
                }
                Bytes record = numbered_record(pace.first + written);
                if (lseek(fd, 0, SEEK_END) < 0 ||
                    write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()))
                    _exit(3);
                ++written;
            }
            close(fd);
            if (!take_turn(turns, LOCK_UN)) _exit(7);
            usleep(3000);
        }
        if (write(count[1], &written, sizeof written) != sizeof written) _exit(4);
        _exit(0);
    }
    close(stop[0]);
    close(count[1]);
    writer.stop = stop[1];
    writer.count = count[0];
    return writer;
}

// Returns the number of records written, or -1 when the writer did not report or ended with an
// error. The read blocks until the writer has finished its current record, so after this call the
// log gets nothing more from it.
long long stop_writer(Writer* writer) {
    char byte = 's';
    std::uint32_t written = 0;
    bool told = write(writer->stop, &byte, 1) == 1;
    bool heard = told && read(writer->count, &written, sizeof written) == sizeof written;
    int status = 0;
    waitpid(static_cast<pid_t>(writer->pid), &status, 0);
    close(writer->stop);
    close(writer->count);
    if (!heard || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return written;
}

#endif

#ifndef _WIN32
namespace {

const char lease_break_setting[] = "/proc/sys/fs/lease-break-time";

// The lock, and the value a run that lowered the setting found there, until it put it back.
std::string machine_file(const char* name) {
    return (fs::temp_directory_path() / name).string();
}

// What the signal handler writes back: the setting's old value, as text, ready beforehand.
char saved_setting[32];
// Zero means that there is nothing to put back, so the signal handler leaves the setting alone.
std::size_t saved_length = 0;
char saved_file[4096]; // where it is kept against a kill, until it is put back

// Uses only open, write and close, which a signal handler may call. The value has to go out in a
// single write to count as set.
bool write_setting(const char* text, std::size_t length) {
    int fd = open(lease_break_setting, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool wrote = write(fd, text, length) == static_cast<ssize_t>(length);
    return close(fd) == 0 && wrote;
}

void put_back_and_end(int signal_number) {
    // The saved file is deleted only once the setting is back; otherwise it stays for the next run
    // to use.
    if (saved_length > 0 && write_setting(saved_setting, saved_length)) unlink(saved_file);
    // With the default action restored, raising the signal again ends the process by that signal,
    // so its parent sees the true cause.
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// A value left by a run killed before it could put the setting back.
void put_back_what_a_killed_run_left() {
    std::string left = machine_file("dulvan-tests-lease-break-time.saved");
    std::ifstream saved(left);
    int seconds = -1;
    // A missing, empty or unreadable file leaves the setting as it is. If the write fails, the
    // file is kept for another attempt.
    if (saved >> seconds && seconds > 0) {
        std::string text = std::to_string(seconds) + "\n";
        if (write_setting(text.c_str(), text.size())) fs::remove(left);
    }
}

} // namespace

// A run that changes the setting takes the lock exclusively, while runs that only depend on it
// share the lock. The call waits for as long as others hold it.
bool LeaseBreakTime::hold(bool change) {
    std::string lock = machine_file("dulvan-tests-lease-break-time.lock");
    lock_fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // The lock file may belong to another user and not be writable; flock works on a read-only
    // descriptor too.
    if (lock_fd < 0) lock_fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (lock_fd < 0) return false;
    while (flock(lock_fd, change ? LOCK_EX : LOCK_SH) != 0)
        if (errno != EINTR) return false;
    // With the exclusive lock held, no live run can own the saved file, so a file found here was
    // left behind.
    if (change && geteuid() == 0) put_back_what_a_killed_run_left();
    return true;
}

int LeaseBreakTime::seconds() {
    std::ifstream setting(lease_break_setting);
    int value = -1;
    return setting >> value ? value : -1;
}

// Needs hold(true) first. The old value is stored in memory and in the file, and the handlers are
// set, before the setting is touched, so that an end at any moment leaves a way back.
bool LeaseBreakTime::lower_to(int seconds) {
    int old = LeaseBreakTime::seconds();
    if (old < 0 || lock_fd < 0) return false;
    std::string text = std::to_string(old) + "\n";
    std::snprintf(saved_setting, sizeof saved_setting, "%s", text.c_str());
    saved_length = text.size();
    std::string left = machine_file("dulvan-tests-lease-break-time.saved");
    std::snprintf(saved_file, sizeof saved_file, "%s", left.c_str());
    std::ofstream(left) << text;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        std::signal(signal_number, put_back_and_end);
    std::string lower = std::to_string(seconds) + "\n";
    if (!write_setting(lower.c_str(), lower.size())) {
        // The setting was not changed, so the saved value is discarded; a later run must not put
        // it back without need.
        fs::remove(left);
        saved_length = 0;
        return false;
    }
    lowered = true;
    return true;
}

LeaseBreakTime::~LeaseBreakTime() {
    // If the old value cannot be written back, its file stays, and the next exclusive holder tries
    // again.
    if (lowered && write_setting(saved_setting, saved_length))
        fs::remove(machine_file("dulvan-tests-lease-break-time.saved"));
    // Cleared before the handlers are removed, so a signal arriving in between does not write the
    // setting again.
    saved_length = 0;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        std::signal(signal_number, SIG_DFL);
    // Closing the descriptor releases the lock. It comes last, so a run waiting for the lock finds
    // the setting already put back.
    if (lock_fd >= 0) close(lock_fd);
}
#endif
