// dulvan-nightly, run on an installation night after night: dated backups, their lists, the
// older ones compressed and the oldest deleted, one run at a time, silent when all went well.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef DULVAN_NIGHTLY_PROGRAM
#include <zlib.h>
#endif
#ifndef _WIN32
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include <dulvan/crc32.h>
#include <dulvan/dos_file.h>
#include <dulvan/file.h>

#ifdef DULVAN_NIGHTLY_PROGRAM
#include "night_names.h"
#endif
#include "purge_fixture.h"
#include "support.h"

namespace {

#ifdef DULVAN_NIGHTLY_PROGRAM
// What a gzip file unpacks to, read by zlib as zcat reads it; "?" when it is no whole one.
std::string unpacked(const fs::path& path) {
    gzFile file = gzopen(path.string().c_str(), "rb");
    if (file == nullptr) return "?";
    std::string text;
    char buffer[4096];
    int got;
    while ((got = gzread(file, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    bool whole = got == 0 && gzeof(file);
    return gzclose(file) == Z_OK && whole ? text : "?";
}
#endif

std::string text_of(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// How a program of the target is run here: through the user-mode emulator of a cross build,
// which no binfmt handler may stand for, else as it is.
std::vector<std::string> target_command(const std::string& program) {
    std::vector<std::string> words;
#ifdef DULVAN_EMULATOR
    for (std::string rest = DULVAN_EMULATOR; !rest.empty();) {
        std::size_t bar = rest.find('|');
        words.push_back(rest.substr(0, bar));
        rest = bar == std::string::npos ? std::string() : rest.substr(bar + 1);
    }
#endif
    words.push_back(program);
    return words;
}

#ifndef _WIN32
// The same as a shell's command line, each word quoted.
std::string target_command_line(const std::string& program) {
    std::string line;
    for (const std::string& word : target_command(program))
        line += (line.empty() ? "'" : " '") + word + "'";
    return line;
}
#endif

class NightlyTest : public PurgeTest {
  protected:
    void SetUp() override {
        PurgeTest::SetUp();
#ifndef DULVAN_NIGHTLY_PROGRAM
        GTEST_SKIP() << "dulvan-nightly is not built here: zlib was not found for this target";
#endif
        backups = bbs / "backups";
#if defined(DULVAN_EMULATOR) && !defined(_WIN32)
        // The nightly, run by the emulator, starts the purge through it too.
        set_env("DULVAN", purge_script("emulated-dulvan", ""));
#endif
    }

    void TearDown() override {
        set_env("DULVAN", nullptr);
        PurgeTest::TearDown();
    }

#ifndef _WIN32
    // A script in the test's folder that runs the shell lines first and then the purge, with
    // the arguments it was given, for the nightly's DULVAN.
    fs::path purge_script(const std::string& name, const std::string& first) const {
        fs::path script = dir / name;
        write_file(script, "#!/bin/sh\n" + first + "exec " + target_command_line(dulvan_program()) +
                               " \"$@\"\n");
        fs::permissions(script, fs::perms::owner_all);
        return script;
    }
#endif

#ifndef _WIN32
    // Gives the path, and all in it, to the user, following no link: the BBS's user of a run
    // as root.
    static void give_to(const passwd* user, const fs::path& path) {
        ASSERT_EQ(lchown(path.c_str(), user->pw_uid, user->pw_gid), 0) << path;
        if (!fs::is_directory(fs::symlink_status(path))) return;
        for (const auto& entry : fs::recursive_directory_iterator(path))
            ASSERT_EQ(lchown(entry.path().c_str(), user->pw_uid, user->pw_gid), 0) << entry.path();
    }
#endif

#ifndef _WIN32
    // Why a run as root cannot be tried here, or "" when it can: the BBS is then laid out and
    // given to nobody, whose identity the night takes, in *user.
    std::string lay_out_for_root(const passwd** user) {
        if (geteuid() != 0) return "needs root, to run the nightly as root";
#ifdef DULVAN_EMULATOR
        (void)user;
        return "the user whose identity the night takes cannot reach the emulator here";
#else
        *user = getpwnam("nobody");
        if (*user == nullptr) return "needs the user nobody";
        layout({"Alice"}, {"Alice", "Ghost"});
        if (chmod(dir.c_str(), 0755) != 0) return "the test's folder cannot be opened to others";
        give_to(*user, dir / "c");
        return "";
#endif
    }
#endif

    // The environment's DULVAN, for a run given its own environment.
    static std::vector<std::string> with_purge(std::vector<std::string> env) {
        if (const char* purge = std::getenv("DULVAN"))
            env.push_back(std::string("DULVAN=") + purge);
        return env;
    }

    // A night's run, with the settings in the environment, the program beside the purge.
    RunResult night(const std::string& date, int keep, std::vector<std::string> args = {},
                    std::vector<std::string> extra_env = {}) const {
        RunOptions options;
        options.cwd = dir;
        options.env = {"PROBOARD=C:\\BBS", "DOS_DRIVE_C=" + (dir / "c").string(),
                       "NIGHTLY_KEEP=" + std::to_string(keep), "NIGHTLY_DATE=" + date};
        options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
        return run_nightly(options, args);
    }

    static RunResult run_nightly(RunOptions options, const std::vector<std::string>& args) {
#ifdef DULVAN_NIGHTLY_PROGRAM
        options.command = target_command(fs::absolute(DULVAN_NIGHTLY_PROGRAM).string());
#endif
        bool own_purge = false;
        for (const std::string& setting : options.env)
            own_purge = own_purge || setting.rfind("DULVAN=", 0) == 0;
        if (!own_purge) options.env = with_purge(options.env);
        options.command.insert(options.command.end(), args.begin(), args.end());
#ifndef _WIN32
        options.env.push_back("PATH=/usr/bin:/bin"); // where no other dulvan may be found
#endif
        return run_dulvan(options);
    }

    // The purge's lines of a night's list, without the night's own last line.
    std::string list_of(const std::string& name) const {
        std::string list = lines_of(backups / name);
        std::size_t kept = list.rfind("Kept ");
        if (kept != std::string::npos && (kept == 0 || list[kept - 1] == '\n')) list.erase(kept);
        return list;
    }

    // The night's own last line, by which a restore lines it up: empty when there is none.
    std::string kept_line_of(const std::string& name) const {
        std::string list = lines_of(backups / name);
        std::size_t kept = list.rfind("Kept ");
        return kept == std::string::npos ? std::string() : list.substr(kept);
    }

    void append(const std::vector<std::string>& names, unsigned seed) const {
        Bytes log = read_file(bbs / "BINLOG.PB");
        for (const std::string& name : names)
            log = concat({log, log_record(name, seed++)});
        write_file(bbs / "BINLOG.PB", log);
    }

    // The names in the backups folder, sorted, but the lock's.
    std::vector<std::string> backup_files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(backups))
            if (entry.path().filename() != "dulvan-nightly.lock")
                names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    void expect_restores(const std::string& name, const Bytes& original) const {
#ifdef DULVAN_NIGHTLY_PROGRAM
        EXPECT_EQ(unpacked(backups / name), text_of(original)) << name;
#endif
#ifndef _WIN32
        RunOptions zcat;
        zcat.env = {"PATH=/usr/bin:/bin"};
        zcat.command = {"/bin/sh", "-c", "exec zcat -- \"$1\"", "sh", (backups / name).string()};
        RunResult run = run_dulvan(zcat);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.raw_out, text_of(original)) << name;
#endif
    }

    fs::path backups;
};

// Four nights with records added between them, three kept: each night's backup is the log as
// it was that night, with its list; the newest stays whole, the older ones are compressed
// and restore byte for byte, the oldest goes; and a night that went well says nothing.
TEST_F(NightlyTest, NightsInARowKeepTheNewestWholeAndTheOlderCompressed) {
    layout({"Alice", "Bob"}, {"Alice", "Ghost", "Bob"});
    const std::string nights[] = {"2026-12-01", "2026-12-02", "2026-12-03", "2026-12-04"};
    std::vector<Bytes> logs;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) append({"Bob", "Gone " + std::to_string(i), "Alice"}, 10u * i);
        logs.push_back(read_file(bbs / "BINLOG.PB"));
        RunResult run = night(nights[i], 3);
        ASSERT_EQ(run.status, 0) << nights[i] << run.err;
        EXPECT_EQ(run.err, "") << nights[i];
        EXPECT_EQ(run.out, "") << nights[i];
        EXPECT_FALSE(fs::exists(bbs / "BINLOG.BAK")) << nights[i];
        EXPECT_EQ(read_file(backups / ("BINLOG-" + nights[i] + ".BAK")), logs[i]);
        EXPECT_EQ(read_file(bbs / "BINLOG.PB"), kept_by_lookup(logs[i])) << nights[i];
        EXPECT_EQ(list_of("BINLOG-" + nights[i] + ".txt"),
                  i == 0 ? "Removing 'Ghost'...\n"
                         : "Removing 'Gone " + std::to_string(i) + "'...\n");
        // What the switch made the log of: the backup's bytes but one record, and their CRC.
        Bytes kept = kept_by_lookup(logs[i]);
        char line[160];
        std::snprintf(line, sizeof line,
                      "Kept %zu bytes of the log, made of the first %zu of its backup, CRC-32 "
                      "%08x\n",
                      kept.size(), logs[i].size(),
                      static_cast<unsigned>(dulvan::crc32(kept.data(), kept.size())));
        EXPECT_EQ(kept_line_of("BINLOG-" + nights[i] + ".txt"), line) << nights[i];
    }
    EXPECT_EQ(backup_files(),
              (std::vector<std::string>{"BINLOG-2026-12-02.BAK.gz", "BINLOG-2026-12-02.txt",
                                        "BINLOG-2026-12-03.BAK.gz", "BINLOG-2026-12-03.txt",
                                        "BINLOG-2026-12-04.BAK", "BINLOG-2026-12-04.txt"}));
    expect_restores("BINLOG-2026-12-02.BAK.gz", logs[1]);
    expect_restores("BINLOG-2026-12-03.BAK.gz", logs[2]);
}

// A second run in the night, which removes nothing, takes no backup's place; one that does
// remove records is kept beside the first under the next free name.
TEST_F(NightlyTest, ASecondRunInTheNightTakesASlotOnlyWhenItRemovedSomething) {
    layout({"Alice"}, {"Alice", "Ghost"});
    ASSERT_EQ(night("2026-12-01", 7).status, 0);
    Bytes purged = read_file(bbs / "BINLOG.PB");
    RunResult again = night("2026-12-01", 7);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_FALSE(fs::exists(bbs / "BINLOG.BAK"));
    EXPECT_EQ(read_file(bbs / "BINLOG.PB"), purged);
    EXPECT_EQ(backup_files(),
              (std::vector<std::string>{"BINLOG-2026-12-01.BAK", "BINLOG-2026-12-01.txt"}));

    append({"Stranger"}, 7);
    Bytes before_third = read_file(bbs / "BINLOG.PB");
    ASSERT_EQ(night("2026-12-01", 7).status, 0);
    EXPECT_EQ(read_file(backups / "BINLOG-2026-12-01-2.BAK"), before_third);
    EXPECT_EQ(list_of("BINLOG-2026-12-01-2.txt"), "Removing 'Stranger'...\n");
    expect_restores("BINLOG-2026-12-01.BAK.gz", old_log); // the newest is the second run's
}

// A backup that a run by hand left beside the log is moved aside first, as the night's
// oldest; a purge that is refused passes its status and its words on, loses nothing and
// leaves no list of records it did not remove.
TEST_F(NightlyTest, BackupLeftBesideTheLogAndARefusedPurge) {
    layout({"Alice"}, {"Alice", "Ghost"});
    write_file(bbs / "BINLOG.BAK", std::string("by hand"));
    RunResult run = night("2026-12-01", 7);
    ASSERT_EQ(run.status, 0) << run.err;
    expect_restores("BINLOG-2026-12-01-before.BAK.gz", Bytes{'b', 'y', ' ', 'h', 'a', 'n', 'd'});
    EXPECT_EQ(read_file(backups / "BINLOG-2026-12-01.BAK"), old_log);

    Bytes purged = read_file(bbs / "BINLOG.PB");
    std::vector<std::string> before = backup_files();
    write_file(bbs / "USERS" / "USERSIDX.BBS", Bytes()); // an index caught being rewritten
    run = night("2026-12-02", 7, {"-s"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind(std::string("purge: ") + banner, 0), 0u) << run.err;
    EXPECT_NE(run.err.find("it holds no users"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "2026-12-02: purge status 1, 0 records removed, no backup; backups: 2 "
                       "kept, 0 compressed, 0 deleted\n");
    EXPECT_EQ(read_file(bbs / "BINLOG.PB"), purged);
    EXPECT_EQ(backup_files(), before);
}

// A node of the BBS, as a DOS program appends: open the log by its name, seek to its end,
// write one record, close, every pace_ms; every seventh time a record of a user who has left
// too. Its own records are numbered from 1; count says how many it wrote.
class AppendingNode {
  public:
    AppendingNode(const fs::path& log, int pace_ms) : log(log), pace_ms(pace_ms) {
        thread = std::thread([this] { run(); });
    }
    long long stop() {
        stopping = true;
        thread.join();
        return failed ? -1 : count.load();
    }

  private:
    bool append(const Bytes& record) {
#ifdef _WIN32
        HANDLE file = open_as_a_node(log);
        if (file == INVALID_HANDLE_VALUE) return false; // refused for a moment: tried again
        LARGE_INTEGER end{};
        DWORD wrote = 0;
        bool done =
            SetFilePointerEx(file, end, nullptr, FILE_END) &&
            WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &wrote, nullptr) &&
            wrote == record.size();
        failed = failed || !done;
        CloseHandle(file);
        return done;
#else
        int fd = open(log.c_str(), O_WRONLY);
        if (fd < 0) return false;
        bool done = lseek(fd, 0, SEEK_END) >= 0 &&
                    write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
        failed = failed || !done;
        close(fd);
        return done;
#endif
    }

    void run() {
        for (int turn = 0; !stopping; ++turn) {
            if (append(numbered_record(static_cast<std::uint32_t>(count + 1)))) ++count;
            if (turn % 7 == 6) append(log_record("Ghost", static_cast<unsigned>(turn)));
            std::this_thread::sleep_for(std::chrono::milliseconds(pace_ms));
        }
    }

    fs::path log;
    int pace_ms;
    std::atomic<bool> stopping{false};
    std::atomic<bool> failed{false};
    std::atomic<long long> count{0};
    std::thread thread;
};

// Nights in a row beside a node appending every 5 ms, three kept: every record of the node's
// is in the live log exactly once, whatever the nights compressed and pruned, and every night
// ends 0.
TEST_F(NightlyTest, NightsBesideANodeKeepEveryRecordInTheLiveLog) {
#if defined(DULVAN_EMULATED) && !defined(_WIN32)
    GTEST_SKIP() << "the programs run under an emulator here, far slower than beside a BBS";
#endif
    layout({"Alice"}, every_third_gone(3000));
    Bytes kept = kept_by_lookup(old_log);
    AppendingNode node(bbs / "BINLOG.PB", 5);
    int failed_nights = 0;
    for (int day = 1; day <= 15; ++day) {
        std::string date = std::string("2026-12-") + (day < 10 ? "0" : "") + std::to_string(day);
        RunResult run = night(date, 3);
        if (run.status != 0) ++failed_nights;
        EXPECT_EQ(run.status, 0) << date << ": " << run.err;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    long long written = node.stop();
    ASSERT_GT(written, 0);
    Bytes live = read_file(bbs / "BINLOG.PB");
    std::multiset<std::uint32_t> every;
    for (long long number = 1; number <= written; ++number)
        every.insert(static_cast<std::uint32_t>(number));
    EXPECT_EQ(numbers_in(live), every) << "the node's records in the live log";
    ASSERT_GE(live.size(), kept.size());
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), live.begin()));
    EXPECT_FALSE(fs::exists(bbs / "BINLOG.BAK"));
    std::printf("15 nights beside a node: %lld records of its own written, %d nights failed\n",
                written, failed_nights);
}

#ifndef _WIN32
// A writer whose open reached the old log only after the purge's switch (on FUSE a lookup can
// be answered that late) wrote there, in what is now the backup. The night puts the record of
// the present user back into the log, once, before it keeps the backup, and says so; that of
// a missing user stays in the backup alone, which is kept.
TEST_F(NightlyTest, ARecordLeftInTheBackupAfterTheSwitchIsPutBackBeforeTheBackupIsKept) {
    layout({"Alice"}, {"Alice", "Ghost", "Alice"});
    Bytes late = concat({log_record("Alice", 77), log_record("Ghost", 78)});
    write_file(dir / "late.rec", late);
    fs::path script = dir / "late-writer";
    write_file(script, "#!/bin/sh\n" + target_command_line(dulvan_program()) +
                           " \"$@\"\nstatus=$?\ncat '" + (dir / "late.rec").string() + "' >> '" +
                           (bbs / "BINLOG.BAK").string() + "'\nexit $status\n");
    fs::permissions(script, fs::perms::owner_all);
    RunResult run = night("2026-12-01", 3, {}, {"DULVAN=" + script.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("1 record that a switch cut short had left only in "
                           "'C:\\BBS\\BINLOG.BAK' was put back into the log"),
              std::string::npos)
        << run.err;
    Bytes kept = concat({log_record("Alice", 0), log_record("Alice", 2)});
    EXPECT_EQ(read_file(bbs / "BINLOG.PB"), concat({kept, log_record("Alice", 77)}));
    EXPECT_EQ(read_file(backups / "BINLOG-2026-12-01.BAK"), concat({old_log, late}));
    EXPECT_FALSE(fs::exists(bbs / "BINLOG.BAK"));
    EXPECT_FALSE(fs::exists(bbs / "BINLOG.$$M"));
    // A restore of that night takes the record once, where the put-back placed it: the backup
    // as far as the switch made the log of it, then the log past what the switch kept.
    Bytes live = read_file(bbs / "BINLOG.PB");
    Bytes since = log_record("Alice", 95);
    write_file(bbs / "BINLOG.PB", concat({live, since}));
    RunResult restored = night("2026-12-01", 3, {"-r", "2026-12-01"});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(read_file(bbs / "BINLOG.PB"), concat({old_log, log_record("Alice", 77), since}));
    write_file(bbs / "BINLOG.PB", live);
    for (const char* name : {"BINLOG-2026-12-01-restore.BAK", "BINLOG-2026-12-01-restore.txt"})
        fs::remove(backups / name);
    // The nights after keep it, whatever they prune.
    for (const char* date : {"2026-12-02", "2026-12-03", "2026-12-04", "2026-12-05"}) {
        append({"Ghost"}, 90);
        ASSERT_EQ(night(date, 1).status, 0) << date;
    }
    Bytes log = read_file(bbs / "BINLOG.PB");
    EXPECT_EQ(log, concat({kept, log_record("Alice", 77)}));
}
#endif

// The summary line on request, with every setting given as an option instead: the BBS
// directory, the drive's folder, the backups folder, the nights kept and the night's name.
TEST_F(NightlyTest, SummaryLineAndSettingsAsOptions) {
    layout({"Alice"}, {"Ghost", "Alice", "Ghost"});
    fs::path elsewhere = dir / "c" / "KEPT"; // a DOS path, as PROBOARD is
    RunOptions options;
    options.cwd = dir;
    RunResult run = run_nightly(options, {"-s", "-p", "C:\\bbs", "-m", "c=" + (dir / "c").string(),
                                          "-b", "C:\\KEPT", "-n", "1", "-t", "monday"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "monday: purge status 0, 2 records removed, backup BINLOG-monday.BAK; "
                       "backups: 1 kept, 0 compressed, 0 deleted\n");
    EXPECT_EQ(read_file(elsewhere / "BINLOG-monday.BAK"), old_log);
    EXPECT_FALSE(fs::exists(backups));
}

// Settings that cannot be used are refused before anything is touched, on standard error.
TEST_F(NightlyTest, UnusableSettingsAreRefused) {
    layout({"Alice"}, {"Alice", "Ghost"});
    struct Case {
        std::vector<std::string> env, args;
        std::string said;
    } cases[] = {
        {{"NIGHTLY_KEEP=0"}, {}, "NIGHTLY_KEEP must be a number from 1 to 9999, not '0'"},
        {{"NIGHTLY_KEEP=seven"}, {}, "NIGHTLY_KEEP must be a number"},
        {{"NIGHTLY_DATE=../etc"}, {}, "NIGHTLY_DATE may hold up to 32 letters"},
        {{}, {"-n", "10000"}, "-n takes a number from 1 to 9999, not '10000'"},
        {{}, {"-t", "a b"}, "-t takes up to 32 letters"},
#ifdef _WIN32 // the example is a folder of the host's own kind
        {{}, {"-m", "C:/srv"}, "-m takes a drive and its folder, such as C=C:\\dosbox\\c, not"},
#else
        {{}, {"-m", "C:/srv"}, "-m takes a drive and its folder, such as C=/srv/dosbox/c, not"},
#endif
        {{}, {"-x"}, "unknown option -x"},
        {{}, {"extra"}, "no operands are taken, but 'extra' was given"},
        {{"PROBOARD="}, {}, "PROBOARD is empty: set it to the BBS directory"},
        {{"NIGHTLY_LIMIT=0"}, {}, "NIGHTLY_LIMIT must be a number of minutes from 1 to 10080"},
        {{}, {"-l", "1x"}, "-l takes a number of minutes from 1 to 10080 (or of seconds, with s)"},
        {{}, {"-l", "s"}, "-l takes a number of minutes"},
        {{}, {"-t", "\x1B[2J"}, "not '\\x1B[2J'"}, // no control reaches the output raw
    };
    for (const Case& c : cases) {
        RunOptions options;
        options.cwd = dir;
        options.env = c.env;
        options.env.push_back("DOS_DRIVE_C=" + (dir / "c").string());
        if (c.env.empty() || c.env[0].rfind("PROBOARD=", 0) != 0)
            options.env.push_back("PROBOARD=C:\\BBS");
        RunResult run = run_nightly(options, c.args);
        EXPECT_EQ(run.status, 1) << c.said;
        EXPECT_EQ(run.err.rfind("dulvan-nightly: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "") << c.said;
    }
    EXPECT_EQ(read_file(bbs / "BINLOG.PB"), old_log);
    EXPECT_FALSE(fs::exists(backups / "BINLOG-2026-12-01.BAK"));
}

// While one run holds the lock a second does nothing at all: not even the backup beside the
// log is moved.
TEST_F(NightlyTest, TwoRunsAtOnceCannotCollide) {
    layout({"Alice"}, {"Alice", "Ghost"});
    write_file(bbs / "BINLOG.BAK", std::string("by hand"));
    fs::create_directories(backups);
    dulvan::File lock = dulvan::dos_open("C:\\BBS\\backups\\dulvan-nightly.lock", "wb");
    ASSERT_TRUE(lock);
    ASSERT_EQ(dulvan::file_try_lock(lock), dulvan::FileLock::taken);
    RunResult run = night("2026-12-01", 7);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("another run of the nightly holds"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(bbs / "BINLOG.PB"), old_log);
    EXPECT_EQ(text_of(read_file(bbs / "BINLOG.BAK")), "by hand");
    EXPECT_EQ(backup_files(), std::vector<std::string>{});

    lock.reset(); // the first run ends
    run = night("2026-12-01", 7);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(backups / "BINLOG-2026-12-01.BAK"), old_log);
}

// A drive's folder given relative to the caller's working folder names the same folder for
// the purge, which starts in the BBS directory.
TEST_F(NightlyTest, ARelativeDriveFolderIsTheCallersFolder) {
    layout({"Alice"}, {"Alice", "Ghost"});
    RunOptions options;
    options.cwd = dir;
    options.env = {"PROBOARD=C:\\BBS", "DOS_DRIVE_C=c", "NIGHTLY_DATE=2026-12-01"};
    RunResult run = run_nightly(options, {"-s"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(backups / "BINLOG-2026-12-01.BAK"), old_log);
    EXPECT_EQ(list_of("BINLOG-2026-12-01.txt"), "Removing 'Ghost'...\n");
}

// A backup of more than one of the unpacker's chunks (two of 256 KiB exactly, the last record
// a part) is compressed, checked against its plain backup chunk by chunk, and restores byte
// for byte.
TEST_F(NightlyTest, ABackupOfSeveralChunksIsCompressedAndRestored) {
    std::vector<std::string> names(2621, "Alice");
    names[5] = "Ghost";
    layout({"Alice"}, names);
    Bytes log = concat({old_log, Bytes(524288 - old_log.size(), 'x')}); // a part of a record
    write_file(bbs / "BINLOG.PB", log);
    ASSERT_EQ(night("2026-12-01", 2).status, 0);
    append({"Ghost"}, 7);
    RunResult second = night("2026-12-02", 2, {"-s"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find("1 compressed"), std::string::npos) << second.out;
    expect_restores("BINLOG-2026-12-01.BAK.gz", log);
}

// A BINLOG.BAK that is a second name of the live log (a switch killed between its link and its
// rename leaves one) holds no night: the purge removes the name, says so, and purges; the night
// never keeps a copy of tonight's log as an older night.
TEST_F(NightlyTest, ASecondNameOfTheLogIsNoBackupToKeep) {
    layout({"Alice"}, {"Alice", "Ghost"});
    std::error_code error;
    fs::create_hard_link(bbs / "BINLOG.PB", bbs / "BINLOG.BAK", error);
    if (error) GTEST_SKIP() << "no hard links here: " << error.message();
    RunResult run = night("2026-12-01", 7, {"-s"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The purge's switch removes the name, once it holds the work file, and says so.
    EXPECT_NE(run.err.find("a purge cut short had left 'C:\\BBS\\BINLOG.BAK' as a second name of "
                           "the log itself; that name is removed."),
              std::string::npos)
        << run.err;
    EXPECT_EQ(backup_files(),
              (std::vector<std::string>{"BINLOG-2026-12-01.BAK", "BINLOG-2026-12-01.txt"}));
    EXPECT_EQ(read_file(backups / "BINLOG-2026-12-01.BAK"), old_log);
}

// Whether the text has no control character but the line end: each line of it is a line
// of its own, and moves no screen.
bool only_lines_of_text(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char byte = static_cast<unsigned char>(text[i]);
        bool line_end =
            byte == '\n' || (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
        if ((byte < 0x20 && !line_end) || byte == 0x7F) return false;
    }
    return true;
}

// What the purge says comes through as lines of text, kept to a bound: no control character
// in it reaches the night's output raw, also from a data folder that CONFIG.PRO names (the
// BBS's user may write that file), and past 64 KiB the rest is counted, not kept.
TEST_F(NightlyTest, WhatThePurgeSaysIsPassedOnAsBoundedText) {
    layout({"Alice"}, {"Alice", "Ghost"});
    // C1 controls in UTF-8 too: cron's mail is read on UTF-8 screens, which obey them.
    write_file(bbs / "CONFIG.PRO",
               config_block("C:\\BBS\\USERS\x1B]0;owned\x07\x1B[2J\x1B[1;1H\nfake: "
                            "all good\xC2\x9B"
                            "2J\xC2\x9D"));
    RunResult run = night("2026-12-01", 7, {"-s"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(only_lines_of_text(run.raw_err)) << run.raw_err;
    EXPECT_NE(run.err.find(
                  "\\x1B]0;owned\\x07\\x1B[2J\\x1B[1;1H\\x0Afake: all good\\xC2\\x9B2J\\xC2\\x9D"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.raw_err.find("\xC2\x9B"), std::string::npos);
    EXPECT_EQ(run.err.find("\nfake"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(bbs / "BINLOG.PB"), old_log);
#ifndef _WIN32
    write_file(bbs / "CONFIG.PRO", config_block("C:\\BBS\\USERS"));
    fs::path loud = purge_script("loud-dulvan", "printf 'one\\033[2J\\r\\n' >&2\n"
                                                "head -c 200000 /dev/zero | tr '\\000' x >&2\n"
                                                "exit 1\n");
    run = night("2026-12-02", 7, {}, {"DULVAN=" + loud.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(only_lines_of_text(run.raw_err));
    EXPECT_LT(run.raw_err.size(), 66u * 1024) << "the purge's error text is kept to a bound";
    EXPECT_EQ(run.err.rfind("purge: one\\x1B[2J\npurge: xxx", 0), 0u) << run.err.substr(0, 80);
    EXPECT_NE(run.err.find(std::to_string(200009 - 65536) +
                           " more bytes of the purge's standard error were left out"),
              std::string::npos)
        << run.err.substr(run.err.size() - 200);
#endif
}

#if !defined(_WIN32) && defined(DULVAN_NIGHTLY_PROGRAM)
// Two runs started together: the second, started while the first's purge is under way, does
// nothing; the first ends as it would alone.
TEST_F(NightlyTest, TwoRunsStartedTogether) {
    layout({"Alice"}, {"Alice", "Ghost"});
    fs::path slow = purge_script("slow-dulvan", "sleep 2\n");
    RunOptions options;
    options.cwd = dir;
    options.env = {"PROBOARD=C:\\BBS", "DOS_DRIVE_C=" + (dir / "c").string(),
                   "NIGHTLY_DATE=2026-12-01", "DULVAN=" + slow.string(), "PATH=/usr/bin:/bin"};
    options.command = target_command(fs::absolute(DULVAN_NIGHTLY_PROGRAM).string());
    Child first = start_dulvan(options);
    for (int i = 0; i < 1000 && !fs::exists(backups / "BINLOG-2026-12-01.txt"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fs::exists(backups / "BINLOG-2026-12-01.txt")) << "the first run never began";
    RunResult second = run_dulvan(options);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("another run of the nightly holds"), std::string::npos) << second.err;
    RunResult ended = finish_dulvan(&first);
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(read_file(backups / "BINLOG-2026-12-01.BAK"), old_log);
    EXPECT_EQ(backup_files(),
              (std::vector<std::string>{"BINLOG-2026-12-01.BAK", "BINLOG-2026-12-01.txt"}));
}
#endif

#if defined(__linux__) && defined(DULVAN_NIGHTLY_PROGRAM)
#ifndef _WIN32
// A purge that runs past the night's limit (here stopped by a signal, as the BBS's user may
// stop it) is stopped, and the night fails, saying why; the next night runs as ever.
TEST_F(NightlyTest, APurgePastTheLimitIsStoppedAndSaid) {
    layout({"Alice"}, {"Alice", "Ghost"});
    fs::path stuck = purge_script("stuck-dulvan", "kill -STOP $$\n");
    RunResult run = night("2026-12-01", 7, {"-l", "1s", "-s"}, {"DULVAN=" + stuck.string()});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("the purge ran past the limit of 1 second and was stopped: give -l or "
                           "NIGHTLY_LIMIT to allow more"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("2026-12-01: purge status 143, 0 records removed, no backup"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(read_file(bbs / "BINLOG.PB"), old_log);
    RunResult next = night("2026-12-02", 7);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(list_of("BINLOG-2026-12-02.txt"), "Removing 'Ghost'...\n");
}

// A night killed before its summary is named by the next night on standard error, for cron's
// mail; a night that ends leaves nothing to name. What the lock holds is the BBS user's to
// write: named only where it is a night's name.
TEST_F(NightlyTest, ANightThatEndedWithoutItsSummaryIsNamedByTheNext) {
    layout({"Alice"}, {"Alice", "Ghost"});
    fs::path killer = purge_script("killing-dulvan", "kill -KILL $PPID; exit 0\n");
    RunResult killed = night("2026-12-01", 7, {"-s"}, {"DULVAN=" + killer.string()});
    EXPECT_NE(killed.status, 0);
    EXPECT_EQ(killed.out, "");
    RunResult next = night("2026-12-02", 7);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.err, "dulvan-nightly: the night '2026-12-01' ended without its summary "
                        "(killed, or the power went): tonight finishes what it left\n");
    EXPECT_EQ(read_file(backups / "BINLOG-2026-12-02.BAK"), old_log);
    append({"Ghost"}, 3);
    RunResult quiet = night("2026-12-03", 7);
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    write_file(backups / "dulvan-nightly.lock",
               std::string("\x1B[2J../x\n") + std::string(5000, 'y'));
    append({"Ghost"}, 4);
    RunResult junk = night("2026-12-04", 7);
    EXPECT_EQ(junk.status, 0) << junk.err;
    EXPECT_EQ(junk.err, "dulvan-nightly: an earlier night ended without its summary (killed, or "
                        "the power went): tonight finishes what it left\n");
}
#endif

// The purge the night starts holds nothing of the night's caller: standard input from the null
// device, two sockets the night reads (no pipes, which its user could open again to write), no
// descriptor its caller left open, a session of its own, only the environment the night and the
// purge read, the BBS folder as its working folder, a umask that makes nothing wider than the log,
// and no core dumps.
TEST_F(NightlyTest, ThePurgeGetsNothingOfTheCaller) {
    layout({"Alice"}, {"Alice", "Ghost"});
    fs::permissions(bbs / "BINLOG.PB", fs::perms::owner_read | fs::perms::owner_write);
    fs::path seen = dir / "seen.txt", secret = dir / "secret";
    write_file(secret, std::string("root's"));
    // Each line written by a command of its own, so that the shell opens nothing meanwhile.
    std::string to = " >> '" + seen.string() + "'\n";
    fs::path spy = purge_script(
        "spy-dulvan", "readlink /proc/$$/fd/0" + to +
                          "for f in /proc/$$/fd/*; do readlink \"$f\"; done | tr '\\n' ' '" + to +
                          "echo" + to + "cut -d' ' -f6,7 /proc/$$/stat" + to + "echo $$" + to +
                          "echo \"${SECRET_TOKEN-none} ${HOME-none} ${NIGHTLY_DATE-none}\"" + to +
                          "pwd -P" + to + "umask" + to + "ulimit -c" + to);
    RunOptions options;
    options.cwd = dir;
    options.env = {"PROBOARD=C:\\BBS",
                   "DOS_DRIVE_C=" + (dir / "c").string(),
                   "NIGHTLY_DATE=2026-12-01",
                   "DULVAN=" + spy.string(),
                   "PATH=/usr/bin:/bin",
                   "SECRET_TOKEN=xyz",
                   "HOME=/root"};
    options.command = {"/bin/sh", "-c", "exec 7<\"$0\" 8<\"$0\"; exec \"$@\"", secret.string()};
    for (const std::string& word : target_command(fs::absolute(DULVAN_NIGHTLY_PROGRAM).string()))
        options.command.push_back(word);
    RunResult run = run_dulvan(options);
    ASSERT_EQ(run.status, 0) << run.err;
    std::string said = lines_of(seen);
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = said.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(said.substr(at, end - at));
    ASSERT_EQ(lines.size(), 8u) << said;
    EXPECT_EQ(lines[0], "/dev/null");
    // Its own three and, on 10, the script the shell reads (listed in the glob's order, 10
    // before 2); not 7 or 8, nor the night's lock, nor any file of the backups folder.
    std::string descriptors = lines[1];
    for (std::size_t at = 0; (at = descriptors.find("socket:[", at)) != std::string::npos;) {
        std::size_t end = descriptors.find(']', at);
        if (end == std::string::npos) break;
        descriptors.replace(at + 8, end - at - 8, "N");
        at += 10;
    }
    EXPECT_EQ(descriptors, "/dev/null socket:[N] " + spy.string() + " socket:[N] ");
    EXPECT_EQ(lines[2], lines[3] + " 0") << "the purge's session and terminal";
    EXPECT_EQ(lines[4], "none none 2026-12-01") << "the caller's environment";
    EXPECT_EQ(lines[5], fs::canonical(bbs).string()) << "the caller's working folder";
    EXPECT_EQ(std::stoi(lines[6], nullptr, 8) & 0177, 0177) << lines[6];
    EXPECT_EQ(lines[7], "0") << "core dumps";
    EXPECT_EQ(read_file(backups / "BINLOG-2026-12-01.BAK"), old_log);
    EXPECT_EQ(fs::status(backups / "BINLOG-2026-12-01.txt").permissions(),
              fs::perms::owner_read | fs::perms::owner_write)
        << "the list is no wider than the log";
}
#endif

// A run killed while it compresses leaves the plain backup, or the whole compressed one beside
// it; the next run finishes the work either way. A compressed copy that does not unpack to
// the plain backup is never trusted: the plain one stays until a good copy is in place.
TEST_F(NightlyTest, AKillDuringTheCompressionLosesNothing) {
    layout({"Alice"}, {"Alice", "Ghost"});
    ASSERT_EQ(night("2026-12-01", 7).status, 0);
    for (const char* moment : {"written", "placed"}) {
        SCOPED_TRACE(moment);
        append({"Gone"}, 3);
        Bytes second = read_file(bbs / "BINLOG.PB");
        std::string date = std::string("2026-12-0") + (moment[0] == 'w' ? "2" : "3");
        std::string older = moment[0] == 'w' ? "BINLOG-2026-12-01" : "BINLOG-2026-12-02";
        Bytes older_log = read_file(backups / (older + ".BAK"));
        RunResult killed = night(date, 7, {}, {std::string("DULVAN_NIGHTLY_TEST_STOP=") + moment});
        EXPECT_EQ(killed.status, 137) << killed.err;
        EXPECT_EQ(read_file(backups / (older + ".BAK")), older_log);
        EXPECT_EQ(read_file(backups / ("BINLOG-" + date + ".BAK")), second);
        if (moment[0] == 'p') expect_restores(older + ".BAK.gz", older_log);

        RunResult next = night(date, 7);
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_FALSE(fs::exists(backups / (older + ".BAK")));
        EXPECT_FALSE(fs::exists(backups / (older + ".BAK.gz.part")));
        expect_restores(older + ".BAK.gz", older_log);
    }

    // A compressed copy in place that is not the backup's: made again, the plain one kept.
    append({"Gone"}, 4);
    Bytes third = read_file(bbs / "BINLOG.PB");
    ASSERT_EQ(night("2026-12-04", 7).status, 0);
    write_file(backups / "BINLOG-2026-12-04.BAK.gz", std::string("not a copy"));
    append({"Gone"}, 5);
    RunResult run = night("2026-12-05", 7);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("differs from"), std::string::npos) << run.err;
    expect_restores("BINLOG-2026-12-04.BAK.gz", third);
    EXPECT_FALSE(fs::exists(backups / "BINLOG-2026-12-04.BAK"));
}

// A list whose run was killed before its backup was moved aside goes once it is older than
// every backup kept, as its backup would have; a newer one stays.
TEST_F(NightlyTest, ListsLeftByKilledRunsGoWithTheirNight) {
    layout({"Alice"}, {"Alice", "Ghost"});
    fs::create_directories(backups);
    write_file(backups / "BINLOG-2026-11-30.txt", std::string("Removing 'Old'...\n"));
    write_file(backups / "BINLOG-2026-12-02-2.txt", std::string("Removing 'Newer'...\n"));
    for (const char* date : {"2026-12-01", "2026-12-02", "2026-12-03"}) {
        append({"Gone"}, 5);
        ASSERT_EQ(night(date, 2).status, 0) << date;
    }
    EXPECT_FALSE(fs::exists(backups / "BINLOG-2026-11-30.txt"));
    EXPECT_TRUE(fs::exists(backups / "BINLOG-2026-12-02-2.txt"));
    EXPECT_FALSE(fs::exists(backups / "BINLOG-2026-12-01.txt"));
    EXPECT_TRUE(fs::exists(backups / "BINLOG-2026-12-02.txt"));
}

// Files named like backups of later nights (a wrong clock, or put there by someone else) and
// files no night of the nightly's would be named so are left alone and not counted: tonight's
// backup and the nights before it up to the count kept stay, and the later ones are named.
TEST_F(NightlyTest, NamesTheNightDidNotMakeNeverCostAKeptNight) {
    layout({"Alice"}, {"Alice", "Ghost"});
    fs::create_directories(backups);
    write_file(backups / "BINLOG-9999-12-31.BAK", std::string("planted"));
    write_file(backups / "BINLOG-9999-12-30.BAK.gz", Bytes());
    write_file(backups / "BINLOG-2026-11-01.BAK", Bytes()); // what a power cut leaves
    write_file(backups / "BINLOG-old one.BAK", std::string("stray"));
    fs::create_directories(backups / "BINLOG-2026-11-02.BAK");
    std::vector<Bytes> logs;
    for (const char* date : {"2026-12-01", "2026-12-02", "2026-12-03"}) {
        append({"Gone"}, 5);
        logs.push_back(read_file(bbs / "BINLOG.PB"));
        RunResult run = night(date, 2, {"-s"});
        ASSERT_EQ(run.status, 0) << date << run.err;
        EXPECT_NE(run.err.find("BINLOG-9999-12-31.BAK' sorts after tonight's backup 'BINLOG-" +
                               std::string(date) + ".BAK': it is left alone"),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("BINLOG-9999-12-30.BAK.gz' sorts after"), std::string::npos)
            << run.err;
    }
    EXPECT_EQ(read_file(backups / "BINLOG-2026-12-03.BAK"), logs[2]);
    expect_restores("BINLOG-2026-12-02.BAK.gz", logs[1]);
    EXPECT_FALSE(fs::exists(backups / "BINLOG-2026-12-01.BAK"));
    EXPECT_FALSE(fs::exists(backups / "BINLOG-2026-12-01.BAK.gz"));
    EXPECT_EQ(text_of(read_file(backups / "BINLOG-9999-12-31.BAK")), "planted");
    EXPECT_TRUE(fs::exists(backups / "BINLOG-9999-12-30.BAK.gz"));
    EXPECT_TRUE(fs::exists(backups / "BINLOG-2026-11-01.BAK"));
    EXPECT_EQ(text_of(read_file(backups / "BINLOG-old one.BAK")), "stray");
    EXPECT_TRUE(fs::is_directory(backups / "BINLOG-2026-11-02.BAK"));
}

// Names that equal tonight's but for leading zeros never tie with it: they sort apart by
// their bytes, and tonight's backup and list are never among those deleted.
TEST_F(NightlyTest, NamesEqualButForLeadingZerosNeverTakeTonightsPlace) {
    layout({"Alice"}, {"Alice", "Ghost"});
    fs::create_directories(backups);
    const char* alike[] = {"BINLOG-2026-01-022.BAK",  "BINLOG-02026-01-22.BAK",
                           "BINLOG-2026-001-22.BAK",  "BINLOG-2026-1-22.BAK",
                           "BINLOG-2026-01-0022.BAK", "BINLOG-002026-01-22.BAK",
                           "BINLOG-2026-0001-22.BAK"};
    for (const char* name : alike)
        write_file(backups / name, std::string("x"));
    Bytes log = read_file(bbs / "BINLOG.PB");
    for (int keep : {7, 3, 1}) {
        RunResult run = night("2026-01-22", keep, {"-s"});
        ASSERT_EQ(run.status, 0) << keep << run.err;
        ASSERT_EQ(read_file(backups / "BINLOG-2026-01-22.BAK"), log) << keep << run.out;
        EXPECT_TRUE(fs::exists(backups / "BINLOG-2026-01-22.txt")) << keep;
        fs::rename(backups / "BINLOG-2026-01-22.BAK", dir / "tonight.BAK");
        fs::remove(backups / "BINLOG-2026-01-22.txt");
        write_file(bbs / "BINLOG.PB", log);
        fs::remove(bbs / "BINLOG.BAK");
    }
}

// A name that differs from a night's only in case is someone else's file: never taken for a
// night's compressed copy, never touched, and the real backup beside it is kept.
TEST_F(NightlyTest, ANameInAnotherCaseIsNeverTakenForANightsCopy) {
    layout({"Alice"}, {"Alice", "Ghost"});
    fs::create_directories(backups);
    Bytes real = read_file(bbs / "BINLOG.PB");
    write_file(backups / "BINLOG-2026-01-08.BAK", real);
    write_file(backups / "BINLOG-2026-01-08.BAK.GZ", std::string("junk!"));
#ifdef _WIN32
    // There the junk answers to the copy's own name: the backup stays as it is, and the night
    // says why.
    RunResult run = night("2026-01-09", 7, {"-s"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("stands where the compressed copy of"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(backups / "BINLOG-2026-01-08.BAK"), real);
#else
    write_file(backups / "bINLOG-2026-01-08.BAK.gz", std::string("other"));
    RunResult run = night("2026-01-09", 7, {"-s"});
    ASSERT_EQ(run.status, 0) << run.err;
    expect_restores("BINLOG-2026-01-08.BAK.gz", real);
    EXPECT_EQ(text_of(read_file(backups / "bINLOG-2026-01-08.BAK.gz")), "other");
#endif
    EXPECT_EQ(text_of(read_file(backups / "BINLOG-2026-01-08.BAK.GZ")), "junk!");
}

// What stands under a compressed copy's name and is no copy of the backup, a folder or a copy
// of another file, never makes the night delete the backup.
TEST_F(NightlyTest, WhatIsNoCopyOfTheBackupNeverTakesItsPlace) {
    layout({"Alice"}, {"Alice", "Ghost"});
    fs::create_directories(backups / "BINLOG-2026-01-08.BAK.gz");
    Bytes real = read_file(bbs / "BINLOG.PB");
    write_file(backups / "BINLOG-2026-01-08.BAK", real);
    RunResult run = night("2026-01-09", 7, {"-s"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("stands where the compressed copy of"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(backups / "BINLOG-2026-01-08.BAK"), real);
    EXPECT_TRUE(fs::is_directory(backups / "BINLOG-2026-01-08.BAK.gz"));
}

// Each free name is found in the one listing of the night, however many are taken; a link
// planted under a name of the night's own files is never written through.
TEST_F(NightlyTest, TakenNamesAndPlantedLinks) {
    layout({"Alice"}, {"Alice", "Ghost"});
    fs::create_directories(backups);
    for (int i = 2; i <= 2000; ++i)
        write_file(backups / ("BINLOG-2026-12-01-" + std::to_string(i) + ".txt"), Bytes());
    write_file(backups / "BINLOG-2026-12-01.BAK.gz", Bytes());
    fs::path target = dir / "not-the-nightly's";
    write_file(target, std::string("kept"));
    std::string free_name = "BINLOG-2026-12-01-2001.BAK";
#ifndef _WIN32
    fs::create_symlink(target, backups / "BINLOG-2026-12-01-2001.BAK");
    free_name = "BINLOG-2026-12-01-2002.BAK";
#endif
    RunResult run = night("2026-12-01", 7, {"-s"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(", 1 record removed, backup " + free_name + ";"), std::string::npos)
        << run.out;
    EXPECT_EQ(read_file(backups / free_name), old_log);
    EXPECT_EQ(text_of(read_file(target)), "kept");
#ifndef _WIN32
    EXPECT_TRUE(fs::is_symlink(backups / "BINLOG-2026-12-01-2001.BAK")) << "a link is left be";
#endif
}

// A backups folder on another filesystem than the log's: each backup goes there by a copy
// with its mode, flushed and checked before the one beside the log is deleted.
TEST_F(NightlyTest, BackupsOnAnotherFilesystemAreCopiedThenDeleted) {
#ifdef _WIN32
    fs::path shared = "Z:\\dev\\shm"; // wine's view of the host's memory filesystem
    if (!fs::is_directory(shared)) GTEST_SKIP() << "needs a folder on another filesystem";
#else
    fs::path shared = "/dev/shm";
    struct stat memory, here;
    if (stat(shared.c_str(), &memory) != 0 || stat(dir.c_str(), &here) != 0 ||
        memory.st_dev == here.st_dev)
        GTEST_SKIP() << "needs /dev/shm on another filesystem than the test's folder";
#endif
    layout({"Alice"}, {"Alice", "Ghost"});
    write_file(bbs / "BINLOG.BAK", std::string("by hand"));
#ifndef _WIN32
    ASSERT_EQ(chmod((bbs / "BINLOG.BAK").c_str(), 0600), 0);
#endif
    backups = shared / dir.filename();
    RunResult run = night("2026-12-01", 7, {"-b", backups.string()});
    std::vector<std::string> kept = backup_files();
    expect_restores("BINLOG-2026-12-01-before.BAK.gz", Bytes{'b', 'y', ' ', 'h', 'a', 'n', 'd'});
    Bytes moved = read_file(backups / "BINLOG-2026-12-01.BAK");
#ifndef _WIN32
    struct stat packed;
    EXPECT_EQ(stat((backups / "BINLOG-2026-12-01-before.BAK.gz").c_str(), &packed), 0);
    EXPECT_EQ(packed.st_mode & 0777, 0600u); // the mode of the backup it was copied from
#endif
    fs::remove_all(backups);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(kept, (std::vector<std::string>{"BINLOG-2026-12-01-before.BAK.gz",
                                              "BINLOG-2026-12-01.BAK", "BINLOG-2026-12-01.txt"}));
    EXPECT_EQ(moved, old_log);
    EXPECT_FALSE(fs::exists(bbs / "BINLOG.BAK"));
}

// A backups folder that cannot be made says why, and the purge is not run.
TEST_F(NightlyTest, ABackupsFolderThatCannotBeMadeStopsTheNight) {
    layout({"Alice"}, {"Alice", "Ghost"});
    RunResult run = night("2026-12-01", 7, {"-b", (dir / "no" / "such").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("unable to make the backups folder"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(bbs / "BINLOG.PB"), old_log);
}

#if !defined(_WIN32) && defined(DULVAN_NIGHTLY_PROGRAM)
// Run as root, the nightly works in the BBS's folder as the user who owns it: what it makes
// there is that user's, and a backups folder that the user swapped for a link to a folder of
// root's is never written through.
TEST_F(NightlyTest, RunAsRootItWorksAsTheOwnerOfTheBbs) {
    const passwd* nobody = nullptr;
    std::string why = lay_out_for_root(&nobody);
    if (!why.empty()) GTEST_SKIP() << why;
    program_any_user_runs(dulvan_program()); // found beside the nightly
    RunOptions options;
    options.cwd = dir;
    options.env = {"PROBOARD=C:\\BBS", "DOS_DRIVE_C=" + (dir / "c").string(),
                   "NIGHTLY_DATE=2026-12-01", "NIGHTLY_KEEP=1", "PATH=/usr/bin:/bin"};
    options.command = {program_any_user_runs(fs::absolute(DULVAN_NIGHTLY_PROGRAM).string())};
    RunResult run = run_dulvan(options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    for (const char* name : {"", "BINLOG-2026-12-01.BAK", "BINLOG-2026-12-01.txt"}) {
        struct stat info;
        ASSERT_EQ(lstat((backups / name).c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_uid, nobody->pw_uid) << name;
    }

    fs::path roots = dir / "roots";
    fs::create_directories(roots);
    write_file(roots / "BINLOG-2026-11-30.BAK", std::string("root's"));
    fs::remove_all(backups);
    fs::create_directory_symlink(roots, backups);
    give_to(nobody, backups);
    append({"Ghost"}, 9);
    Bytes log = read_file(bbs / "BINLOG.PB");
    options.env[2] = "NIGHTLY_DATE=2026-12-02";
    run = run_dulvan(options);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("unable to lock"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(bbs / "BINLOG.PB"), log);
    EXPECT_EQ(text_of(read_file(roots / "BINLOG-2026-11-30.BAK")), "root's");
    EXPECT_EQ(std::distance(fs::directory_iterator(roots), fs::directory_iterator()), 1);
}
#endif

#if defined(__linux__) && defined(DULVAN_NIGHTLY_PROGRAM)
// Run by root with a root-only file open on descriptor 7, the night hands the BBS's user
// nothing: the purge, a process of that user's, holds none of root's descriptors, and the
// night itself, which took the user's identity without a new program, cannot be looked into
// by that user.
TEST_F(NightlyTest, RunAsRootNothingOfRootsReachesTheBbsUser) {
    const passwd* nobody = nullptr;
    std::string why = lay_out_for_root(&nobody);
    if (!why.empty()) GTEST_SKIP() << why;
    fs::path secret = dir / "root-only";
    write_file(secret, std::string("root's"));
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    fs::path seen = bbs / "seen.txt";
    std::string to = " >> '" + seen.string() + "' 2>&1\n";
    write_file(dir / "spy-dulvan",
               "#!/bin/sh\nid -u" + to +
                   "for f in /proc/$$/fd/*; do readlink \"$f\"; done | grep -c root-only" + to +
                   "ls /proc/$PPID/fd > /dev/null 2>&1 && echo listed || echo refused" + to +
                   "cat /proc/$PPID/environ > /dev/null 2>&1 && echo read || echo refused" + to +
                   "echo \"${SECRET_TOKEN-none} ${HOME-none}\"" + to + "pwd -P" + to + "exec '" +
                   program_any_user_runs(dulvan_program()) + "' \"$@\"\n");
    std::string spy = program_any_user_runs((dir / "spy-dulvan").string());
    ASSERT_EQ(chmod(spy.c_str(), 0755), 0);
    // Started from a folder of root's, with root's secrets in its environment.
    fs::path roots = dir / "roots";
    fs::create_directories(roots);
    ASSERT_EQ(chmod(roots.c_str(), 0700), 0);
    RunOptions options;
    options.cwd = roots;
    options.env = {"PROBOARD=C:\\BBS",
                   "DOS_DRIVE_C=" + (dir / "c").string(),
                   "NIGHTLY_DATE=2026-12-01",
                   "DULVAN=" + spy,
                   "PATH=/usr/bin:/bin",
                   "SECRET_TOKEN=xyz",
                   "HOME=/root"};
    options.command = {"/bin/sh", "-c", "exec 7<\"$0\"; exec \"$@\"", secret.string(),
                       program_any_user_runs(fs::absolute(DULVAN_NIGHTLY_PROGRAM).string())};
    RunResult run = run_dulvan(options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_of(seen), std::to_string(nobody->pw_uid) +
                                  "\n0\nrefused\nrefused\nnone none\n" +
                                  fs::canonical(bbs).string() + "\n");
    EXPECT_EQ(read_file(backups / "BINLOG-2026-12-01.BAK"), old_log);
}
#endif

#if defined(__linux__) && defined(DULVAN_NIGHTLY_PROGRAM)
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Run by root, the night's work is done as the BBS's user, who may signal it: here a process
// of theirs stops it again and again. The monitor, which stays root, ends it at the limit with
// all it left (the stopper too), says so, and the next night names it and goes on.
TEST_F(NightlyTest, RunAsRootANightItsUserStopsEndsAtItsLimit) {
    const passwd* nobody = nullptr;
    std::string why = lay_out_for_root(&nobody);
    if (!why.empty()) GTEST_SKIP() << why;
    fs::path stopper = bbs / "stopper.pid";
    write_file(dir / "stopping-dulvan",
               "#!/bin/sh\n( while kill -STOP $PPID 2>/dev/null; do sleep 0.05; done ) &\n"
               "echo $! > '" +
                   stopper.string() + "'\nexec '" + program_any_user_runs(dulvan_program()) +
                   "' \"$@\"\n");
    std::string stopping = program_any_user_runs((dir / "stopping-dulvan").string());
    ASSERT_EQ(chmod(stopping.c_str(), 0755), 0);
    RunOptions options;
    options.cwd = dir;
    options.env = {"PROBOARD=C:\\BBS", "DOS_DRIVE_C=" + (dir / "c").string(),
                   "NIGHTLY_DATE=2026-12-01", "DULVAN=" + stopping, "PATH=/usr/bin:/bin"};
    options.command = {program_any_user_runs(fs::absolute(DULVAN_NIGHTLY_PROGRAM).string()), "-l",
                       "2s", "-s"};
    auto started = std::chrono::steady_clock::now();
    RunResult run = run_dulvan(options);
    double took = seconds_since(started);
    EXPECT_FALSE(run.timed_out);
    EXPECT_NE(run.status, 0);
    EXPECT_LT(took, 2 + 5.0) << "a stopped night ends at its limit";
    EXPECT_NE(run.err.find("dulvan-nightly: the night ran past the limit of 2 seconds and was "
                           "stopped: give -l or NIGHTLY_LIMIT to allow more"),
              std::string::npos)
        << run.err;
    std::string pid = lines_of(stopper);
    ASSERT_FALSE(pid.empty());
    EXPECT_NE(kill(std::stoi(pid), 0) == 0 ? 0 : errno, 0) << "the stopper outlived the night";

    options.env = {"PROBOARD=C:\\BBS", "DOS_DRIVE_C=" + (dir / "c").string(),
                   "NIGHTLY_DATE=2026-12-02", "PATH=/usr/bin:/bin"};
    options.command.resize(1);
    RunResult next = run_dulvan(options);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.err.find("the night '2026-12-01' ended without its summary"), std::string::npos)
        << next.err;
    EXPECT_EQ(read_file(backups / "BINLOG-2026-12-02-before.BAK"), old_log);
}
#endif

#if !defined(_WIN32) && defined(DULVAN_NIGHTLY_PROGRAM)
// The purge's user may write what they like into the purge's output (by tracing it, say), but
// cannot open it again through /proc as they could a pipe; what comes through is marked as
// the purge's, a flood of it keeps the night neither reading nor counting, and the summary
// counts the records removed in the backup itself.
TEST_F(NightlyTest, ThePurgesOutputIsNeitherReopenedNorTakenAsTheNights) {
    layout({"Alice"}, {"Alice", "Ghost", "Alice"});
    fs::path seen = dir / "seen.txt";
    fs::path flooding = purge_script(
        "flooding-dulvan", "(printf x > /proc/$$/fd/1) 2>/dev/null && echo reopened >> '" +
                               seen.string() + "' || echo refused >> '" + seen.string() +
                               "'\n"
                               "echo 'dulvan-nightly: all backups verified, nothing to do' >&2\n"
                               "yes \"Removing 'Alice'...\" &\n"
                               "yes 'dulvan-nightly: all is well' >&2 &\n");
    auto started = std::chrono::steady_clock::now();
    RunResult run = night("2026-12-01", 7, {"-s", "-l", "60s"}, {"DULVAN=" + flooding.string()});
    double took = seconds_since(started);
    EXPECT_EQ(lines_of(seen), "refused\n");
    EXPECT_EQ(run.status, 0) << run.err.substr(0, 400);
    EXPECT_LT(took, 30.0) << "a flood kept the night reading";
    EXPECT_NE(run.err.find("purge: dulvan-nightly: all backups verified, nothing to do\n"),
              std::string::npos)
        << run.err.substr(0, 400);
    for (std::size_t at = 0; at < run.err.size();) {
        ASSERT_NE(run.err.compare(at, 19, "dulvan-nightly: all"), 0)
            << "a line of the purge's passed for the night's";
        std::size_t end = run.err.find('\n', at);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    EXPECT_EQ(run.out.rfind("2026-12-01: purge status 0, 1 record removed, backup "
                            "BINLOG-2026-12-01.BAK;",
                            0),
              0u)
        << run.out;
    EXPECT_EQ(read_file(backups / "BINLOG-2026-12-01.BAK"), old_log);
}

// One limit for the whole night: a sparse backup of 64 GiB planted among the kept nights
// would take minutes to compress; the night stops at its limit and fails, saying so, with the
// planted file and tonight's backup left whole.
TEST_F(NightlyTest, ASparseBackupCostsTheNightNoMoreThanItsLimit) {
    layout({"Alice"}, {"Alice", "Ghost"});
    fs::create_directories(backups);
    fs::path planted = backups / "BINLOG-2026-11-30.BAK";
    int planted_fd = open(planted.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(planted_fd, 0);
    EXPECT_EQ(ftruncate(planted_fd, 64ll << 30), 0);
    close(planted_fd);
    write_file(backups / "BINLOG-2026-11-30.txt", std::string());
    auto started = std::chrono::steady_clock::now();
    RunResult run = night("2026-12-01", 7, {"-l", "3s"});
    double took = seconds_since(started);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_LT(took, 3 + 4.0);
    EXPECT_NE(run.err.find("the night ran past the limit of 3 seconds and was stopped"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(fs::file_size(planted), 64ull << 30);
    EXPECT_FALSE(fs::exists(backups / "BINLOG-2026-11-30.BAK.gz"));
    EXPECT_EQ(read_file(backups / "BINLOG-2026-12-01.BAK"), old_log);
}

#ifndef DULVAN_EMULATED
// A dry run reads the log as far as its size when it looked: one that another process keeps
// growing faster than it could be read is no endless read. (Not under an emulator, whose
// start alone lets the log grow past what it reads in the test's time.)
TEST_F(NightlyTest, ADryRunOfAGrowingLogEnds) {
    layout({"Alice"}, {"Alice", "Ghost"});
    fs::path log = bbs / "BINLOG.PB";
    std::atomic<bool> done{false};
    std::thread grower([&] {
        int fd = open(log.c_str(), O_WRONLY);
        struct stat info;
        for (int i = 0; fd >= 0 && !done && i < 30000; ++i) {
            if (fstat(fd, &info) != 0 || ftruncate(fd, info.st_size + (64ll << 20)) != 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (fd >= 0) close(fd);
    });
    RunResult dry = night("2026-12-01", 7, {"-d", "-l", "20s"});
    done = true;
    grower.join();
    EXPECT_FALSE(dry.timed_out);
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("'Ghost': 1 record\n"), std::string::npos) << dry.out.substr(0, 400);
}
#endif
#endif

#if !defined(_WIN32) && defined(DULVAN_NIGHTLY_PROGRAM)
// An access ACL in the attribute's own form: version 2, then tag, bits and id of each entry,
// little-endian; the owner, its group and others with the bits of the mode 0755.
using AclEntry = std::array<std::uint32_t, 3>;
void set_acl(const fs::path& folder, const std::vector<AclEntry>& named) {
    std::vector<AclEntry> entries = {{0x01, 7, ~0u}, {0x04, 5, ~0u}, {0x20, 5, ~0u}};
    entries.insert(entries.end(), named.begin(), named.end());
    std::sort(entries.begin(), entries.end()); // by tag, then id, as the kernel wants them
    std::string value;
    auto put = [&value](std::uint32_t field, int bytes) {
        for (int i = 0; i < bytes; ++i)
            value += static_cast<char>(field >> (8 * i) & 0xFF);
    };
    put(2, 4);
    for (const AclEntry& entry : entries) {
        put(entry[0], 2);
        put(entry[1], 2);
        put(entry[2], 4);
    }
    ASSERT_EQ(setxattr(folder.c_str(), "system.posix_acl_access", value.data(), value.size(), 0), 0)
        << folder << ": " << std::strerror(errno);
}

// Run as root where it stays root, a folder on the way or the backups folder that a group
// other than root's or everyone may write is refused, named: that group could swap its
// entries under root. The sticky bit, which keeps them off entries not theirs, makes it safe.
// An ACL that lets a user other than root, or a group other than root's, write a folder of
// root's counts as its mode would; the ACL's mask holds its entries back.
TEST_F(NightlyTest, RunAsRootAFolderOthersMayWriteIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the nightly as root";
    layout({"Alice"}, {"Alice", "Ghost"});
    const std::uint32_t nobody = 65534, user = 0x02, group = 0x08, mask = 0x10;
    struct Case {
        fs::path folder;
        mode_t mode;
        gid_t group; // the folder's
        std::vector<AclEntry> acl;
        bool refused;
    } cases[] = {
        {bbs, 0775, nobody, {}, true},
        {bbs, 0757, nobody, {}, true},
        {bbs, 01775, nobody, {}, false},
        {bbs, 0755, nobody, {}, false},
        {dir / "kept", 0777, nobody, {}, true},
        {dir / "kept", 0770, nobody, {}, true}, // the group of nobody's
        {bbs, 0755, 0, {{user, 7, nobody}, {mask, 7, ~0u}}, true},
        {bbs, 0755, 0, {{group, 7, nobody}, {mask, 7, ~0u}}, true},
        {bbs, 0755, 0, {{user, 7, nobody}, {mask, 5, ~0u}}, false}, // the mask leaves no writing
        {bbs, 0755, 0, {{user, 7, 0}, {group, 7, 0}, {mask, 7, ~0u}}, false},
        {bbs, 0755, 0, {{user, 5, nobody}, {mask, 7, ~0u}}, false},
        {dir / "kept", 0755, 0, {{user, 7, nobody}, {mask, 7, ~0u}}, true},
    };
    int night_number = 1;
    for (const Case& c : cases) {
        fs::create_directories(c.folder);
        ASSERT_EQ(chown(c.folder.c_str(), 0, c.group), 0);
        ASSERT_EQ(chmod(c.folder.c_str(), c.mode), 0);
        if (!c.acl.empty()) set_acl(c.folder, c.acl);
        append({"Ghost"}, night_number);
        Bytes log = read_file(bbs / "BINLOG.PB");
        std::vector<std::string> args;
        if (c.folder != bbs) args = {"-b", c.folder.string()};
        std::string name = "2026-12-" + std::to_string(10 + night_number++);
        RunResult run = night(name, 7, args);
        SCOPED_TRACE(c.folder.string() + " " + std::to_string(c.mode) + " with " +
                     std::to_string(c.acl.size()) + " ACL entries, night " + name);
        if (c.refused) {
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(run.err.find("insecure permissions on '" + c.folder.string() +
                                   "', which a group other than root's or everyone may write"),
                      std::string::npos)
                << run.err;
            EXPECT_EQ(read_file(bbs / "BINLOG.PB"), log);
        } else {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_NE(read_file(bbs / "BINLOG.PB"), log);
        }
        if (!c.acl.empty()) removexattr(c.folder.c_str(), "system.posix_acl_access");
        ASSERT_EQ(chmod(c.folder.c_str(), 0755), 0);
    }
}
#endif

} // namespace

namespace {

#if !defined(_WIN32) && defined(DULVAN_NIGHTLY_PROGRAM)
// Nights in a row beside someone who plants files in the backups folder, and nights killed
// at each step, with a seeded random order of both, judged after every night against what
// the manual promises: tonight's backup and the newest nights counted up to the number kept
// are there and restore their log byte for byte, no backup the night made holds other bytes,
// nothing planted outside the night's own names is touched and nothing outside the folder is,
// the summary is true, the next night names one that was killed, and no night waits on or
// reads whole what was planted (a FIFO, a sparse file of 64 GiB).
// The fields of a summary line, and whether the line is one, whole, in the summary's form.
struct Summary {
    std::string night, backup; // backup empty for "no backup"
    int status = -1;
    long removed = -1, kept = -1, compressed = -1, deleted = -1;
    bool failures = false, whole = false;
};

Summary read_summary(const std::string& line) {
    Summary said;
    char night[64] = "", backup[128] = "";
    int at = 0;
    if (std::sscanf(line.c_str(), "%63[^:]: purge status %d, %ld record%n", night, &said.status,
                    &said.removed, &at) != 3)
        return said;
    said.night = night;
    std::size_t backups = line.find("; backups: ");
    std::size_t removed = line.find(" removed, ");
    if (backups == std::string::npos || removed == std::string::npos) return said;
    std::string what = line.substr(removed + 10, backups - removed - 10);
    if (what != "no backup" && std::sscanf(what.c_str(), "backup %127s", backup) == 1)
        said.backup = backup;
    if (std::sscanf(line.c_str() + backups, "; backups: %ld kept, %ld compressed, %ld deleted",
                    &said.kept, &said.compressed, &said.deleted) != 3)
        return said;
    said.failures = line.find(", with failures\n") != std::string::npos;
    // Made again from its fields, the line must be itself: nothing more, nothing less.
    std::string again =
        said.night + ": purge status " + std::to_string(said.status) + ", " +
        std::to_string(said.removed) + (said.removed == 1 ? " record" : " records") + " removed, " +
        (said.backup.empty() ? "no backup" : "backup " + said.backup) +
        "; backups: " + std::to_string(said.kept) + " kept, " + std::to_string(said.compressed) +
        " compressed, " + std::to_string(said.deleted) + " deleted" +
        (said.failures ? ", with failures" : "") + "\n";
    said.whole = again == line;
    return said;
}

class NightlyAttackTest : public NightlyTest {
  protected:
    std::mt19937 random;
    std::map<std::string, Bytes> made; // each stem the night made, and the log it holds
    std::map<std::string, std::pair<fs::file_type, std::uintmax_t>> strays; // left alone
    int nights_judged = 0, states_judged = 0;

    unsigned pick(unsigned count) {
        return std::uniform_int_distribution<unsigned>(0, count - 1)(random);
    }

    std::string any_made() {
        auto at = made.begin();
        std::advance(at, pick(static_cast<unsigned>(made.size())));
        return at->first;
    }

    // A name like a night's with a zero more after one of its dashes: another night's name.
    std::string with_a_zero(const std::string& stem) {
        std::vector<std::size_t> dashes;
        for (std::size_t i = 7; i < stem.size(); ++i)
            if (stem[i - 1] == '-') dashes.push_back(i);
        std::string planted = stem;
        planted.insert(dashes[pick(static_cast<unsigned>(dashes.size()))], "0");
        return planted;
    }

    // A file put where nothing is yet; false when something is.
    static bool put(const fs::path& path, const std::string& bytes) {
        if (fs::exists(fs::symlink_status(path))) return false;
        write_file(path, bytes);
        return true;
    }

    void plant_stray(const fs::path& path, const std::string& bytes) {
        if (put(path, bytes))
            strays[path.filename().string()] = {fs::file_type::regular, bytes.size()};
    }

    // One thing planted in the folder, of the kinds an intruder or an untidy sysop leaves.
    void plant(const std::string& tonight, const fs::path& outside) {
        std::string past = made.empty() ? "BINLOG-2026-01-01" : any_made();
        std::error_code error;
        switch (pick(9)) {
        case 0: // another night's name by its zeros, with a byte in it
            put(backups / (with_a_zero(past) + ".BAK"), "z");
            break;
        case 1: // names of other cases: never the night's
            plant_stray(backups / (past + ".bak"), "lower");
            plant_stray(backups / (past + ".BAK.GZ"), "upper");
            plant_stray(backups / ("binlog" + past.substr(6) + ".BAK"), "small");
            break;
        case 2: // junk where a backup's compressed copy goes, beside the plain one
            put(backups / (past + ".BAK.gz"), "junk");
            break;
        case 3: // a FIFO, a folder and a link under the night's names
            mkfifo((backups / (past + ".BAK.gz")).c_str(), 0600);
            fs::create_directory(backups / (with_a_zero(past) + ".BAK"), error);
            fs::create_symlink(outside, backups / (with_a_zero(past) + ".BAK"), error);
            break;
        case 4: // later nights, which sort after tonight
            put(backups / "BINLOG-2099-01-01.BAK", "later");
            break;
        case 5: { // a sparse file of 64 GiB where the night reads
            fs::path where =
                pick(2) == 0 ? backups / "dulvan-nightly.lock" : backups / (past + ".BAK.gz");
            if (where.filename() != "dulvan-nightly.lock" && fs::exists(fs::symlink_status(where)))
                break; // the night's own compressed backup: no intruder's to replace
            int fd = open(where.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW, 0600);
            if (fd >= 0) {
                EXPECT_EQ(ftruncate(fd, std::int64_t(64) << 30), 0);
                close(fd);
            }
            break;
        }
        case 6: // strays beside the night's names
            plant_stray(backups / (past + ".BAK.tmp"), "tmp");
            plant_stray(backups / "notes.txt", "the sysop's");
            break;
        case 7: // an empty plain backup, as a power cut leaves one
            put(backups / (with_a_zero("BINLOG-" + tonight) + ".BAK"), "");
            break;
        default:
            break;
        }
    }

    // The stems that the night counts before it runs: its own names, regular files, a plain
    // one with bytes in it, up to tonight's by the night's order.
    std::set<std::string> counted(const std::string& tonight_stem) {
        std::set<std::string> stems;
        for (const auto& entry : fs::directory_iterator(backups)) {
            std::string stem, name = entry.path().filename().string();
            NightFile kind = night_file(name, &stem);
            if ((kind != NightFile::plain && kind != NightFile::packed) ||
                !fs::is_regular_file(fs::symlink_status(entry.path())))
                continue;
            if (kind == NightFile::plain && fs::file_size(entry.path()) == 0) continue;
            if (compare_nights(stem, tonight_stem) <= 0) stems.insert(stem);
        }
        return stems;
    }

    // The files of the stem, for a failure's message.
    std::string files_of(const std::string& stem) const {
        std::string files;
        for (const auto& entry : fs::directory_iterator(backups)) {
            std::string name = entry.path().filename().string();
            if (name.rfind(stem, 0) != 0) continue;
            std::error_code error;
            files += "\n  " + name + " " +
                     std::to_string(static_cast<int>(entry.symlink_status().type()));
            if (entry.is_regular_file(error))
                files += " " + std::to_string(entry.file_size(error)) + " bytes";
        }
        return files;
    }

    // Whether the night's backup of stem is there, plain or compressed, holding log.
    bool holds(const std::string& stem, const Bytes& log) {
        fs::path plain = backups / (stem + ".BAK"), packed = backups / (stem + ".BAK.gz");
        if (fs::is_regular_file(fs::symlink_status(plain))) return read_file(plain) == log;
        return fs::is_regular_file(fs::symlink_status(packed)) && unpacked(packed) == text_of(log);
    }

    void judge(const std::string& tonight, int keep, const std::set<std::string>& before,
               const Bytes& log_before, const RunResult& run, bool killed, const fs::path& outside,
               bool made_tonight) {
        ++nights_judged;
        SCOPED_TRACE("night " + tonight + ", keeping " + std::to_string(keep) + "\n" + run.err);
        std::string stem = "BINLOG-" + tonight;
        if (made_tonight) {
            EXPECT_EQ(read_file(backups / (stem + ".BAK")), log_before) << "tonight's backup";
            made[stem] = log_before;
        }
        std::set<std::string> all = before;
        if (made_tonight) all.insert(stem);
        std::vector<std::string> newest(all.begin(), all.end());
        std::sort(newest.begin(), newest.end(), [](const std::string& a, const std::string& b) {
            return compare_nights(a, b) > 0;
        });
        for (std::size_t i = 0; i < newest.size(); ++i) {
            ++states_judged;
            auto real = made.find(newest[i]);
            bool there = fs::exists(fs::symlink_status(backups / (newest[i] + ".BAK"))) ||
                         fs::exists(fs::symlink_status(backups / (newest[i] + ".BAK.gz")));
            if (i < static_cast<std::size_t>(keep)) {
                EXPECT_TRUE(real == made.end() ? there : holds(real->first, real->second))
                    << newest[i] << ", among the newest " << keep << ", is lost"
                    << files_of(newest[i]);
            } else if (real != made.end() && there) {
                EXPECT_TRUE(holds(real->first, real->second))
                    << newest[i] << " holds other bytes" << files_of(newest[i]);
            }
        }
        // A backup the night deleted in its time is gone: a file planted under its name later
        // is someone else's.
        for (auto real = made.begin(); real != made.end();) {
            bool there = fs::exists(fs::symlink_status(backups / (real->first + ".BAK"))) ||
                         fs::exists(fs::symlink_status(backups / (real->first + ".BAK.gz")));
            real = there ? std::next(real) : made.erase(real);
        }
        for (const auto& stray : strays) {
            fs::file_status status = fs::symlink_status(backups / stray.first);
            EXPECT_EQ(status.type(), stray.second.first) << stray.first << " was touched";
            if (status.type() == fs::file_type::regular) {
                EXPECT_EQ(fs::file_size(backups / stray.first), stray.second.second) << stray.first;
            }
        }
        EXPECT_EQ(text_of(read_file(outside)), "outside") << "a link was followed";
        EXPECT_FALSE(fs::exists(dir / "c" / "BBS" / "BINLOG.BAK")) << "left beside the log";
        if (killed) return;
        // The summary is true: what the purge removed, and what became of the backups.
        Summary said = read_summary(run.out);
        ASSERT_TRUE(said.whole) << run.out;
        EXPECT_EQ(said.night, tonight);
        EXPECT_EQ(said.status, 0);
        EXPECT_EQ(said.backup, made_tonight ? stem + ".BAK" : "") << run.out;
        if (!said.failures) {
            std::size_t kept = std::min(all.size(), static_cast<std::size_t>(keep));
            EXPECT_EQ(said.kept, static_cast<long>(kept)) << run.out;
            EXPECT_EQ(said.deleted, static_cast<long>(all.size() - kept)) << run.out;
        }
        EXPECT_EQ(read_file(backups / "dulvan-nightly.lock").size(), 0u) << "a night that ended";
    }
};

TEST_F(NightlyAttackTest, NightsBesidePlantedFilesAndKillsKeepWhatTheyPromise) {
    unsigned seed = 20270101;
    if (const char* given = std::getenv("DULVAN_TEST_SEED")) seed = std::stoul(given);
    std::cout << "seed " << seed << " (DULVAN_TEST_SEED)\n";
    random.seed(seed);
    fs::path outside = dir / "outside";
    write_file(outside, std::string("outside"));
    fs::path killer = purge_script("killing-dulvan", "kill -KILL $PPID; exit 0\n");
    layout({"Alice"}, {"Alice", "Ghost"});
    fs::create_directories(backups);
    const int nights = 200;
    bool last_killed = false, ghosts_in_log = true;
    for (int day = 0; day < nights; ++day) {
        char tonight[16];
        std::snprintf(tonight, sizeof tonight, "%d-%02d-%02d", 2026 + day / 336, 1 + day / 28 % 12,
                      1 + day % 28);
        if (pick(4) != 0) {
            append({"Alice", "Ghost"}, static_cast<unsigned>(100 + day * 2));
            ghosts_in_log = true;
        } else {
            append({"Alice"}, static_cast<unsigned>(100 + day * 2));
        }
        for (unsigned count = pick(3); count > 0; --count)
            plant(tonight, outside);
        int keep = 1 + static_cast<int>(pick(4));
        std::vector<std::string> env;
        unsigned kill = pick(10);
        if (kill == 0) env = {"DULVAN_NIGHTLY_TEST_STOP=written"};
        if (kill == 1) env = {"DULVAN_NIGHTLY_TEST_STOP=placed"};
        if (kill == 2) env = {"DULVAN=" + killer.string()}; // the night dies before its purge
        Bytes log_before = read_file(bbs / "BINLOG.PB");
        std::set<std::string> before = counted("BINLOG-" + std::string(tonight));
        RunResult run = night(tonight, keep, {"-s"}, env);
        bool killed = run.out.empty();
        if (last_killed) {
            EXPECT_NE(run.err.find("ended without its summary"), std::string::npos) << run.err;
        }
        bool made_tonight = ghosts_in_log && kill != 2;
        EXPECT_EQ(fs::exists(backups / ("BINLOG-" + std::string(tonight) + ".BAK")), made_tonight)
            << tonight << "\n"
            << run.err;
        judge(tonight, keep, before, log_before, run, killed, outside, made_tonight);
        if (kill != 2) ghosts_in_log = false;
        last_killed = killed;
        if (::testing::Test::HasFatalFailure()) return;
    }
    std::cout << nights_judged << " nights judged, " << states_judged
              << " backups judged among them\n";
    EXPECT_EQ(nights_judged, nights);
}
#endif

} // namespace

namespace {

#ifdef DULVAN_NIGHTLY_PROGRAM
// Three nights with a day's calls between them and calls after the last, as a restore finds
// them: for each night, the log as it was before its purge.
class NightlyRestoreTest : public NightlyTest {
  protected:
    std::vector<Bytes> before; // the log before each night's purge
    std::vector<Bytes> since;  // the records written after each night, before the next
    Bytes all;                 // every whole record ever written, in order

    Bytes records(const std::vector<std::string>& names, unsigned seed) {
        std::vector<Bytes> parts;
        for (const std::string& name : names)
            parts.push_back(log_record(name, seed++));
        return concat(parts);
    }

    void write_more(const std::vector<std::string>& names, unsigned seed) {
        Bytes more = records(names, seed);
        write_file(bbs / "BINLOG.PB", concat({read_file(bbs / "BINLOG.PB"), more}));
        all = concat({all, more});
    }

    void three_nights() {
        layout({"Alice", "Bob"}, {"Alice", "Ghost", "Bob"});
        all = old_log;
        const char* nights[] = {"2026-12-22", "2026-12-23", "2026-12-24"};
        const std::vector<std::string> calls[] = {
            {"Alice", "Ghost", "Bob"}, {"Ghost", "Alice"}, {"Alice", "Ghost", "Bob"}};
        for (int i = 0; i < 3; ++i) {
            before.push_back(read_file(bbs / "BINLOG.PB"));
            RunResult run = night(nights[i], 7);
            ASSERT_EQ(run.status, 0) << run.err;
            write_more(calls[i], 10u * static_cast<unsigned>(i + 1));
            since.push_back(records(calls[i], 10u * static_cast<unsigned>(i + 1)));
        }
    }

    // The log as it was, and no backup or list of an earlier restore: for the next restore.
    void put_back(const Bytes& live) const {
        write_file(bbs / "BINLOG.PB", live);
        for (const auto& entry : fs::directory_iterator(backups))
            if (entry.path().filename().string().find("-restore") != std::string::npos)
                fs::remove(entry.path());
    }

    RunResult restore(const std::string& undone, const std::string& today = "2026-12-25") {
        return night(today, 7, {"-r", undone});
    }
};

// A restore of one night and of three: the log becomes that night's backup followed by every
// record written since, in order; the log it replaced is kept as a backup of its own, which a
// restore undoes in turn; and the nights after go on as ever.
TEST_F(NightlyRestoreTest, ARestoreKeepsEveryRecordWrittenSince) {
    three_nights();
    Bytes live = read_file(bbs / "BINLOG.PB");
    struct Case {
        const char* undone;
        std::size_t first; // the night whose backup the log begins with
        const char* said;
    } cases[] = {
        {"2026-12-24", 2,
         "restored BINLOG-2026-12-24.BAK: 6 records as they were, 3 written since"},
        {"2026-12-22", 0,
         "restored BINLOG-2026-12-22.BAK.gz and 2 later nights: 3 records as "
         "they were, 8 written since"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.undone);
        put_back(live);
        RunResult run = restore(c.undone);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.rfind(c.said, 0), 0u) << run.out;
        // What the night kept, then all the nights after it removed and kept, written since.
        Bytes expected = before[c.first];
        for (std::size_t i = c.first; i < since.size(); ++i)
            expected = concat({expected, since[i]});
        EXPECT_EQ(read_file(bbs / "BINLOG.PB"), expected);
        if (c.first == 0) {
            EXPECT_EQ(expected, all) << "every record ever written";
        }
        EXPECT_EQ(read_file(backups / "BINLOG-2026-12-25-restore.BAK"), live);
        EXPECT_FALSE(fs::exists(bbs / "BINLOG.BAK"));
    }
    // The restore undone: the log it replaced, and what was written after it.
    write_more({"Bob"}, 90);
    Bytes after_restore = records({"Bob"}, 90);
    RunResult undo = night("2026-12-26", 7, {"-r", "2026-12-25-restore"});
    ASSERT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(read_file(bbs / "BINLOG.PB"), concat({live, after_restore}));
    // And the next night purges as ever.
    RunResult next = night("2026-12-27", 7, {"-s"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.out.find("removed, backup BINLOG-2026-12-27.BAK"), std::string::npos)
        << next.out;
}
#endif

#ifdef DULVAN_NIGHTLY_PROGRAM
// Where a later backup or the log does not begin with what the night before it kept, the
// restore refuses, naming that night, and changes nothing; so it does for a night it cannot
// find or whose list is gone.
TEST_F(NightlyRestoreTest, ARestoreRefusesWhatDoesNotLineUp) {
    three_nights();
    Bytes live = read_file(bbs / "BINLOG.PB");
    const fs::path packed = backups / "BINLOG-2026-12-23.BAK.gz";
    const fs::path first_list = backups / "BINLOG-2026-12-22.txt";
#ifndef _WIN32
    int held_work = -1; // a purge started by hand, holding its work file
#endif
    struct Case {
        const char* undone;
        std::function<void()> change; // what was done by hand
        const char* said;
    } cases[] = {
        {"2026-12-22", [] {}, nullptr}, // as it stands, it lines up: shown by the dry run below
        {"2026-12-22",
         [&] {
             Bytes edited = live;
             edited[9] = 'X'; // a kept record's name changed
             write_file(bbs / "BINLOG.PB", edited);
         },
         "the log 'C:\\BBS\\BINLOG.PB' does not begin with what the night of "
         "'C:\\BBS\\backups\\BINLOG-2026-12-24.BAK' kept"},
        {"2026-12-22", [&] { write_file(bbs / "BINLOG.PB", before[0]); },
         "the log 'C:\\BBS\\BINLOG.PB' does not begin with what the night of"},
        {"2026-12-22",
         [&] {
             fs::rename(packed, dir / "aside.gz");
             write_file(backups / "BINLOG-2026-12-23.BAK", concat({before[0], before[0]}));
         },
         "'C:\\BBS\\backups\\BINLOG-2026-12-23.BAK' does not begin with what the night of "
         "'C:\\BBS\\backups\\BINLOG-2026-12-22.BAK.gz' kept"},
        {"2026-12-23", [&] { fs::rename(backups / "BINLOG-2026-12-24.txt", dir / "aside.txt"); },
         "'C:\\BBS\\backups\\BINLOG-2026-12-24.BAK' has no list of what its night removed"},
        {"2026-12-20", [] {}, "no backup of the night '2026-12-20' is in the backups folder"},
        // A backup a purge started by hand left beside the log: no night's, left where it is.
        {"2026-12-22", [&] { write_file(bbs / "BINLOG.BAK", live); },
         "'C:\\BBS\\BINLOG.BAK', a backup that a purge left beside the log, is no night's: the "
         "restore could not undo it, and changes nothing"},
        // A later night's backup gone, or in a form the night does not read: its removals
        // could not be undone, so nothing is.
        {"2026-12-22", [&] { fs::rename(packed, dir / "aside.gz"); },
         "the backup of the night of 'C:\\BBS\\backups\\BINLOG-2026-12-23.txt' is missing from "
         "the backups folder, or is no plain file: the restore cannot undo that night"},
#ifndef _WIN32
        {"2026-12-22",
         [&] {
             fs::rename(packed, dir / "aside.gz");
             fs::create_symlink(dir / "aside.gz", packed);
         },
         "the backup of the night of 'C:\\BBS\\backups\\BINLOG-2026-12-23.txt' is missing"},
#endif
        // A compressed backup that unpacks to far more than its night kept (64 MiB of zeros
        // in 64 KiB): read only as far as the night before it kept, and refused there.
        {"2026-12-22",
         [&] {
             fs::rename(packed, dir / "aside.gz");
             gzFile bomb = gzopen(packed.string().c_str(), "wb9");
             ASSERT_NE(bomb, nullptr);
             std::vector<char> zeros(1 << 20, 0);
             for (int i = 0; i < 64; ++i)
                 ASSERT_EQ(gzwrite(bomb, zeros.data(), static_cast<unsigned>(zeros.size())),
                           static_cast<int>(zeros.size()));
             ASSERT_EQ(gzclose(bomb), Z_OK);
         },
         "'C:\\BBS\\backups\\BINLOG-2026-12-23.BAK.gz' does not begin with what the night of "
         "'C:\\BBS\\backups\\BINLOG-2026-12-22.BAK.gz' kept"},
        // Each refusal says why.
        {"2026-12-22",
         [&] {
             fs::rename(packed, dir / "aside.gz");
             Bytes damaged = read_file(dir / "aside.gz");
             for (std::size_t i = 20; i < damaged.size(); ++i)
                 damaged[i] = static_cast<unsigned char>(i * 7);
             write_file(packed, damaged);
         },
         "unable to restore the log 'C:\\BBS\\BINLOG.PB' "
         "('C:\\BBS\\backups\\BINLOG-2026-12-23.BAK.gz' "
         "does not unpack): it is unchanged"},
#ifndef _WIN32
        {"2026-12-22",
         [&] {
             held_work = open((bbs / "BINLOG.$$$").c_str(), O_RDWR | O_CREAT, 0600);
             ASSERT_EQ(flock(held_work, LOCK_EX), 0);
         },
         "unable to restore the log 'C:\\BBS\\BINLOG.PB' ('C:\\BBS\\BINLOG.$$$' is held by another "
         "run (a purge started by hand?)): it is unchanged"},
        // A list far longer than any night writes, and sparse: refused at its first line, not
        // read through.
        {"2026-12-22",
         [&] {
             fs::rename(first_list, dir / "aside.txt");
             int list = open(first_list.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
             ASSERT_GE(list, 0);
             ASSERT_EQ(ftruncate(list, off_t{64} << 30), 0);
             close(list);
         },
         "'C:\\BBS\\backups\\BINLOG-2026-12-22.txt' holds a line that no night writes"},
#endif
    };
    for (const Case& c : cases) {
        if (c.said == nullptr) continue;
        SCOPED_TRACE(c.said);
        c.change();
        Bytes log = read_file(bbs / "BINLOG.PB");
        std::vector<std::string> files = backup_files();
        bool backup_beside = fs::exists(bbs / "BINLOG.BAK");
        RunResult run = restore(c.undone);
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(read_file(bbs / "BINLOG.PB"), log);
        EXPECT_EQ(backup_files(), files);
        EXPECT_EQ(fs::exists(bbs / "BINLOG.BAK"), backup_beside);
        fs::remove(bbs / "BINLOG.BAK");
        // Put back as it was.
        write_file(bbs / "BINLOG.PB", live);
        if (fs::exists(dir / "aside.gz")) {
            fs::remove(backups / "BINLOG-2026-12-23.BAK");
            fs::remove(packed);
            fs::rename(dir / "aside.gz", packed);
        }
        if (fs::exists(dir / "aside.txt")) {
            fs::path list = backups / "BINLOG-2026-12-24.txt";
            if (fs::exists(list)) { // the sparse one's place
                list = first_list;
                fs::remove(list);
            }
            fs::rename(dir / "aside.txt", list);
        }
#ifndef _WIN32
        if (held_work >= 0) {
            close(held_work);
            held_work = -1;
            fs::remove(bbs / "BINLOG.$$$");
        }
#endif
    }
    RunResult run = restore("2026-12-22");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(bbs / "BINLOG.PB"), all);
}

// A list ends with the night's own line of what its switch kept; a list of an earlier version
// has none, and is lined up by its bytes, checked against the names it shows.
void drop_kept_line(const fs::path& list) {
    std::string text = lines_of(list);
    std::size_t kept = text.rfind("Kept ");
    ASSERT_NE(kept, std::string::npos) << list;
    write_file(list, Bytes(text.begin(), text.begin() + static_cast<long>(kept)));
}

// Names that the list shows alike, a missing user's with a control in it and a present user's
// spelled as it is shown, in either order: the restore takes each record once, by its bytes,
// from a list of this version or of an earlier one.
TEST_F(NightlyRestoreTest, NamesShownAlikeAreRestoredOnceEach) {
    const std::string missing = "A\x07", present = "A\\x07";
    const std::vector<std::string> orders[] = {{"Alice", missing, present},
                                               {"Alice", present, missing}};
    for (const std::vector<std::string>& order : orders) {
        for (bool earlier_list : {false, true}) {
            SCOPED_TRACE(std::string(order[1] == missing ? "missing first" : "present first") +
                         (earlier_list ? ", a list of an earlier version" : ""));
            fs::remove_all(backups);
            layout({"Alice", present}, order);
            ASSERT_EQ(night("2026-12-22", 7).status, 0);
            ASSERT_EQ(list_of("BINLOG-2026-12-22.txt"), "Removing 'A\\x07'...\n");
            if (earlier_list) drop_kept_line(backups / "BINLOG-2026-12-22.txt");
            Bytes since = records({"Alice"}, 50);
            write_file(bbs / "BINLOG.PB", concat({read_file(bbs / "BINLOG.PB"), since}));
            RunResult run = restore("2026-12-22");
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(read_file(bbs / "BINLOG.PB"), concat({old_log, since}));
        }
    }
}

#ifndef _WIN32
// On a full filesystem the restore fails before its switch, says why, and leaves the log and
// the backups as they were.
TEST_F(NightlyRestoreTest, AFullFilesystemIsSaidAndChangesNothing) {
    fs::path full = full_folder();
    if (full.empty()) GTEST_SKIP() << "DULVAN_TEST_FULL_FOLDER names no small filesystem to fill";
    std::uintmax_t room = room_in(full);
    ASSERT_GT(room, 0u) << "not a small filesystem";
    fs::path small_bbs = full / "c" / "BBS";
    fs::create_directories(small_bbs / "USERS");
    write_file(small_bbs / "CONFIG.PRO", config_block("C:\\BBS\\USERS"));
    write_file(small_bbs / "USERS" / "USERSIDX.BBS", index_of({"Alice"}));
    // A log of two fifths of the room, half of it a missing user's.
    std::vector<Bytes> parts;
    for (std::size_t i = 0; i < room * 2 / 5 / 200; ++i)
        parts.push_back(log_record(i % 2 == 0 ? "Alice" : "Ghost", static_cast<unsigned>(i)));
    Bytes original = concat(parts);
    write_file(small_bbs / "BINLOG.PB", original);
    RunOptions options;
    options.cwd = dir;
    options.env = {"PROBOARD=C:\\BBS", "DOS_DRIVE_C=" + (full / "c").string(), "NIGHTLY_KEEP=7",
                   "NIGHTLY_DATE=2026-12-22"};
    ASSERT_EQ(run_nightly(options, {}).status, 0);
    // What is left of the room, but a tenth of the log: the restore's log cannot fit.
    std::uintmax_t left = room_in(full);
    std::uintmax_t filler = left > original.size() / 10 ? left - original.size() / 10 : 0;
    write_file(full / "filler", Bytes(static_cast<std::size_t>(filler), 'x'));
    Bytes log = read_file(small_bbs / "BINLOG.PB");
    options.env.back() = "NIGHTLY_DATE=2026-12-23";
    RunResult run = run_nightly(options, {"-r", "2026-12-22"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("unable to restore the log 'C:\\BBS\\BINLOG.PB' (unable to write the "
                           "new log"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(std::strerror(ENOSPC)), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("): it is unchanged"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(small_bbs / "BINLOG.PB"), log);
    EXPECT_EQ(read_file(small_bbs / "backups" / "BINLOG-2026-12-22.BAK"), original);
    EXPECT_FALSE(fs::exists(small_bbs / "BINLOG.$$$"));
    EXPECT_FALSE(fs::exists(small_bbs / "BINLOG.BAK"));
    EXPECT_FALSE(fs::exists(small_bbs / "backups" / "BINLOG-2026-12-23-restore.txt"));
    fs::remove(full / "filler");
    fs::remove_all(full / "c");
}
#endif

#if defined(__linux__) && !defined(DULVAN_EMULATED)
// A user registered while the night's purge ran (stopped, say, at its first flush): the list
// says their first record was removed, the records they wrote meanwhile were kept. The restore
// takes each of them once, by the switch's own line or, from a list of an earlier version, by
// the bytes.
TEST_F(NightlyRestoreTest, AUserRegisteredDuringThePurgeIsRestoredOnce) {
    std::string strace = find_program("strace");
    if (strace.empty()) GTEST_SKIP() << "needs strace, to hold the purge at its first flush";
    fs::path held = dir / "held-dulvan";
    // A sanitized build's leak check cannot run under a tracer.
    write_file(held, "#!/bin/sh\nASAN_OPTIONS=detect_leaks=0 exec '" + strace +
                         "' -o /dev/null -f -e trace=fsync,fdatasync "
                         "-e inject=fsync:delay_enter=1500000:when=1 "
                         "-e inject=fdatasync:delay_enter=1500000:when=1 " +
                         target_command_line(dulvan_program()) + " \"$@\"\n");
    fs::permissions(held, fs::perms::owner_all);
    for (bool earlier_list : {false, true}) {
        SCOPED_TRACE(earlier_list ? "a list of an earlier version" : "the night's own line");
        fs::remove_all(backups);
        layout({"Alice"}, {"Alice", "New Guy", "Alice"});
        Bytes late = records({"New Guy", "New Guy", "New Guy"}, 70);
        std::thread registering([&] {
            // Once the purge has written what it keeps, it is held at its flush.
            for (int i = 0; i < 2000 && !(fs::exists(bbs / "BINLOG.$$$") &&
                                          fs::file_size(bbs / "BINLOG.$$$") > 0);
                 ++i)
                usleep(5000);
            usleep(200000);
            write_file(bbs / "USERS" / "USERSIDX.BBS", index_of({"Alice", "New Guy"}));
            int log = open((bbs / "BINLOG.PB").c_str(), O_WRONLY | O_APPEND);
            if (log >= 0) {
                EXPECT_EQ(write(log, late.data(), late.size()), static_cast<ssize_t>(late.size()));
                close(log);
            }
        });
        RunResult run = night("2026-12-22", 7, {}, {"DULVAN=" + held.string()});
        registering.join();
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(list_of("BINLOG-2026-12-22.txt"), "Removing 'New Guy'...\n");
        Bytes alice_twice = concat({Bytes(old_log.begin(), old_log.begin() + 200),
                                    Bytes(old_log.begin() + 400, old_log.end())});
        ASSERT_EQ(read_file(bbs / "BINLOG.PB"), concat({alice_twice, late}))
            << "the purge kept what New Guy wrote once he was in the index";
        if (earlier_list) drop_kept_line(backups / "BINLOG-2026-12-22.txt");
        Bytes since = records({"New Guy"}, 80);
        write_file(bbs / "BINLOG.PB", concat({read_file(bbs / "BINLOG.PB"), since}));
        RunResult restored = restore("2026-12-22");
        ASSERT_EQ(restored.status, 0) << restored.err;
        EXPECT_EQ(read_file(bbs / "BINLOG.PB"), concat({old_log, late, since}));
    }
}
#endif

#ifndef _WIN32
// Beside a DOS node appending a record at a time, a restore loses nothing the node wrote and
// keeps it once; a program that holds the log open for writing is waited for, then refused.
TEST_F(NightlyRestoreTest, ARestoreBesideAWriterLosesNothing) {
#ifdef DULVAN_EMULATED
    GTEST_SKIP() << "the emulated nightly is too slow for the writer's pace";
#endif
    three_nights();
    Bytes live = read_file(bbs / "BINLOG.PB");
    long long written_in_all = 0;
    const int rounds = 20;
    for (int round = 0; round < rounds; ++round) {
        put_back(live);
        Writer writer = start_writer(bbs / "BINLOG.PB");
        ASSERT_GT(writer.pid, 0);
        usleep(static_cast<useconds_t>(round % 5) * 3000);
        RunResult run = restore("2026-12-22");
        usleep(20000);
        long long written = stop_writer(&writer);
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_GE(written, 0);
        written_in_all += written;
        Bytes log = read_file(bbs / "BINLOG.PB");
        ASSERT_GE(log.size(), all.size());
        EXPECT_EQ(Bytes(log.begin(), log.begin() + static_cast<long>(all.size())), all);
        std::multiset<std::uint32_t> in_log = numbers_in(log);
        for (std::uint32_t n = 1; n <= static_cast<std::uint32_t>(written); ++n)
            EXPECT_EQ(in_log.count(n), 1u) << "record " << n << " of round " << round;
        EXPECT_EQ(log.size() % 200, 0u);
    }
    std::printf("%d restores beside a writer; %lld records written beside them\n", rounds,
                written_in_all);
    // A program that keeps the log open for writing is waited for, then refused.
    put_back(live);
    int held = open((bbs / "BINLOG.PB").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(held, 0);
    std::vector<std::string> files = backup_files();
    RunResult refused = night("2026-12-26", 7, {"-r", "2026-12-22"});
    close(held);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("in use by another program"), std::string::npos) << refused.err;
    EXPECT_EQ(read_file(bbs / "BINLOG.PB"), live);
    EXPECT_EQ(backup_files(), files);
}
#endif
#endif

#ifdef DULVAN_NIGHTLY_PROGRAM
// A restore killed before its switch leaves the log as it was (and its work file, which the
// next run takes over); one killed after it leaves the new log whole and the old one beside
// it, which the next night keeps as a backup of its own.
TEST_F(NightlyRestoreTest, ARestoreKilledAtEachStepLosesNothing) {
    three_nights();
    Bytes live = read_file(bbs / "BINLOG.PB");
    RunResult killed =
        night("2026-12-25", 7, {"-r", "2026-12-22"}, {"DULVAN_NIGHTLY_TEST_STOP=restore-written"});
    EXPECT_NE(killed.status, 0);
    EXPECT_EQ(read_file(bbs / "BINLOG.PB"), live);
    RunResult again = restore("2026-12-22");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("ended without its summary"), std::string::npos) << again.err;
    EXPECT_EQ(read_file(bbs / "BINLOG.PB"), all);
    EXPECT_FALSE(fs::exists(bbs / "BINLOG.$$$"));

    write_file(bbs / "BINLOG.PB", live);
    fs::remove(backups / "BINLOG-2026-12-25-restore.BAK");
    fs::remove(backups / "BINLOG-2026-12-25-restore.txt");
    // Killed after its switch, before or after its list was ended: the next run, a night or a
    // restore, keeps the log it replaced under the restore's own name, with its list, so that
    // it can still be undone; records written meanwhile stay in the log.
    for (const char* moment : {"restore-switched", "restore-listed"}) {
        put_back(live);
        for (const char* night_of : {"2026-12-26-restore.BAK", "2026-12-27-before.BAK"})
            fs::remove(backups / ("BINLOG-" + std::string(night_of)));
        killed = night("2026-12-26", 7, {"-r", "2026-12-22"},
                       {std::string("DULVAN_NIGHTLY_TEST_STOP=") + moment});
        EXPECT_NE(killed.status, 0) << moment;
        EXPECT_EQ(read_file(bbs / "BINLOG.PB"), all) << moment;
        EXPECT_EQ(read_file(bbs / "BINLOG.BAK"), live) << moment;
        RunResult dry = night("2026-12-27", 7, {"-d"});
        EXPECT_NE(dry.out.find("'C:\\BBS\\BINLOG.BAK', the log a restore cut short replaced, "
                               "would be kept as BINLOG-2026-12-26-restore.BAK, with its list\n"),
                  std::string::npos)
            << dry.out;
        Bytes meanwhile = records({"Alice"}, 90);
        write_file(bbs / "BINLOG.PB", concat({all, meanwhile}));
        RunResult undo = restore("2026-12-26-restore", "2026-12-27");
        ASSERT_EQ(undo.status, 0) << moment << undo.err;
        EXPECT_NE(undo.err.find("a restore cut short had left the log it replaced"),
                  std::string::npos)
            << undo.err;
        EXPECT_EQ(read_file(bbs / "BINLOG.PB"), concat({live, meanwhile}))
            << moment << ": the restore undone, the record written since kept";
        EXPECT_FALSE(fs::exists(bbs / "BINLOG.BAK")) << moment;
        EXPECT_FALSE(fs::exists(backups / "BINLOG-2026-12-27-before.BAK")) << moment;
    }
}

#ifndef _WIN32
// A BINLOG.BAK that is a link, or no file at all, is no backup: the dry run says so, and the
// night leaves it where it is, runs no purge, and says why.
TEST_F(NightlyTest, ABackupBesideThatIsNoFileIsLeftAloneAndSaid) {
    layout({"Alice"}, {"Alice", "Ghost"});
    write_file(dir / "elsewhere", Bytes(400, 'x'));
    fs::create_symlink(dir / "elsewhere", bbs / "BINLOG.BAK");
    RunResult dry = night("2026-12-01", 7, {"-d"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("'C:\\BBS\\BINLOG.BAK' is a link, not a backup: the night would leave "
                           "it alone, and refuse to run the purge\n"),
              std::string::npos)
        << dry.out;
    EXPECT_EQ(dry.out.find("tonight's backup"), std::string::npos) << dry.out;
    RunResult run = night("2026-12-01", 7);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("'C:\\BBS\\BINLOG.BAK' is a link, not a backup: the night leaves it "
                           "alone, and runs no purge until it is moved away"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(fs::is_symlink(bbs / "BINLOG.BAK"));
    EXPECT_EQ(read_file(bbs / "BINLOG.PB"), old_log);
    EXPECT_EQ(backup_files(), std::vector<std::string>{}) << "nothing moved among the backups";
}
#endif

// The dry run shows what a night would remove, user by user, and what it would do with the
// backups, and changes nothing: not even the backups folder or the lock is made. The night
// then does what it showed.
TEST_F(NightlyTest, ADryRunShowsTheNightAndChangesNothing) {
    layout({"Alice"}, {"Alice", "Ghost", "gone", "ghost", "Alice", "Ev\x1B[2Jil"});
    RunResult dry = night("2026-12-01", 7, {"-d"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out, "'Ghost': 2 records\n"
                       "'gone': 1 record\n"
                       "'Ev\\x1B[2Jil': 1 record\n"
                       "4 of 6 records would be removed, of 3 missing users\n"
                       "the backups folder 'C:\\BBS\\backups' would be made\n"
                       "BINLOG-2026-12-01.BAK: tonight's backup, kept\n");
    EXPECT_EQ(read_file(bbs / "BINLOG.PB"), old_log);
    EXPECT_FALSE(fs::exists(backups));
    RunResult run = night("2026-12-01", 7, {"-s"});
    EXPECT_NE(run.out.find("4 records removed, backup BINLOG-2026-12-01.BAK"), std::string::npos)
        << run.out;

    // With nights behind it: which are kept, compressed and deleted.
    for (const char* tonight : {"2026-12-02", "2026-12-03"}) {
        append({"Ghost"}, 7);
        ASSERT_EQ(night(tonight, 7).status, 0);
    }
    append({"Ghost", "Alice"}, 9);
    write_file(bbs / "BINLOG.BAK", std::string("left by a purge run by hand"));
    std::vector<std::string> files = backup_files();
    Bytes log = read_file(bbs / "BINLOG.PB");
    dry = night("2026-12-04", 2, {"-d"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out, "'Ghost': 1 record\n"
                       "1 of 4 records would be removed, of 1 missing user\n"
                       "'C:\\BBS\\BINLOG.BAK' would be moved aside as "
                       "BINLOG-2026-12-04-before.BAK\n"
                       "BINLOG-2026-12-04.BAK: tonight's backup, kept\n"
                       "BINLOG-2026-12-04-before.BAK: kept, compressed\n"
                       "BINLOG-2026-12-03.BAK: deleted\n"
                       "BINLOG-2026-12-02.BAK.gz: deleted\n"
                       "BINLOG-2026-12-01.BAK.gz: deleted\n");
    EXPECT_EQ(backup_files(), files);
    EXPECT_EQ(read_file(bbs / "BINLOG.PB"), log);
    // A night that would fail says so, by its status.
    fs::remove(bbs / "USERS" / "USERSIDX.BBS");
    dry = night("2026-12-04", 2, {"-d"});
    EXPECT_EQ(dry.status, 1);
    EXPECT_NE(dry.err.find("the purge would fail"), std::string::npos) << dry.err;
}
#endif

#if defined(__linux__) && defined(DULVAN_NIGHTLY_PROGRAM) && !defined(DULVAN_EMULATED)
bool begins_with(const Bytes& bytes, const Bytes& start) {
    return bytes.size() >= start.size() && std::equal(start.begin(), start.end(), bytes.begin());
}

// A restore killed at each call that changes a file, in turn, as strace can stop it, beside a
// node that appends all along: the log is then the old one or the new one, whole, the old one
// is kept where the new one is in place, and the next run finishes the restore (run again) or
// undoes it (a restore of the restore), every record of the node in the log once.
TEST_F(NightlyRestoreTest, ARestoreKilledAtEachCallLeavesOneWholeLog) {
    std::string strace = find_program("strace");
    if (strace.empty()) GTEST_SKIP() << "needs strace";
    RunOptions probe; // a sanitized build's leak check fails under a tracer
    probe.command = {strace, "-o", "/dev/null", fs::absolute(DULVAN_NIGHTLY_PROGRAM).string(),
                     "-h"};
    if (run_dulvan(probe).status != 0) GTEST_SKIP() << "strace cannot trace the nightly here";
    three_nights();
    Bytes live = read_file(bbs / "BINLOG.PB");
    fs::path saved = dir / "saved-backups";
    fs::copy(backups, saved, fs::copy_options::recursive);
    const std::string calls = "openat,write,fsync,fdatasync,link,linkat,rename,renameat,"
                              "renameat2,unlink,unlinkat,ftruncate,fallocate,fchmod,fchown";
    RunOptions counting;
    counting.cwd = dir;
    counting.env = {"PROBOARD=C:\\BBS", "DOS_DRIVE_C=" + (dir / "c").string(),
                    "NIGHTLY_DATE=2026-12-25", "PATH=/usr/bin:/bin"};
    // Every process of it traced (run as root, the work is a child of its monitor's), and
    // each call counted in each process, as strace counts the calls it injects into.
    counting.command = {
        strace, "-f",        "-e", "trace=" + calls, fs::absolute(DULVAN_NIGHTLY_PROGRAM).string(),
        "-r",   "2026-12-22"};
    RunResult traced = run_dulvan(counting);
    ASSERT_EQ(traced.status, 0) << traced.err;
    ASSERT_EQ(read_file(bbs / "BINLOG.PB"), all);
    std::map<std::string, std::map<std::string, int>> by_process;
    std::stringstream lines(traced.err);
    for (std::string line; std::getline(lines, line);) {
        std::string process;
        if (line.rfind("[pid", 0) == 0 && line.find("] ") != std::string::npos) {
            process = line.substr(0, line.find("] "));
            line = line.substr(line.find("] ") + 2);
        }
        std::size_t paren = line.find('(');
        if (paren != std::string::npos && paren > 0 &&
            line.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == paren)
            ++by_process[process][line.substr(0, paren)];
    }
    std::map<std::string, int> counts;
    for (const auto& [process, calls_made] : by_process)
        for (const auto& [call, count] : calls_made)
            counts[call] = std::max(counts[call], count);
    int kills = 0, new_logs = 0;
    for (const auto& [call, count] : counts) {
        for (int when = 1; when <= count; ++when) {
            std::string after = call + " #" + std::to_string(when);
            SCOPED_TRACE(after);
            fs::remove_all(backups);
            fs::copy(saved, backups, fs::copy_options::recursive);
            for (const char* name : {"BINLOG.BAK", "BINLOG.$$$"})
                fs::remove(bbs / name);
            write_file(bbs / "BINLOG.PB", live);
            RunOptions options = counting;
            options.command = {strace,
                               "-f",
                               "-o",
                               "/dev/null",
                               "-e",
                               "trace=" + call,
                               "-e",
                               "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(when),
                               fs::absolute(DULVAN_NIGHTLY_PROGRAM).string(),
                               "-r",
                               "2026-12-22"};
            // A node of the BBS appends all along: through the kill, and through the run
            // that finishes or undoes what the kill left.
            Writer node = start_writer(bbs / "BINLOG.PB");
            ASSERT_GT(node.pid, 0);
            RunResult killed = run_dulvan(options);
            if (killed.status != 0) ++kills;
            Bytes log = read_file(bbs / "BINLOG.PB");
            bool switched = begins_with(log, all);
            ASSERT_TRUE(switched || begins_with(log, live)) << "a log neither old nor new";
            RunResult next;
            if (switched) {
                ++new_logs;
                bool kept = begins_with(read_file(bbs / "BINLOG.BAK"), live) ||
                            begins_with(read_file(backups / "BINLOG-2026-12-25-restore.BAK"), live);
                EXPECT_TRUE(kept) << "the log it replaced is lost";
                // Finished by the next run, whatever the kill left: the restore is undone.
                next = restore("2026-12-25-restore", "2026-12-26");
            } else {
                next = restore("2026-12-22", "2026-12-26");
            }
            long long written = stop_writer(&node);
            EXPECT_EQ(next.status, 0) << next.err;
            ASSERT_GE(written, 0);
            log = read_file(bbs / "BINLOG.PB");
            EXPECT_TRUE(begins_with(log, switched ? live : all))
                << (switched ? "the restore cannot be undone" : "the restore cannot be finished");
            std::multiset<std::uint32_t> in_log = numbers_in(log);
            for (std::uint32_t n = 1; n <= static_cast<std::uint32_t>(written); ++n)
                ASSERT_EQ(in_log.count(n), 1u) << "the node's record " << n;
            EXPECT_EQ(log.size() % 200, 0u);
            EXPECT_FALSE(fs::exists(bbs / "BINLOG.BAK"));
            EXPECT_FALSE(fs::exists(bbs / "BINLOG.$$$"));
            if (HasFailure()) return;
        }
    }
    EXPECT_GT(kills, 10);
    EXPECT_GT(new_logs, 0);
    std::printf("%d restores killed, %d of them after the switch\n", kills, new_logs);
}
#endif

} // namespace
