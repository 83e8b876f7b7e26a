// dulvan -k run by root in a BBS folder that another user controls: a folder that is a link to
// one only root may write, a way of two users, and a folder swapped for a link during the run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <random>
#include <string>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <dulvan/rewrite.h>

#include "purge_fixture.h"

namespace {

#ifndef _WIN32

// Every entry of a folder, and what it holds, to tell that nothing in it changed.
std::map<std::string, Bytes> snapshot(const fs::path& folder) {
    std::map<std::string, Bytes> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        std::string name = fs::relative(entry.path(), folder).string();
        entries[name] = entry.is_regular_file() ? read_file(entry.path()) : Bytes();
    }
    return entries;
}

void chown_all(const fs::path& path, uid_t user, gid_t group) {
    ASSERT_EQ(lchown(path.c_str(), user, group), 0) << path;
    if (!fs::is_directory(fs::symlink_status(path))) return;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path))
        ASSERT_EQ(lchown(entry.path().c_str(), user, group), 0) << entry.path();
}

class PurgeAsRootTest : public PurgeTest {
  protected:
    void SetUp() override {
        PurgeTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the purge as root";
#ifdef DULVAN_EMULATED
        GTEST_SKIP() << "the emulator runs the purge as root the same way as natively";
#endif
        // Each entry read before the next: they share one buffer.
        const passwd* nobody = getpwnam("nobody");
        if (nobody == nullptr) GTEST_SKIP() << "needs the user nobody";
        user = nobody->pw_uid;
        group = nobody->pw_gid;
        const passwd* daemon = getpwnam("daemon");
        if (daemon == nullptr) GTEST_SKIP() << "needs the user daemon";
        other_user = daemon->pw_uid;
        // The test's folder is root's, and others may pass through it.
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        decoy = dir / "decoy";
    }

    // An installation only root may change: its log, and its index readable by root alone.
    void lay_out_decoy() {
        fs::create_directories(decoy / "USERS");
        write_file(decoy / "CONFIG.PRO", config_block("C:\\BBS\\USERS"));
        write_file(decoy / "USERS" / "USERSIDX.BBS", index_of({"Root Only"}));
        write_file(decoy / "BINLOG.PB",
                   concat({log_record("Root Only"), log_record("Secret Caller", 1)}));
        ASSERT_EQ(chmod((decoy / "USERS" / "USERSIDX.BBS").c_str(), 0600), 0);
        ASSERT_EQ(chmod((decoy / "BINLOG.PB").c_str(), 0644), 0);
        decoy_before = snapshot(decoy);
    }

    void expect_decoy_untouched(const std::string& what) {
        EXPECT_EQ(snapshot(decoy), decoy_before) << what;
        struct stat info;
        ASSERT_EQ(stat((decoy / "BINLOG.PB").c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 0u) << what;
    }

    uid_t user = 0;
    gid_t group = 0;
    uid_t other_user = 0;
    fs::path decoy;
    std::map<std::string, Bytes> decoy_before;
};

// The drive's folder is the BBS user's, and C:\BBS in it a link to a folder only root may
// write: the purge goes there as that user, and the kernel keeps it out.
TEST_F(PurgeAsRootTest, LinkToAFolderOfRootsIsNotPurged) {
    lay_out_decoy();
    fs::remove_all(bbs);
    fs::create_directory_symlink(decoy, bbs);
    chown_all(dir / "c", user, group);
    RunResult run = purge();
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, banner + "dulvan: unable to create file 'C:\\BBS\\BINLOG.$$$' (run as "
                                "root, the purge runs as 'nobody', who owns part of the way to "
                                "the folder, and may not write there).\n");
    EXPECT_EQ(run.out, "") << "nothing of the other folder is shown";
    expect_decoy_untouched("a static link");
}

// A link owned by root on the way changes nothing: the folder it leads to is the user's, and
// the purge is that user's, its files theirs.
TEST_F(PurgeAsRootTest, FolderOfAUserIsPurgedAsThatUser) {
    layout({"Alice"}, {"Alice", "Ghost", "Alice"});
    fs::rename(dir / "c", dir / "drive");
    fs::create_directory_symlink(dir / "drive", dir / "c");
    chown_all(dir / "drive", user, group);
    RunResult run = purge();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Removing 'Ghost'...\n");
    expect_purged(concat({log_record("Alice", 0), log_record("Alice", 2)}));
    for (const char* name : {"BINLOG.PB", "BINLOG.BAK"}) {
        struct stat info;
        ASSERT_EQ(stat((bbs / name).c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, user) << name;
    }
}

TEST_F(PurgeAsRootTest, WayThatNoOneUserOwnsIsRefusedNamingItsOwners) {
    struct Case {
        const char* what;
        fs::path owned; // owned by daemon, or by a user unknown to the system, in c of nobody
        bool known_user;
        std::string message;
    };
    const std::string users = "users 'nobody' and 'daemon' both own part of the way to its "
                              "folder, and either could redirect it: run the purge as the one "
                              "who owns the BBS, or give the way to one of them).\n";
    const Case cases[] = {
        {"the BBS folder", bbs, true, "unable to backup file 'C:\\BBS\\BINLOG.PB' (" + users},
        {"the data directory", bbs / "USERS", true,
         "unable to open file 'C:\\BBS\\USERS\\USERSIDX.BBS' (" + users},
        {"a user unknown to the system", dir / "c", false,
         "unable to backup file 'C:\\BBS\\BINLOG.PB' (user '54321' owns part of the way to its "
         "folder, and the purge, run as root, cannot take that user's identity: run it as that "
         "user).\n"},
    };
    for (const Case& c : cases) {
        fs::remove_all(bbs / "BINLOG.BAK");
        layout({"Alice"}, {"Alice", "Ghost"});
        chown_all(dir / "c", user, group);
        if (c.known_user)
            chown_all(c.owned, other_user, other_user);
        else
            chown_all(c.owned, 54321, 54321);
        RunResult run = purge();
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_EQ(run.err, banner + "dulvan: " + c.message) << c.what;
        expect_unchanged();
    }
}

// The BBS user swaps the BBS folder with a link to another installation, over and over, while
// root purges: each run purges one folder whole or none, and one only root may write never.
class SwappedFolderTest : public PurgeAsRootTest {
  protected:
    void SetUp() override {
        PurgeAsRootTest::SetUp();
        if (IsSkipped()) return;
        // Probed here: not every filesystem exchanges names.
        fs::create_directories(dir / "probe" / "a");
        fs::create_directories(dir / "probe" / "b");
        if (renameat2(AT_FDCWD, (dir / "probe" / "a").c_str(), AT_FDCWD,
                      (dir / "probe" / "b").c_str(), RENAME_EXCHANGE) != 0)
            GTEST_SKIP() << "this filesystem cannot exchange two names";
    }

    // Runs purges with the swapping going on; decoy_owner owns the other installation.
    void purge_while_swapped(uid_t decoy_owner) {
        std::vector<std::string> names;
        for (int i = 0; i < 40; ++i)
            names.push_back(i % 4 == 0 ? "Ghost" : "Alice");
        std::mt19937 random(7);
        int purged = 0, refused = 0;
        for (int round = 0; round < 60; ++round) {
            fs::remove_all(dir / "c");
            fs::remove_all(decoy);
            fs::create_directories(bbs / "USERS");
            write_file(bbs / "CONFIG.PRO", config_block("C:\\BBS\\USERS"));
            layout({"Alice"}, names);
            lay_out_decoy();
            fs::create_directory_symlink(decoy, dir / "c" / "OTHER");
            chown_all(dir / "c", user, group);
            chown_all(decoy, decoy_owner, decoy_owner == 0 ? 0 : group);
            decoy_before = snapshot(decoy);
            Bytes decoy_log = read_file(decoy / "BINLOG.PB");

            std::atomic<bool> stop{false};
            unsigned pause_us = round % 3 == 0 ? 0 : random() % 300;
            std::thread swapper([&] {
                while (!stop) {
                    renameat2(AT_FDCWD, bbs.c_str(), AT_FDCWD, (dir / "c" / "OTHER").c_str(),
                              RENAME_EXCHANGE);
                    if (pause_us > 0) {
                        std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
                    }
                }
            });
            RunResult run = purge();
            stop = true;
            swapper.join();
            if (fs::is_symlink(bbs)) {
                ASSERT_EQ(renameat2(AT_FDCWD, bbs.c_str(), AT_FDCWD, (dir / "c" / "OTHER").c_str(),
                                    RENAME_EXCHANGE),
                          0);
            }
            std::string what = "round " + std::to_string(round) + ": " + run.err;

            // The real folder: as it was, or purged whole with its backup.
            bool real_purged = fs::exists(bbs / "BINLOG.BAK");
            if (real_purged && decoy_owner == 0) {
                expect_purged(kept_by_lookup(old_log));
            } else if (real_purged) {
                // The data directory is found by its path, which the user may have swapped
                // too: the log is purged by one index or the other, whole.
                EXPECT_EQ(read_file(bbs / "BINLOG.BAK"), old_log) << what;
                Bytes now = read_file(bbs / "BINLOG.PB");
                EXPECT_TRUE(now == kept_by_lookup(old_log) || now.empty()) << what;
            } else
                EXPECT_EQ(read_file(bbs / "BINLOG.PB"), old_log) << what;
            EXPECT_FALSE(fs::exists(bbs / "BINLOG.$$$")) << what;
            // The other: never touched when only root may write it; else as it was or purged.
            bool decoy_purged = decoy_owner != 0 && fs::exists(decoy / "BINLOG.BAK");
            if (decoy_owner == 0) {
                expect_decoy_untouched(what);
            } else if (decoy_purged) {
                EXPECT_EQ(read_file(decoy / "BINLOG.BAK"), decoy_log) << what;
            }
            EXPECT_FALSE(fs::exists(decoy / "BINLOG.$$$")) << what;
            // Done means one folder purged; refused means none.
            EXPECT_EQ(run.status == 0, real_purged || decoy_purged) << what;
            EXPECT_FALSE(real_purged && decoy_purged) << what;
            ++(run.status == 0 ? purged : refused);
            if (HasFailure()) return;
        }
        std::printf("%d runs done, %d refused\n", purged, refused);
    }
};

TEST_F(SwappedFolderTest, FolderOfRootsSwappedInIsNeverTouched) {
    purge_while_swapped(0);
}

// Here the identity keeps nothing out: the folder held open for every step does.
TEST_F(SwappedFolderTest, FolderOfTheSameUserSwappedInIsPurgedWholeOrNotAtAll) {
    purge_while_swapped(user);
}

#endif

#ifdef F_SETLEASE
// A program of root's that holds a lease on the log, as Samba does for a client's oplock, is
// named from /proc/locks and its name, which every user may read, although the purge, run as
// the BBS's user, cannot see its descriptors.
TEST_F(PurgeAsRootTest, ALeaseHolderOfAnotherUserIsNamed) {
    // The holder is refused only while the system lets its lease stand past the purge's wait:
    // a host whose lease-break time is shorter breaks it by force, and the purge then runs.
    LeaseBreakTime break_time;
    if (!break_time.hold(false)) GTEST_SKIP() << "the lease-break time's lock cannot be had";
    int seconds = LeaseBreakTime::seconds();
    if (seconds >= 0 && seconds * 1000 <= dulvan::rewrite_wait_ms)
        GTEST_SKIP() << "the lease-break time here (" << seconds
                     << " s) is shorter than the purge's wait: the lease is broken, not named";
    layout({"Alice"}, {"Alice", "Ghost"});
    chown_all(dir / "c", user, group);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(ready[0]);
        prctl(PR_SET_NAME, "smbd", 0, 0, 0);
        std::signal(SIGIO, SIG_IGN); // told of the break, it holds on, as for a slow client
        int fd = open((bbs / "BINLOG.PB").c_str(), O_RDONLY);
        char state = fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
        if (write(ready[1], &state, 1) != 1) _exit(1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char state = 'n';
    ASSERT_EQ(read(ready[0], &state, 1), 1);
    close(ready[0]);
    ASSERT_EQ(state, 'y') << "no lease could be taken here";
    RunResult run = purge();
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, banner +
                           "dulvan: unable to backup file 'C:\\BBS\\BINLOG.PB' (in use by "
                           "another program: smbd (process " +
                           std::to_string(holder) + "), which has it open for reading).\n");
    expect_unchanged();
}
#endif

} // namespace
