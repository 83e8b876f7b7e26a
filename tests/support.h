// Shared test helpers: a fresh folder per test, whole-file reads and writes, fixture
// installations, and running the built program as a child.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

Bytes read_file(const std::filesystem::path& path);

// A text file a program wrote, its CR LF line ends (Windows text mode) read as "\n".
std::string lines_of(const std::filesystem::path& path);
// What is left of an open stream, read to its end.
std::string read_rest(std::FILE* stream);
void write_file(const std::filesystem::path& path, const Bytes& bytes);
void write_file(const std::filesystem::path& path, const std::string& text);

// Whether folder holds an entry spelled exactly so; unlike fs::exists, this tells names that
// differ only in case apart on a filesystem that ignores case.
bool has_entry(const std::filesystem::path& folder, const std::string& name);

// A folder on a small filesystem, nearly empty, for tests of a full disk: the value of
// DULVAN_TEST_FULL_FOLDER, or empty when it is not set.
std::filesystem::path full_folder();

// How many bytes a file in that folder can grow to, found by filling it (the system's own
// free-space figure is not always the small filesystem's); 0 when it holds 256 MiB or more.
std::uintmax_t room_in(const std::filesystem::path& folder);

// The full path of the program of that name on PATH, or empty when there is none (POSIX hosts).
std::string find_program(const std::string& name);

// Sets or, with a null value, unsets an environment variable of this process.
void set_env(const char* name, const char* value);
void set_env(const char* name, const std::filesystem::path& value);

// A test that runs in a fresh temporary folder, which is also the working directory; the
// variables the library reads are cleared first and restored after.
class TempDirTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    std::filesystem::path dir;

  private:
    std::filesystem::path old_cwd;
};

// A CONFIG.PRO block naming data_directory at offset 239, padded to size bytes.
Bytes config_block(const std::string& data_directory, std::size_t size = 2000);

// Index entries for the names (second names empty).
Bytes index_of(const std::vector<std::string>& names);

// A 200-byte log record with the name at offset 9 and recognisable bytes elsewhere.
Bytes log_record(const std::string& name, unsigned seed = 0);
Bytes concat(const std::vector<Bytes>& parts);

struct RunOptions {
    std::vector<std::string> args; // after argv[0]
    std::string argv0 = "dulvan";
    bool empty_argv = false;            // argument count 0
    std::vector<std::string> env;       // NAME=value, the child's whole environment
    std::filesystem::path cwd;          // empty: the parent's
    long long file_size_limit = -1;     // RLIMIT_FSIZE, with SIGXFSZ ignored
    bool stdout_broken_pipe = false;    // standard output a pipe nobody reads
    bool stdout_terminal = false;       // standard output a pseudo-terminal (POSIX hosts)
    bool stderr_terminal = false;       // standard error the same terminal, read into out
    int terminal_columns = 0;           // the terminal's width; 0: it says none
    std::filesystem::path stdout_path;  // standard output this file, opened for writing
    long long address_space_limit = -1; // RLIMIT_AS (POSIX hosts)
    int timeout_seconds = 120;          // then the child is killed and the run counts as hung
    std::vector<std::string> wrapper;   // a command that runs the program (POSIX hosts)
    int uid = -1;                       // run as this user and group, when root (POSIX hosts)
    std::vector<std::string> command;   // run this instead of the program: a full path first
};

struct RunResult {
    std::string out; // line ends as "\n"
    std::string err;
    std::string raw_out; // as written, with the host's line ends
    std::string raw_err;
    int status = -1; // exit status, or -1 when killed by a signal
    int signal = 0;
    bool timed_out = false;
};

RunResult run_dulvan(const RunOptions& options);

#ifndef _WIN32
// Whether a pseudo-terminal can be opened here (a container may have no /dev/pts).
bool pseudo_terminal_available();
#define SKIP_WITHOUT_PSEUDO_TERMINAL()                                                             \
    if (!pseudo_terminal_available())                                                              \
    GTEST_SKIP() << "needs a pseudo-terminal, which this host cannot open (no /dev/pts?)"
#endif

// The full path of the built program.
std::string dulvan_program();

#ifndef _WIN32
// A copy of a program in a folder that any user may enter, for the runs as another user: the
// build may sit in a folder that user cannot enter, such as a clone in root's home. Programs
// copied so share the folder, so that one finds the other beside itself.
std::string program_any_user_runs(const std::string& program);
#endif

// A run in the background, with standard output a pipe that the test reads or leaves unread.
struct Child {
    long long pid = -1;
    long long process = -1; // Windows: the process handle
    long long out = -1;     // the pipe's read end: a descriptor, or a handle on Windows
    std::filesystem::path err_path;
};

Child start_dulvan(const RunOptions& options);

// Waits for the child, killing it after the timeout; its status and standard error.
RunResult finish_dulvan(Child* child, int timeout_seconds = 120);

// Waits until the child is blocked writing to its full standard output pipe; false when it
// ended or the time ran out first.
bool wait_until_output_blocks(const Child& child, int timeout_seconds = 60);

// Sends the child a signal; on Windows, where signal_number is ignored, a Ctrl-Break console
// event. False when it cannot be sent.
bool interrupt_child(const Child& child, int signal_number);

// The records of a DOS-style writer: the user Alice, and the record's number in the bytes
// before the name, after a 'W'.
Bytes numbered_record(std::uint32_t number);

// The numbers of the writer's records in a log, each as often as it is there.
std::multiset<std::uint32_t> numbers_in(const Bytes& log);

#ifndef _WIN32
// A DOS program's append, over and over until stopped, 3 ms apart: open the log by its name,
// seek to its end, write one numbered record, close.
struct Writer {
    long long pid = -1;
    int stop = -1;  // written to, to stop it
    int count = -1; // where it says how many it wrote
};
Writer start_writer(const std::filesystem::path& log);

// How a node of the BBS writes, where several take turns: the numbers of its records from
// first on; how many it appends in one open (a node that keeps the log open across calls);
// the lock file of the nodes' own by which they take turns, which the purge never sees
// (none when empty); and the user it runs as (its own when -1), with /proc showing its
// descriptors to that user as to a program started as them.
struct WriterPace {
    std::uint32_t first = 1;
    int records_an_open = 1;
    std::filesystem::path turns;
    int uid = -1;
};
Writer start_writer(const std::filesystem::path& log, const WriterPace& pace);

// Stops the writer; how many records it wrote, or -1 when it failed.
long long stop_writer(Writer* writer);
#endif

#ifndef _WIN32
// The system's lease-break time, /proc/sys/fs/lease-break-time, which some tests lower for
// the whole machine and others rely on. A lock file beside the system's temporary files keeps
// test runs apart: those that change it hold it alone, those that rely on it share it. A
// lowered setting is put back when the holder ends, also by SIGINT, SIGTERM, SIGHUP or
// SIGQUIT, and a run that finds one left by a run killed outright puts that back first.
class LeaseBreakTime {
  public:
    // Waits for other runs to let go, then holds the setting: alone when change, else shared.
    // False when the lock cannot be had.
    bool hold(bool change);
    // The setting now, in seconds; -1 when it cannot be read.
    static int seconds();
    // Lowers the setting to seconds for as long as it is held alone; false when it cannot be
    // written (not root).
    bool lower_to(int seconds);
    ~LeaseBreakTime();

  private:
    int lock_fd = -1;
    bool lowered = false;
};
#endif

// For tests of faults that only POSIX hosts can make.
#ifdef _WIN32
#define SKIP_WITHOUT_FILE_SIZE_LIMIT()                                                             \
    GTEST_SKIP() << "RLIMIT_FSIZE is POSIX-only; the full-filesystem tests make this fault here"
#else
#define SKIP_WITHOUT_FILE_SIZE_LIMIT()
#endif

// Runs body in a child process whose files may grow to limit bytes at most, with SIGXFSZ
// ignored so that a write past it fails; body's result (0 or -1), or -2 when the child did
// not exit normally.
int run_with_file_size_limit(long long limit, const std::function<int()>& body);
