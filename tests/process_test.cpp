// Programs run as children: their status, their output sent to files, the environment they
// inherit, and the lock that keeps two runs of a program apart.
#include <dulvan/dos_file.h>
#include <dulvan/file.h>
#include <dulvan/process.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "support.h"

using namespace dulvan;
namespace fs = std::filesystem;

namespace {

class ProcessTest : public TempDirTest {
  protected:
    // Runs a shell command line with its output and error in two files; its status.
    int shell(const std::string& line, std::string* out, std::string* err,
              bool apart = false) const {
        fs::path out_path = dir / "out.txt", err_path = dir / "err.txt";
        File out_file = dos_open(out_path.string().c_str(), "wb");
        File err_file = dos_open(err_path.string().c_str(), "wb");
#ifdef _WIN32
        const char* system_root = std::getenv("SystemRoot");
        std::string shell =
            std::string(system_root ? system_root : "C:\\windows") + "\\system32\\cmd.exe";
        const char* arguments[] = {shell.c_str(), "/c", line.c_str(), nullptr};
#else
        const char* arguments[] = {"/bin/sh", "-c", line.c_str(), nullptr};
#endif
        int status = apart ? run_program_apart(arguments, &out_file, &err_file)
                           : run_program(arguments, &out_file, &err_file);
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
