// The rewrite beside a writer: commit and rollback, stale work files, a switch cut short, and
// a writer that opens the file at each step of the switch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "host/signals.h"
#include "host/trace.h"
#include "support.h"
#include <dulvan/dos_file.h>
#include <dulvan/file.h>
#include <dulvan/rewrite.h>

using namespace dulvan;
namespace fs = std::filesystem;

namespace {

// The new content: the old bytes, each one that is 'x' dropped.
RewriteResult drop_xs(Rewrite* rewrite, void*) {
    unsigned char buffer[4096];
    for (;;) {
        long long got = rewrite_read(rewrite, buffer, sizeof buffer);
        if (got < 0) return RewriteResult::read_failed;
        if (got == 0) return RewriteResult::done;
        std::string kept;
        for (long long i = 0; i < got; ++i)
            if (buffer[i] != 'x') kept += static_cast<char>(buffer[i]);
        if (rewrite_write(rewrite, kept.data(), kept.size()) < 0)
            return RewriteResult::write_failed;
    }
}

RewriteResult fail_writing(Rewrite*, void*) {
    return RewriteResult::write_failed;
}

std::string text_of(const fs::path& path) {
    Bytes bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

class RewriteTest : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        folder = dir / "c" / "BBS";
        fs::create_directories(folder);
        set_env("DOS_DRIVE_C", dir / "c");
        write_file(folder / "LOG.DAT", std::string("axbxc"));
    }

    // Opens, begins and commits a rewrite of C:\BBS\LOG.DAT by drop_xs.
    RewriteResult rewrite_log(Rewrite* rewrite) {
        RewriteResult result = rewrite_open(rewrite, "C:\\BBS\\LOG.DAT", ".BAK", ".$$$");
        if (result != RewriteResult::done) return result;
        result = rewrite_begin(rewrite, "interrupted\n");
        if (result != RewriteResult::done) return result;
        result = rewrite_commit(rewrite, drop_xs, nullptr);
        host_disarm_interrupts();
        return result;
    }

    void expect_untouched() {
        EXPECT_EQ(text_of(folder / "LOG.DAT"), "axbxc");
        EXPECT_FALSE(fs::exists(folder / "LOG.BAK"));
        EXPECT_FALSE(fs::exists(folder / "LOG.$$$"));
    }

    fs::path folder;
};

// Each step refuses to run out of turn and does nothing then: a begin or a commit before the
// open, a commit before the begin, an open of a rewrite still open; reads and writes of a
// rewrite not open fail, and a rewind once the commit has begun.
RewriteResult rewind_in_commit(Rewrite* rewrite, void*) {
    return rewrite_rewind(rewrite) < 0 ? drop_xs(rewrite, nullptr) : RewriteResult::read_failed;
}

TEST_F(RewriteTest, StepsOutOfTurnAreRefusedAndChangeNothing) {
    Rewrite never_opened;
    char byte = 0;
    EXPECT_EQ(rewrite_begin(&never_opened, "interrupted\n"), RewriteResult::out_of_order);
    EXPECT_EQ(rewrite_commit(&never_opened, drop_xs, nullptr), RewriteResult::out_of_order);
    EXPECT_EQ(rewrite_read(&never_opened, &byte, 1), -1);
    EXPECT_EQ(rewrite_write(&never_opened, "x", 1), -1);
    EXPECT_EQ(rewrite_rewind(&never_opened), -1);
    rewrite_rollback(&never_opened); // safe, and does nothing

    Rewrite rewrite;
    ASSERT_EQ(rewrite_open(&rewrite, "C:\\BBS\\LOG.DAT", ".BAK", ".$$$"), RewriteResult::done);
    EXPECT_EQ(rewrite_open(&rewrite, "C:\\BBS\\LOG.DAT", ".BAK", ".$$$"),
              RewriteResult::out_of_order);
    EXPECT_EQ(rewrite_commit(&rewrite, drop_xs, nullptr), RewriteResult::out_of_order);
    EXPECT_EQ(rewrite_write(&rewrite, "x", 1), -1); // not begun
    char read[8] = {};
    EXPECT_EQ(rewrite_read(&rewrite, read, sizeof read), 5);
    EXPECT_EQ(rewrite_rewind(&rewrite), 0); // read ahead, then from the start again
    ASSERT_EQ(rewrite_begin(&rewrite, "interrupted\n"), RewriteResult::done);
    EXPECT_EQ(rewrite_begin(&rewrite, "interrupted\n"), RewriteResult::out_of_order);
    ASSERT_EQ(rewrite_commit(&rewrite, rewind_in_commit, nullptr), RewriteResult::done);
    host_disarm_interrupts();
    EXPECT_EQ(text_of(folder / "LOG.DAT"), "abc");
    EXPECT_EQ(text_of(folder / "LOG.BAK"), "axbxc");
    EXPECT_FALSE(fs::exists(folder / "LOG.$$$"));
    EXPECT_EQ(rewrite_commit(&rewrite, drop_xs, nullptr), RewriteResult::out_of_order);
}

TEST_F(RewriteTest, CommitLeavesTheNewContentAndTheOldAsBackup) {
    Rewrite rewrite;
    ASSERT_EQ(rewrite_log(&rewrite), RewriteResult::done);
    EXPECT_EQ(text_of(folder / "LOG.DAT"), "abc");
    EXPECT_EQ(text_of(folder / "LOG.BAK"), "axbxc");
    EXPECT_FALSE(fs::exists(folder / "LOG.$$$"));
    EXPECT_FALSE(fs::equivalent(folder / "LOG.DAT", folder / "LOG.BAK"));

    // An earlier backup, in any case, is never replaced.
    fs::rename(folder / "LOG.BAK", folder / "log.bak");
    EXPECT_EQ(rewrite_log(&rewrite), RewriteResult::backup_exists);
    EXPECT_EQ(text_of(folder / "LOG.DAT"), "abc");
    EXPECT_FALSE(fs::exists(folder / "LOG.$$$"));
}

TEST_F(RewriteTest, RollbackAndFailedWritesLeaveTheOldFileByteForByte) {
    Rewrite rewrite;
    ASSERT_EQ(rewrite_open(&rewrite, "C:\\BBS\\LOG.DAT", ".BAK", ".$$$"), RewriteResult::done);
    ASSERT_EQ(rewrite_begin(&rewrite, "interrupted\n"), RewriteResult::done);
    EXPECT_TRUE(fs::exists(folder / "LOG.$$$"));
    rewrite_rollback(&rewrite);
    expect_untouched();

    ASSERT_EQ(rewrite_open(&rewrite, "C:\\BBS\\LOG.DAT", ".BAK", ".$$$"), RewriteResult::done);
    ASSERT_EQ(rewrite_begin(&rewrite, "interrupted\n"), RewriteResult::done);
    EXPECT_EQ(rewrite_commit(&rewrite, fail_writing, nullptr), RewriteResult::write_failed);
    expect_untouched();
    rewrite_rollback(&rewrite); // again, after the end: nothing to do
    expect_untouched();
}

TEST_F(RewriteTest, OpenRefusesWhatCannotBeRewritten) {
    Rewrite rewrite;
    EXPECT_EQ(rewrite_open(&rewrite, "C:\\BBS\\NONE.DAT", ".BAK", ".$$$"), RewriteResult::missing);
    fs::create_directories(folder / "DIR.DAT");
    EXPECT_EQ(rewrite_open(&rewrite, "C:\\BBS\\DIR.DAT", ".BAK", ".$$$"),
              RewriteResult::not_regular);
#ifndef _WIN32
    fs::create_symlink("LOG.DAT", folder / "LINK.DAT");
    EXPECT_EQ(rewrite_open(&rewrite, "C:\\BBS\\LINK.DAT", ".BAK", ".$$$"), RewriteResult::is_link);
    EXPECT_FALSE(fs::exists(folder / "LINK.BAK"));
#endif
    write_file(folder / "LOG.BAK", std::string("older"));
    EXPECT_EQ(rewrite_open(&rewrite, "C:\\BBS\\LOG.DAT", ".BAK", ".$$$"),
              RewriteResult::backup_exists);
    EXPECT_EQ(text_of(folder / "LOG.BAK"), "older");
}

#ifndef _WIN32
// The child's half: an interruption while the new content is being written.
RewriteResult interrupted_while_writing(Rewrite* rewrite, void*) {
    if (rewrite_write(rewrite, "half", 4) < 0) return RewriteResult::write_failed;
    raise(SIGINT);
    return RewriteResult::done;
}

TEST_F(RewriteTest, InterruptionLeavesTheOldFileByteForByte) {
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        Rewrite rewrite;
        if (rewrite_open(&rewrite, "C:\\BBS\\LOG.DAT", ".BAK", ".$$$") != RewriteResult::done ||
            rewrite_begin(&rewrite, "interrupted\n") != RewriteResult::done)
            _exit(3);
        rewrite_commit(&rewrite, interrupted_while_writing, nullptr);
        _exit(4); // the interruption must end the process
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    expect_untouched();
}
#endif

TEST_F(RewriteTest, FileHeldOpenElsewhereIsRefusedWithNothingChanged) {
    File held = dos_open("C:\\BBS\\LOG.DAT", "r+b");
    ASSERT_TRUE(held);
    Rewrite rewrite;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rewrite_log(&rewrite), RewriteResult::in_use);
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(rewrite_wait_ms)); // it waited for the holder first
    held.reset();
    expect_untouched();
}

TEST_F(RewriteTest, StaleWorkFileIsNeverWrittenThroughItsLinks) {
    struct Case {
        const char* what;
        fs::path target; // the file the stale work file is a second name of
    } cases[] = {
        {"the file itself", folder / "LOG.DAT"},
        {"a file outside the folder", dir / "outside.txt"},
    };
    for (const Case& c : cases) {
        fs::remove(folder / "LOG.BAK");
        write_file(folder / "LOG.DAT", std::string("axbxc"));
        write_file(dir / "outside.txt", std::string("not yours"));
        std::error_code error;
        fs::create_hard_link(c.target, folder / "LOG.$$$", error);
        if (error) GTEST_SKIP() << "no hard links here: " << error.message();
        Bytes before = read_file(c.target);
        Rewrite rewrite;
        ASSERT_EQ(rewrite_log(&rewrite), RewriteResult::done) << c.what;
        EXPECT_EQ(text_of(dir / "outside.txt"), "not yours") << c.what;
        EXPECT_EQ(text_of(folder / "LOG.BAK"), "axbxc") << c.what;
        EXPECT_EQ(text_of(folder / "LOG.DAT"), "abc") << c.what;
        EXPECT_FALSE(fs::exists(folder / "LOG.$$$")) << c.what;
    }
}

TEST_F(RewriteTest, SwitchCutShortAfterTheLinkIsUndone) {
    // What a run killed between its link and its rename leaves: the backup a second name of
    // the file, and its complete work file.
    std::error_code error;
    fs::create_hard_link(folder / "LOG.DAT", folder / "LOG.BAK", error);
    if (error) GTEST_SKIP() << "no hard links here: " << error.message();
    write_file(folder / "LOG.$$$", std::string("abc"));
    Rewrite rewrite;
    ASSERT_EQ(rewrite_log(&rewrite), RewriteResult::done);
    EXPECT_TRUE(rewrite.recovered);
    EXPECT_EQ(text_of(folder / "LOG.DAT"), "abc");
    EXPECT_EQ(text_of(folder / "LOG.BAK"), "axbxc");
}

// A run still between its link and its rename looks the same as one killed there. Seen so
// and then finished before this run's claim, its backup is a real one, and stays.
TEST_F(RewriteTest, SwitchThatLookedCutShortButFinishedKeepsItsBackup) {
#ifdef _WIN32
    GTEST_SKIP() << "on Windows no switch replaces a file another run holds open";
#endif
    std::error_code error;
    fs::create_hard_link(folder / "LOG.DAT", folder / "LOG.BAK", error);
    if (error) GTEST_SKIP() << "no hard links here: " << error.message();
    Rewrite rewrite;
    ASSERT_EQ(rewrite_open(&rewrite, "C:\\BBS\\LOG.DAT", ".BAK", ".$$$"), RewriteResult::done);
    // The other run's rename: the new content takes the name, the backup keeps the old file.
    write_file(folder / "OTHER.NEW", std::string("abc"));
    fs::rename(folder / "OTHER.NEW", folder / "LOG.DAT");
    EXPECT_EQ(rewrite_begin(&rewrite, "interrupted\n"), RewriteResult::backup_exists);
    host_disarm_interrupts();
    EXPECT_FALSE(rewrite.recovered);
    EXPECT_EQ(text_of(folder / "LOG.BAK"), "axbxc");
    EXPECT_EQ(text_of(folder / "LOG.DAT"), "abc");
    EXPECT_FALSE(fs::exists(folder / "LOG.$$$"));
}

TEST_F(RewriteTest, NamesKeepTheCaseOfTheFolder) {
    fs::remove(folder / "LOG.DAT");
    write_file(folder / "log.dat", std::string("axbxc"));
    Rewrite rewrite;
    ASSERT_EQ(rewrite_log(&rewrite), RewriteResult::done);
    EXPECT_TRUE(has_entry(folder, "log.dat"));
    EXPECT_TRUE(has_entry(folder, "log.bak"));
    EXPECT_FALSE(has_entry(folder, "LOG.DAT"));
    EXPECT_FALSE(has_entry(folder, "LOG.BAK"));
    EXPECT_EQ(text_of(folder / "log.dat"), "abc");
}

#ifndef _WIN32

// At the step of the switch named by writer_step, another process opens the file by its name
// and appends a line, as a BBS does; the hook waits a little so that the open is under way.
std::string writer_step;
int writer_seen = 0;
std::vector<pid_t> writers;
fs::path writer_target;

int writer_holds_ms = 0;         // how long the writer keeps the file open after its write
std::string writer_writes_after; // what it writes then, before it closes the file

void start_writer_at(const char* event, const char* path) {
    std::string step = std::string(event) + (path != nullptr ? std::string(" ") + path : "");
    if (step != writer_step || writer_seen++ > 0) return;
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(writer_target.c_str(), O_WRONLY | O_APPEND);
        bool wrote = fd >= 0 && write(fd, "W", 1) == 1;
        usleep(static_cast<useconds_t>(writer_holds_ms) * 1000);
        ssize_t after = static_cast<ssize_t>(writer_writes_after.size());
        if (after > 0 && write(fd, writer_writes_after.data(), writer_writes_after.size()) != after)
            wrote = false;
        _exit(wrote && close(fd) == 0 ? 0 : 1);
    }
    writers.push_back(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST_F(RewriteTest, WriterOpeningAtEachStepOfTheSwitchLandsInTheLiveFile) {
    const char* const steps[] = {
        "lease C:\\BBS\\LOG.DAT",
        "sync",
        "lease C:\\BBS\\LOG.$$$",
        "link C:\\BBS\\LOG.BAK",
        "replace C:\\BBS\\LOG.DAT",
        "lease C:\\BBS\\LOG.BAK",
        "unlease",
    };
    writer_target = folder / "LOG.DAT";
    for (const char* step : steps) {
        for (int occurrence = 0; occurrence < 3; ++occurrence) {
            fs::remove(folder / "LOG.BAK");
            write_file(folder / "LOG.DAT", std::string("axbxc"));
            writer_step = step;
            writer_seen = -occurrence; // the step's first, second or third time
            writers.clear();
            host_set_trace(start_writer_at);
            Rewrite rewrite;
            RewriteResult result = rewrite_log(&rewrite);
            host_set_trace(nullptr);
            for (pid_t pid : writers) {
                int status = 0;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << step;
            }
            if (writers.empty()) continue; // the step came fewer times than that
            ASSERT_EQ(result, RewriteResult::done) << step << " #" << occurrence;
            std::string live = text_of(folder / "LOG.DAT");
            EXPECT_EQ(live.find('W') != std::string::npos, true)
                << step << " #" << occurrence << ": the live file is '" << live << "'";
            EXPECT_EQ(live.substr(0, 3), "abc") << step;
        }
    }
}

// A writer that found the old file just before the rename and keeps it open past the wait:
// the switch stays done, what it wrote so far is in the new file, and what it writes later is
// left in the backup, past the mark, for the next run to put back, once.
TEST_F(RewriteTest, WriterKeepingTheOldFileOpenLeavesTheRestForTheNextRun) {
    writer_target = folder / "LOG.DAT";
    writer_step = "link C:\\BBS\\LOG.BAK";
    writer_seen = 0;
    writer_holds_ms = rewrite_wait_ms + 1500;
    writer_writes_after = "xZ";
    writers.clear();
    host_set_trace(start_writer_at);
    Rewrite rewrite;
    RewriteResult result = rewrite_log(&rewrite);
    host_set_trace(nullptr);
    writer_holds_ms = 0;
    writer_writes_after.clear();
    for (pid_t pid : writers)
        waitpid(pid, nullptr, 0);
    ASSERT_EQ(writers.size(), 1u);
    EXPECT_EQ(result, RewriteResult::still_open);
    EXPECT_EQ(text_of(folder / "LOG.DAT"), "abcW");
    EXPECT_EQ(text_of(folder / "LOG.BAK"), "axbxcWxZ");
    EXPECT_TRUE(fs::exists(folder / "LOG.$$M"));
    // A node goes on writing the live file meanwhile.
    std::ofstream(folder / "LOG.DAT", std::ios::binary | std::ios::app) << "N";
    std::uint64_t put_back = 0;
    Rewrite again;
    ASSERT_EQ(
        rewrite_put_back(&again, "C:\\BBS\\LOG.DAT", ".BAK", ".$$$", drop_xs, nullptr, &put_back),
        RewriteResult::done);
    EXPECT_EQ(put_back, 1u);
    EXPECT_EQ(text_of(folder / "LOG.DAT"), "abcWNZ");
    EXPECT_FALSE(fs::exists(folder / "LOG.$$M"));
    EXPECT_FALSE(fs::exists(folder / "LOG.$$$"));
    // Once put back, never again.
    ASSERT_EQ(
        rewrite_put_back(&again, "C:\\BBS\\LOG.DAT", ".BAK", ".$$$", drop_xs, nullptr, &put_back),
        RewriteResult::done);
    EXPECT_EQ(put_back, 0u);
    EXPECT_EQ(text_of(folder / "LOG.DAT"), "abcWNZ");
}

#endif

} // namespace
