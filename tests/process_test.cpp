// Programs run as children: their status, their output sent to files, the environment they
// inherit, and the lock that keeps two runs of a program apart.
#include <dulvan/dos_file.h>
#include <dulvan/file.h>
#include <dulvan/folder.h>
#include <dulvan/process.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "support.h"

using namespace dulvan;
namespace fs = std::filesystem;

namespace {

// The host's shell running a line: sh -c, or cmd /c on Windows.
struct ShellLine {
    std::string shell, line;
    const char* arguments[4];
    explicit ShellLine(const std::string& text) : line(text) {
#ifdef _WIN32
        const char* system_root = std::getenv("SystemRoot");
        shell = std::string(system_root ? system_root : "C:\\windows") + "\\system32\\cmd.exe";
        const char* flag = "/c";
#else
        shell = "/bin/sh";
        const char* flag = "-c";
#endif
        arguments[0] = shell.c_str();
        arguments[1] = flag;
        arguments[2] = line.c_str();
        arguments[3] = nullptr;
    }
    ShellLine(const ShellLine&) = delete;
    ShellLine& operator=(const ShellLine&) = delete;
};

class ProcessTest : public TempDirTest {
  protected:
    // Runs a shell command line with its output and error in two files; its status.
    int shell(const std::string& line, std::string* out, std::string* err,
              bool apart = false) const {
        fs::path out_path = dir / "out.txt", err_path = dir / "err.txt";
        File out_file = dos_open(out_path.string().c_str(), "wb");
        File err_file = dos_open(err_path.string().c_str(), "wb");
        ShellLine command(line);
        int status = apart ? run_program_apart(command.arguments, &out_file, &err_file)
                           : run_program(command.arguments, &out_file, &err_file);
        EXPECT_EQ(file_close(out_file), 0);
        EXPECT_EQ(file_close(err_file), 0);
        *out = lines_of(out_path);
        *err = lines_of(err_path);
        return status;
    }
};

TEST_F(ProcessTest, StatusAndOutputOfAChild) {
    std::string out, err;
#ifdef _WIN32
    EXPECT_EQ(shell("echo out& echo err 1>&2& exit /b 3", &out, &err), 3);
    EXPECT_EQ(out, "out\n");
    EXPECT_EQ(err, "err \n");
#else
    EXPECT_EQ(shell("echo out; echo err >&2; exit 3", &out, &err), 3);
    EXPECT_EQ(out, "out\n");
    EXPECT_EQ(err, "err\n");
    // A signal that ends it, and one this process ignores, which the child must not.
    EXPECT_EQ(shell("kill -TERM $$", &out, &err), 128 + 15);
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(shell("kill -PIPE $$", &out, &err), 128 + 13);
    std::signal(SIGPIPE, SIG_DFL);
#endif
    const char* missing[] = {"/no/such/program", nullptr};
#ifdef DULVAN_EMULATED
    // A user-mode emulator's vfork is a fork: the failed exec comes back as status 127.
    int status = run_program(missing, nullptr, nullptr);
    EXPECT_TRUE(status == -1 || status == 127) << status;
#else
    EXPECT_EQ(run_program(missing, nullptr, nullptr), -1);
#endif
    const char* none[] = {nullptr};
    EXPECT_EQ(run_program(none, nullptr, nullptr), -1);
}

// A child run apart gets nothing of this process's but its two files: the null device as
// standard input, no other descriptor (one left open without close-on-exec included), and a
// session of its own without a terminal.
TEST_F(ProcessTest, AChildRunApartHoldsNothingOfThisProcess) {
    std::string out, err;
#ifdef _WIN32
    EXPECT_EQ(shell("set /p line=& exit /b 4", &out, &err, true), 4);
#else
#ifdef DULVAN_EMULATED
    GTEST_SKIP() << "a user-mode emulator keeps descriptors of its own in every process";
#endif
    int held = open((dir / "secret").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    ASSERT_GE(dup2(held, 7), 0);
    const char* line = "readlink /proc/$$/fd/0; ls /proc/$$/fd | sort -n | tr '\\n' ' '; echo;"
                       "cut -d' ' -f6,7 /proc/$$/stat; echo $$";
    EXPECT_EQ(shell(line, &out, &err, true), 0) << err;
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(out.substr(at, end - at));
    ASSERT_EQ(lines.size(), 4u) << out;
    EXPECT_EQ(lines[0], "/dev/null");
    EXPECT_EQ(lines[1], "0 1 2 ");
    EXPECT_EQ(lines[2], lines[3] + " 0") << "the session and terminal of the child " << lines[3];
    // Run as run_program runs it, the same child holds descriptor 7.
    EXPECT_EQ(shell("test -e /proc/$$/fd/7", &out, &err), 0);
    close(7);
    close(held);
    const char* none[] = {"/bin/true", nullptr};
    File file = dos_open((dir / "out.txt").string().c_str(), "wb");
    EXPECT_EQ(run_program_apart(none, &file, nullptr), -1);
#endif
}

#ifndef _WIN32
// The child of its own session hears no Ctrl-C of the terminal: an interruption of the
// process that waits for it is passed on, and that process then ends as the signal would.
TEST_F(ProcessTest, AnInterruptionReachesTheChildRunApart) {
#ifdef DULVAN_EMULATED
    GTEST_SKIP() << "signals to an emulated child reach the emulator first";
#endif
    fs::path said = dir / "said.txt";
    pid_t waiter = fork();
    ASSERT_GE(waiter, 0);
    if (waiter == 0) {
        File out = dos_open(said.string().c_str(), "wb");
        File err = dos_open((dir / "err.txt").string().c_str(), "wb");
        const char* arguments[] = {"/bin/sh", "-c",
                                   "trap 'echo heard; exit 0' TERM; echo started; "
                                   "while :; do sleep 0.05; done",
                                   nullptr};
        run_program_apart(arguments, &out, &err);
        std::_Exit(99); // never reached: the waiter ends by the signal
    }
    for (int i = 0; i < 400 && lines_of(said).empty(); ++i)
        usleep(10000);
    ASSERT_EQ(kill(waiter, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(lines_of(said), "started\nheard\n");
}
#endif

// What a watched child writes, stream by stream, as the callback was handed it.
struct Watched {
    std::string out, err;
    static void take(void* context, int stream, const char* bytes, std::size_t size) {
        Watched* watched = static_cast<Watched*>(context);
        (stream == 1 ? watched->out : watched->err).append(bytes, size);
    }
};

WatchedEnd watch_shell(const std::string& line, Watched* watched, WatchedChild child = {}) {
    child.output = Watched::take;
    child.context = watched;
    return run_program_watched(ShellLine(line).arguments, child);
}

// A watched child's output comes through the callback whole and in order, however much of it
// there is, and its status as run_program gives it.
TEST_F(ProcessTest, AWatchedChildsOutputComesAsItIsWritten) {
    Watched watched;
#ifdef _WIN32
    WatchedEnd end = watch_shell("echo out& echo err 1>&2& exit /b 3", &watched);
    EXPECT_EQ(watched.out, "out\r\n");
    EXPECT_EQ(watched.err, "err \r\n");
#else
    // More than a pipe holds, on both streams at once, so that neither may wait for the other.
    WatchedEnd end = watch_shell("i=0; while [ $i -lt 3000 ]; do echo \"out $i\"; "
                                 "echo \"err $i\" >&2; i=$((i+1)); done; exit 3",
                                 &watched);
    std::string out, err;
    for (int i = 0; i < 3000; ++i) {
        out += "out " + std::to_string(i) + "\n";
        err += "err " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(watched.out, out);
    EXPECT_EQ(watched.err, err);
#endif
    EXPECT_EQ(end.status, 3);
    EXPECT_FALSE(end.out_of_time);
    const char* missing[] = {"/no/such/program", nullptr};
    WatchedEnd never = run_program_watched(missing, WatchedChild{});
#ifdef DULVAN_EMULATED
    EXPECT_TRUE(never.status == -1 || never.status == 127) << never.status;
#else
    EXPECT_EQ(never.status, -1);
#endif
}

#ifndef _WIN32
// Only the variables named (or begun by a prefix named) reach a watched child, and it starts
// in the folder given, or in the root.
TEST_F(ProcessTest, AWatchedChildGetsOnlyTheEnvironmentAndFolderGiven) {
    set_env("KEPT_ONE", "1");
    set_env("KEPT_PREFIX_TWO", "2");
    set_env("KEPT_ONE_MORE", "3"); // a name that only begins like one kept
    set_env("SECRET_TOKEN", "xyz");
    const char* const kept[] = {"KEPT_ONE", "KEPT_PREFIX_*", "PATH", nullptr};
    WatchedChild child;
    child.environment = kept;
    fs::create_directories(dir / "held");
    Folder held;
    FolderWay way;
    ASSERT_EQ(folder_open((dir / "held").string().c_str(), &held, &way), FolderOpen::opened);
    child.folder = &held;
    Watched watched;
    WatchedEnd end = watch_shell("env | grep -E '^(KEPT|SECRET)' | sort; pwd -P", &watched, child);
    EXPECT_EQ(end.status, 0) << watched.err;
    EXPECT_EQ(watched.out,
              "KEPT_ONE=1\nKEPT_PREFIX_TWO=2\n" + fs::canonical(dir / "held").string() + "\n");
    child.folder = nullptr;
    watched = Watched();
    watch_shell("pwd -P; echo \"${SECRET_TOKEN-none}\"", &watched, child);
    EXPECT_EQ(watched.out, "/\nnone\n");
    for (const char* name : {"KEPT_ONE", "KEPT_PREFIX_TWO", "KEPT_ONE_MORE", "SECRET_TOKEN"})
        set_env(name, nullptr);
}

// Past its time a watched child is asked to stop, then made to: one stopped by a signal, or
// one that ignores SIGTERM, keeps nothing waiting. A descendant that holds its pipes open
// keeps nothing waiting either once the child has ended.
TEST_F(ProcessTest, AWatchedChildEndsAtItsTimeLimit) {
#ifdef DULVAN_EMULATED
    GTEST_SKIP() << "signals to an emulated child reach the emulator first";
#endif
    WatchedChild child;
    child.time_limit_ms = 300;
    child.grace_ms = 300;
    struct Case {
        const char* line;
        int status;
    } cases[] = {
        {"echo started; exec sleep 60", 128 + SIGTERM},
        {"echo started; kill -STOP $$", 128 + SIGTERM},
        {"trap '' TERM; echo started; while :; do sleep 0.05; done", 128 + SIGKILL},
    };
    for (const Case& c : cases) {
        Watched watched;
        WatchedEnd end = watch_shell(c.line, &watched, child);
        EXPECT_TRUE(end.out_of_time) << c.line;
        EXPECT_EQ(end.status, c.status) << c.line;
        EXPECT_EQ(watched.out, "started\n") << c.line;
    }
    // The child ends at once, a sleeper it left behind holds both pipes: no time limit is
    // reached, for the pipes are not waited for.
    child.time_limit_ms = 20000;
    Watched watched;
    WatchedEnd end = watch_shell("sleep 60 & echo $!; echo done", &watched, child);
    EXPECT_FALSE(end.out_of_time);
    EXPECT_EQ(end.status, 0);
    std::size_t newline = watched.out.find('\n');
    ASSERT_NE(newline, std::string::npos) << watched.out;
    EXPECT_EQ(watched.out.substr(newline + 1), "done\n");
    kill(std::stoi(watched.out.substr(0, newline)), SIGKILL);
}

// The limits a night puts on itself: nothing it makes is wider than the mode given, and it
// leaves no core dump. Tried in a child, whose limits are its own.
TEST_F(ProcessTest, ALimitedProcessMakesNothingWiderThanItsModel) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        umask(022);
        if (limit_process(0640) != 0) std::_Exit(2);
        int fd = open((dir / "made").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        struct rlimit core {};
        getrlimit(RLIMIT_CORE, &core);
        std::_Exit(fd >= 0 && core.rlim_cur == 0 && core.rlim_max == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat made {};
    ASSERT_EQ(stat((dir / "made").c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 0777, 0640u) << std::oct << (made.st_mode & 0777);
}
#endif

TEST_F(ProcessTest, ChildrenSeeTheEnvironmentSet) {
    ASSERT_EQ(set_environment("DULVAN_TEST_SETTING", "C:\\BBS two"), 0);
    EXPECT_STREQ(std::getenv("DULVAN_TEST_SETTING"), "C:\\BBS two");
    std::string out, err;
#ifdef _WIN32
    EXPECT_EQ(shell("echo %DULVAN_TEST_SETTING%", &out, &err), 0);
#else
    EXPECT_EQ(shell("printf '%s\\n' \"$DULVAN_TEST_SETTING\"", &out, &err), 0);
#endif
    EXPECT_EQ(out, "C:\\BBS two\n");
}

// A program at a path with a space in it, which the Windows command line must quote.
TEST_F(ProcessTest, ProgramAtAPathWithASpace) {
#ifdef DULVAN_EMULATOR
    GTEST_SKIP() << "the program is the target's, which only the emulator can run";
#endif
    fs::path folder = dir / "with space";
    fs::create_directories(folder);
    fs::path copy = folder / fs::path(dulvan_program()).filename();
    fs::copy_file(dulvan_program(), copy);
#ifndef _WIN32
    fs::permissions(copy, fs::perms::owner_all);
#endif
    std::string err_path = (dir / "err.txt").string();
    File err = dos_open(err_path.c_str(), "wb");
    std::string program = copy.string();
    const char* arguments[] = {program.c_str(), "-v", nullptr};
    EXPECT_EQ(run_program(arguments, nullptr, &err), 0);
    ASSERT_EQ(file_close(err), 0);
    std::string said = lines_of(err_path);
    EXPECT_NE(said.find("Veskar dulvan, Version"), std::string::npos) << said;
}

TEST_F(ProcessTest, ProgramBesideSelf) {
    char found[4096];
    EXPECT_EQ(program_beside_self("no-such-program", found, sizeof found), -1);
    EXPECT_STREQ(found, "");
    const char* self = "dulvan_tests"; // this program, with ".exe" on Windows
    ASSERT_EQ(program_beside_self(self, found, sizeof found), 0);
    EXPECT_EQ(fs::path(found).stem(), self) << found;
    EXPECT_TRUE(fs::is_regular_file(found)) << found;
    EXPECT_EQ(program_beside_self(self, found, 4), -1); // too long for the buffer
}

// The lock is the file's, not the process's: a second open of it is refused while the first
// holds it, and may take it once the first is closed.
TEST_F(ProcessTest, OneLockAtATime) {
    std::string path = (dir / "job.lock").string();
    File first = dos_open(path.c_str(), "wb");
    File second = dos_open(path.c_str(), "r+b");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(file_try_lock(first), FileLock::taken);
    EXPECT_EQ(file_try_lock(second), FileLock::busy);
    first.reset();
    EXPECT_EQ(file_try_lock(second), FileLock::taken);
    File none;
    EXPECT_EQ(file_try_lock(none), FileLock::failed);
}

} // namespace
