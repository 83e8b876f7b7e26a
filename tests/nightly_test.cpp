// The nightly job of examples/nightly, run on an installation night after night: the shell
// script on POSIX hosts, the batch file on Windows.
#include <gtest/gtest.h>

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

#include "purge_fixture.h"
#include "support.h"

namespace {

#ifdef _WIN32
// The build copies the batch file beside the tests, whose own path is a Windows one.
fs::path nightly_job() {
    wchar_t self[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(std::wstring(self, length)).parent_path() / "dulvan-nightly.bat";
}
#else
fs::path nightly_job() {
    return fs::path(DULVAN_TEST_SOURCES) / ".." / "examples" / "nightly" / "dulvan-nightly.sh";
}
#endif

class NightlyTest : public PurgeTest {
  protected:
    void SetUp() override {
        PurgeTest::SetUp();
#ifdef DULVAN_EMULATOR
        GTEST_SKIP() << "the job starts the program itself, which only the emulator can run";
#endif
        backups = bbs / "backups";
    }

    RunResult night(const std::string& date, int keep) const {
        RunOptions options;
        options.cwd = dir;
        options.env = {"PROBOARD=C:\\bbs", "DOS_DRIVE_C=" + (dir / "c").string(),
                       "NIGHTLY_KEEP=" + std::to_string(keep), "NIGHTLY_DATE=" + date,
                       "DULVAN=" + dulvan_program()};
#ifdef _WIN32
        options.env.push_back("NIGHTLY_LOG_FOLDER=" + bbs.string());
        const char* root = std::getenv("SystemRoot");
        std::string system = std::string(root != nullptr ? root : "C:\\windows") + "\\system32";
        options.env.push_back("ComSpec=" + system + "\\cmd.exe"); // for its for /f
        options.env.push_back("PATH=" + system);
        options.command = {system + "\\cmd.exe", "/c", nightly_job().string()};
#else
        options.env.push_back("PATH=/usr/bin:/bin");
        options.command = {"/bin/sh", nightly_job().string()};
#endif
        return run_dulvan(options);
    }

    std::string list_of(const std::string& name) const {
        Bytes bytes = read_file(backups / name);
        std::string text;
        for (unsigned char c : bytes)
            if (c != '\r') text += static_cast<char>(c); // text mode on Windows
        return text;
    }

    void append(const std::vector<std::string>& names, unsigned seed) const {
        Bytes log = read_file(bbs / "BINLOG.PB");
        for (const std::string& name : names)
            log = concat({log, log_record(name, seed++)});
        write_file(bbs / "BINLOG.PB", log);
    }

    fs::path backups;
};

// Each night succeeds, each dated backup is the log as it was that night, with the list of
// that night's removals, and the oldest go past the number kept.
TEST_F(NightlyTest, ThreeNightsInARow) {
    layout({"Alice", "Bob"}, {"Alice", "Ghost", "Bob"});
    const std::string nights[] = {"2026-12-01", "2026-12-02", "2026-12-03"};
    for (int i = 0; i < 3; ++i) {
        if (i > 0) append({"Bob", "Gone " + std::to_string(i), "Alice"}, 10u * i);
        Bytes that_night = read_file(bbs / "BINLOG.PB");
        RunResult run = night(nights[i], 2);
        ASSERT_EQ(run.status, 0) << nights[i] << run.err;
        EXPECT_EQ(run.err, banner) << nights[i];
        EXPECT_FALSE(fs::exists(bbs / "BINLOG.BAK")) << nights[i];
        EXPECT_EQ(read_file(backups / ("BINLOG-" + nights[i] + ".BAK")), that_night);
        EXPECT_EQ(read_file(bbs / "BINLOG.PB"), kept_by_lookup(that_night)) << nights[i];
        EXPECT_EQ(list_of("BINLOG-" + nights[i] + ".txt"),
                  i == 0 ? "Removing 'Ghost'...\n"
                         : "Removing 'Gone " + std::to_string(i) + "'...\n");
    }
    EXPECT_FALSE(fs::exists(backups / "BINLOG-2026-12-01.BAK"));
    EXPECT_FALSE(fs::exists(backups / "BINLOG-2026-12-01.txt"));
    EXPECT_TRUE(fs::exists(backups / "BINLOG-2026-12-02.BAK"));
}

// A backup that a run by hand left beside the log is moved aside before the purge; a purge
// that fails passes its status on, and leaves no list of records it did not remove.
TEST_F(NightlyTest, BackupLeftBesideTheLogAndAFailedPurge) {
    layout({"Alice"}, {"Alice", "Ghost"});
    write_file(bbs / "BINLOG.BAK", std::string("by hand"));
    RunResult run = night("2026-12-01", 7);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(list_of("BINLOG-2026-12-01-before.BAK"), "by hand");
    EXPECT_EQ(read_file(backups / "BINLOG-2026-12-01.BAK"), old_log);

    Bytes purged = read_file(bbs / "BINLOG.PB");
    write_file(bbs / "USERS" / "USERSIDX.BBS", Bytes()); // an index caught being rewritten
    run = night("2026-12-02", 7);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("it holds no users"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(bbs / "BINLOG.PB"), purged);
    EXPECT_FALSE(fs::exists(backups / "BINLOG-2026-12-02.txt"));
    EXPECT_FALSE(fs::exists(backups / "BINLOG-2026-12-02.BAK"));

    layout({"Alice"}, {"Alice"});
    run = night("2026-12-02", 7); // a second run the same night takes the next free name
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(backups / "BINLOG-2026-12-02.BAK"), old_log);
    run = night("2026-12-02", 7);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::exists(backups / "BINLOG-2026-12-02-2.BAK"));
}

} // namespace
