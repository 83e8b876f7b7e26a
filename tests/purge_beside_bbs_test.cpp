// dulvan -k beside a running BBS: a writer that holds the log open, one seen only in /proc,
// and a kill at every system call of a purge, followed by the runs a sysop would then make.
#include <gtest/gtest.h>

#include <dulvan/rewrite.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "purge_fixture.h"

namespace {

class PurgeBesideBbsTest : public PurgeTest {
  protected:
    // holder: what the message says of the program, where the system shows it.
    void expect_refused_in_use(const RunResult& run, const std::string& holder = "") {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, banner +
                               "dulvan: unable to backup file 'C:\\BBS\\BINLOG.PB' (in use "
                               "by another program" +
                               holder + ").\n");
        expect_unchanged();
    }
};

#ifdef _WIN32

// A program that holds the log open refuses the switch: the log is as it was. Where the
// system cannot list the log's users (wine), the refusal comes at the rename, and the backup,
// a second name of the log that nothing may remove while the program holds it, is left and
// said so; the next run, once the program let go, removes it and says that too.
TEST_F(PurgeBesideBbsTest, LogHeldOpenByAnotherProgramIsRefused) {
    layout({"Alice"}, {"Alice", "Ghost"});
    HANDLE held = open_as_a_node(bbs / "BINLOG.PB");
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    RunResult run = purge();
    bool name_left = fs::exists(bbs / "BINLOG.BAK");
    // While the program still holds the log, a name left so is no backup to move away.
    RunResult again = name_left ? purge() : RunResult();
    CloseHandle(held);
    EXPECT_EQ(read_file(bbs / "BINLOG.PB"), old_log);
    EXPECT_FALSE(fs::exists(bbs / "BINLOG.$$$"));
    if (!name_left) {
        expect_refused_in_use(run);
        return;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, banner +
                           "dulvan: unable to backup file 'C:\\BBS\\BINLOG.PB' (in use by another "
                           "program; no record was removed; 'C:\\BBS\\BINLOG.BAK' is left as a "
                           "second name of the log while that program holds it, and the next "
                           "run removes it).\n");
    EXPECT_EQ(read_file(bbs / "BINLOG.BAK"), old_log);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, banner + "dulvan: unable to backup file 'C:\\BBS\\BINLOG.PB' (in use by "
                                  "another program).\n");

    run = purge();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("'C:\\BBS\\BINLOG.BAK' as a second name of the log itself; that name "
                           "is removed."),
              std::string::npos)
        << run.err;
    expect_purged(Bytes(old_log.begin(), old_log.begin() + 200));
}

#else

TEST_F(PurgeBesideBbsTest, LogHeldOpenByAnotherProgramIsRefused) {
    layout({"Alice"}, {"Alice", "Ghost"});
    int held = open((bbs / "BINLOG.PB").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(held, 0);
    RunResult run = purge();
    close(held);
    // This process, by the name the system gives it (an emulator's, where one runs the tests).
    std::string name;
    std::ifstream comm("/proc/self/comm");
    std::getline(comm, name);
    expect_refused_in_use(run, ": " + name + " (process " + std::to_string(getpid()) +
                                   "), which has it open for writing");
}

// Without the right to a lease (the log is another user's), the holders that /proc shows are
// what refuses the run.
TEST_F(PurgeBesideBbsTest, WithoutALeaseAHolderSeenInProcIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the purge as a user without leases";
#ifdef DULVAN_EMULATED
    GTEST_SKIP() << "the emulator's own descriptors stand between the purge and /proc";
#endif
    const int nobody = 65534;
    layout({"Alice"}, {"Alice", "Ghost"});
    for (const fs::path& path : {dir, dir / "c", bbs, bbs / "USERS"})
        ASSERT_EQ(chmod(path.c_str(), 0777), 0);
    ASSERT_EQ(chmod((bbs / "BINLOG.PB").c_str(), 0666), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) { // the BBS, as the same user as the purge
        close(ready[0]);
        bool up = setgid(nobody) == 0 && setuid(nobody) == 0;
        int fd = up ? open((bbs / "BINLOG.PB").c_str(), O_WRONLY | O_APPEND) : -1;
        char state = fd >= 0 ? 'y' : 'n';
        if (write(ready[1], &state, 1) != 1) _exit(1);
        // A program started as that user, as the BBS is: one that only changed its user is
        // hidden from it in /proc.
        execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(1);
    }
    close(ready[1]);
    char state = 0;
    ASSERT_EQ(read(ready[0], &state, 1), 1);
    close(ready[0]);
    RunOptions options;
    options.uid = nobody;
    RunResult run = state == 'y' ? purge(options) : RunResult();
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_EQ(state, 'y');
    expect_refused_in_use(run, ": sleep (process " + std::to_string(holder) +
                                   "), which has it open for writing");

    // With the holder gone the same user's purge goes on, unguarded.
    run = purge(options);
    EXPECT_EQ(run.status, 0) << run.err;
    expect_purged(Bytes(old_log.begin(), old_log.begin() + 200));
}

// A reader is no danger to a record: it keeps reading the old log, now the backup, and never
// holds the purge up, whether it keeps the log open or opens it again and again.
TEST_F(PurgeBesideBbsTest, ReadersNeverHoldThePurgeUp) {
    layout({"Alice"}, {"Alice", "Ghost", "Alice"});
    Bytes kept = concat({log_record("Alice", 0), log_record("Alice", 2)});
    int reader = open((bbs / "BINLOG.PB").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    // A "last callers" screen, reading the log from its start with no pause between passes.
    std::thread screen([&] {
        unsigned char buffer[4096];
        while (!stop) {
            int fd = open((bbs / "BINLOG.PB").c_str(), O_RDONLY);
            if (fd < 0) continue;
            while (read(fd, buffer, sizeof buffer) > 0) {
            }
            close(fd);
            ++passes;
        }
    });
    RunResult run = purge();
    stop = true;
    screen.join();
    EXPECT_EQ(run.status, 0) << run.err;
    expect_purged(kept);
    EXPECT_GT(passes.load(), 0);
    Bytes seen(old_log.size() + 1);
    EXPECT_EQ(pread(reader, seen.data(), seen.size(), 0), static_cast<ssize_t>(old_log.size()));
    seen.resize(old_log.size());
    EXPECT_EQ(seen, old_log) << "the reader reads the old log";
    close(reader);
}

// Of purges started within milliseconds of each other, one is done; the others are refused
// without holding the log open in its way.
TEST_F(PurgeBesideBbsTest, OfPurgesStartedTogetherOneIsDone) {
    std::vector<std::string> names;
    for (int i = 0; i < 3000; ++i)
        names.push_back(i % 5 == 0 ? "Ghost" : "Alice");
    for (int round = 0; round < 25; ++round) {
        fs::remove(bbs / "BINLOG.BAK");
        layout({"Alice"}, names);
        std::vector<Child> children;
        for (int i = 0; i < 4; ++i)
            children.push_back(start_dulvan(purge_options()));
        int done = 0;
        std::string errors;
        for (Child& child : children) {
            RunResult run = finish_dulvan(&child);
            if (run.status == 0) {
                ++done;
                continue;
            }
            errors += run.err;
            EXPECT_TRUE(run.err.find("(another purge is running)") != std::string::npos ||
                        run.err.find("already exists") != std::string::npos)
                << run.err;
        }
        EXPECT_EQ(done, 1) << "round " << round << ":\n" << errors;
        expect_purged(kept_by_lookup(old_log));
        if (HasFailure()) return;
    }
}

// A filesystem in user space between the purge and the disk (bindfs, a passthrough, as a
// network or cloud folder would be), beside a writer that writes through it.
TEST_F(PurgeBesideBbsTest, WriterOnAFuseFilesystemLosesNothing) {
#ifdef DULVAN_EMULATED
    GTEST_SKIP() << "the emulated purge is too slow for the writer's pace";
#endif
    std::string why = mount_passthrough();
    if (!why.empty()) GTEST_SKIP() << why;
    std::vector<std::string> names = every_third_gone(300);
    int done = 0;
    long long written_in_all = 0;
    for (int round = 0; round < 20 && !HasFailure(); ++round) {
        fs::remove(bbs / "BINLOG.BAK");
        layout({"Alice"}, names);
        Bytes kept = kept_by_lookup(old_log);
        Writer writer = start_writer(bbs / "BINLOG.PB");
        ASSERT_GT(writer.pid, 0);
        usleep(static_cast<useconds_t>(round % 5) * 2000);
        RunResult run = purge();
        usleep(30000);
        long long written = stop_writer(&writer);
        EXPECT_GE(written, 0);
        written_in_all += written;
        if (expect_writer_records_kept(run, written, kept, "round " + std::to_string(round)))
            ++done;
    }
    EXPECT_GT(done, 0);
    std::printf("%d of 20 purges done; %lld records written beside them\n", done, written_in_all);
}

#ifdef F_SETLEASE
// A program that holds a lease on the log (as Samba does for a client's oplock) and lets go
// delay_ms after it is asked to, or never (-1); the lease is taken before this returns.
pid_t hold_lease(const fs::path& log, int delay_ms) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        static volatile sig_atomic_t asked = 0;
        struct sigaction action {};
        action.sa_handler = [](int) { asked = 1; };
        sigemptyset(&action.sa_mask);
        sigaction(SIGIO, &action, nullptr);
        int fd = open(log.c_str(), O_RDONLY);
        char state = fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
        if (write(ready[1], &state, 1) != 1 || state != 'y') _exit(1);
        while (!asked)
            pause();
        if (delay_ms < 0) pause();
        usleep(static_cast<useconds_t>(delay_ms) * 1000);
        fcntl(fd, F_SETLEASE, F_UNLCK);
        sleep(10); // still open, reading, as the client may be
        _exit(0);
    }
    close(ready[1]);
    char state = 'n';
    if (read(ready[0], &state, 1) != 1 || state != 'y') {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        holder = -1;
    }
    close(ready[0]);
    return holder;
}

TEST_F(PurgeBesideBbsTest, LeaseOfAnotherProgramIsWaitedFor) {
    // A holder that never lets go must still hold it when the purge gives up waiting.
    LeaseBreakTime break_time;
    ASSERT_TRUE(break_time.hold(false));
    int seconds = LeaseBreakTime::seconds();
    if (seconds >= 0 && seconds * 1000 <= dulvan::rewrite_wait_ms + 1000)
        GTEST_SKIP() << "needs a lease-break time longer than the purge's wait of "
                     << dulvan::rewrite_wait_ms / 1000 << " s, not " << seconds << " s";
    layout({"Alice"}, {"Alice", "Ghost"});
    pid_t holder = hold_lease(bbs / "BINLOG.PB", 300);
    ASSERT_GT(holder, 0) << "no lease could be taken here";
    RunResult run = purge();
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(run.status, 0) << run.err;
    expect_purged(Bytes(old_log.begin(), old_log.begin() + 200));

    // One that never lets go is a program that has the log in use, not a permissions problem.
    fs::remove(bbs / "BINLOG.BAK");
    layout({"Alice"}, {"Alice", "Ghost"});
    holder = hold_lease(bbs / "BINLOG.PB", -1);
    ASSERT_GT(holder, 0);
    run = purge();
    // Named, by the lease the system lists, with the name the system gives its program (under
    // a user-mode emulator, the emulator's).
    Bytes comm = read_file("/proc/" + std::to_string(holder) + "/comm");
    std::string program(comm.begin(), comm.end());
    if (!program.empty() && program.back() == '\n') program.pop_back();
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    expect_refused_in_use(run, ": " + program + " (process " + std::to_string(holder) +
                                   "), which has it open for reading");
}
#endif

// The system calls that change or read the files, and how often a purge makes each.
const char* const traced_calls =
    "openat,read,pread64,write,writev,fsync,fdatasync,link,linkat,rename,renameat,renameat2,"
    "unlink,unlinkat,fcntl,flock,ftruncate,fallocate,close,fchmod,fchown,getdents64";

std::map<std::string, int> count_calls(const RunResult& traced) {
    std::map<std::string, int> counts;
    std::stringstream lines(traced.err);
    for (std::string line; std::getline(lines, line);) {
        std::size_t paren = line.find('(');
        if (paren == std::string::npos || paren == 0 || line.compare(0, 3, "+++") == 0) continue;
        std::string call = line.substr(0, paren);
        if (call.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos)
            ++counts[call];
    }
    return counts;
}

class KillAtEachCallTest : public PurgeBesideBbsTest {
  protected:
    void SetUp() override {
        PurgeBesideBbsTest::SetUp();
        strace = find_program("strace");
    }

    // The runs a sysop makes after a purge that died: again, moving a backup aside whenever
    // the message asks for that, until one succeeds.
    void recover(const std::string& after) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            RunResult run = purge();
            if (run.status == 0) return;
            ASSERT_NE(run.err.find("already exists"), std::string::npos) << after << run.err;
            fs::rename(bbs / "BINLOG.BAK", bbs / ("BINLOG.BAK." + std::to_string(attempt)));
        }
        FAIL() << after << ": no run succeeded";
    }

    // The folder as the fixture laid it out, with the log original.
    void lay_out_again(const Bytes& original) {
        for (const fs::directory_entry& entry : fs::directory_iterator(bbs))
            if (entry.is_regular_file()) fs::remove(entry.path());
        write_file(bbs / "CONFIG.PRO", config_block("C:\\BBS\\USERS"));
        write_file(bbs / "BINLOG.PB", original);
    }

    // A run killed at the when-th call of its kind.
    RunOptions killed_at(const std::string& call, int when) {
        RunOptions options;
        options.wrapper = {strace,
                           "-o",
                           "/dev/null",
                           "-e",
                           "trace=" + call,
                           "-e",
                           "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(when)};
        return options;
    }

    // A traced purge of a log of that many records, every third one's user gone: the log as
    // it was in original, what the purge keeps of it in kept.
    RunResult traced_purge(int records, const std::vector<std::string>& refusals, Bytes* original,
                           Bytes* kept) {
        layout({"Alice"}, every_third_gone(records));
        *original = old_log;
        *kept = kept_by_lookup(old_log);
        RunOptions counting;
        counting.wrapper = {strace, "-e", std::string("trace=") + traced_calls};
        for (const std::string& refusal : refusals)
            counting.wrapper.insert(counting.wrapper.end(), {"-e", refusal});
        return purge(counting);
    }

    void kill_at_each_call(const std::vector<std::string>& refusals) {
        Bytes original, kept;
        RunResult traced = traced_purge(30, refusals, &original, &kept);
        ASSERT_EQ(traced.status, 0) << traced.err;
        ASSERT_EQ(read_file(bbs / "BINLOG.PB"), kept);
        std::map<std::string, int> counts = count_calls(traced);
        ASSERT_GT(counts["openat"], 0) << traced.err;
        int kills = 0;
        for (const auto& [call, count] : counts) {
            for (int when = 1; when <= count; ++when) {
                lay_out_again(original);
                RunOptions options = killed_at(call, when);
                for (const std::string& refusal : refusals)
                    options.wrapper.insert(options.wrapper.end(), {"-e", refusal});
                RunResult killed = purge(options);
                std::string after = call + " #" + std::to_string(when);
                if (killed.status != 0) ++kills;
                recover(after);
                EXPECT_EQ(read_file(bbs / "BINLOG.PB"), kept) << after;
                for (const fs::directory_entry& entry : fs::directory_iterator(bbs)) {
                    std::string name = entry.path().filename().string();
                    if (name.rfind("BINLOG.BAK", 0) == 0 && name != "BINLOG.BAK") {
                        // A backup moved aside is a second name of the old log or a copy of
                        // it: never a file a later run could take for one to purge.
                        Bytes moved = read_file(entry.path());
                        EXPECT_TRUE(moved == original ||
                                    (moved.size() < original.size() &&
                                     std::equal(moved.begin(), moved.end(), original.begin())))
                            << after << ": " << name;
                    }
                }
                if (HasFailure()) return;
            }
        }
        EXPECT_GT(kills, 10);
    }

    bool strace_works() {
#ifdef DULVAN_EMULATED
        why_no_strace = "strace would trace the emulator, not the purge";
        return false;
#endif
        why_no_strace = "strace is not installed (Debian package strace)";
        if (strace.empty()) return false;
        RunOptions probe;
        probe.wrapper = {strace, "-o", "/dev/null"};
        probe.args = {"-v"};
        why_no_strace = "strace cannot trace here";
        return run_dulvan(probe).status == 0;
    }

    std::string strace;
    std::string why_no_strace;
};

// Skips where no strace can trace the purge.
#define SKIP_WITHOUT_STRACE()                                                                      \
    do {                                                                                           \
        if (!strace_works()) GTEST_SKIP() << why_no_strace;                                        \
    } while (false)

TEST_F(KillAtEachCallTest, EveryKillIsRecoverable) {
    SKIP_WITHOUT_STRACE();
    // The no-replace rename refused, as on some network filesystems.
    kill_at_each_call({"inject=renameat2:error=EINVAL"});
}

TEST_F(KillAtEachCallTest, EveryKillIsRecoverableWithoutHardLinks) {
    SKIP_WITHOUT_STRACE();
    // As on FAT: no hard links, so the backup is a copy.
    kill_at_each_call({"inject=link,linkat:error=EPERM", "inject=renameat2:error=EINVAL"});
}

// The calls a traced purge made from its rename on, each as the how-many-th of its kind.
std::vector<std::pair<std::string, int>> calls_from_the_rename(const RunResult& traced) {
    std::vector<std::pair<std::string, int>> after;
    std::map<std::string, int> seen;
    bool renamed = false;
    std::stringstream lines(traced.err);
    for (std::string line; std::getline(lines, line);) {
        std::size_t paren = line.find('(');
        if (paren == std::string::npos || paren == 0 || line.compare(0, 3, "+++") == 0) continue;
        std::string call = line.substr(0, paren);
        if (call.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
            continue;
        int occurrence = ++seen[call];
        if (call.rfind("rename", 0) == 0 && line.find("BINLOG.PB") != std::string::npos)
            renamed = true;
        if (renamed) after.emplace_back(call, occurrence);
    }
    return after;
}

// A purge killed at each call from its rename on, as a power cut or kill -9 can stop it, while
// a node appends a record every few milliseconds: the next run puts back what the switch left
// in the backup, so that every record of the node's is in the live log exactly once, and the
// log's own kept records with them.
TEST_F(KillAtEachCallTest, AKillAfterTheRenameBesideANodeLosesAndDoublesNothing) {
    SKIP_WITHOUT_STRACE();
    Bytes original, kept;
    RunResult traced = traced_purge(3000, {}, &original, &kept);
    ASSERT_EQ(traced.status, 0) << traced.err;
    std::vector<std::pair<std::string, int>> after = calls_from_the_rename(traced);
    ASSERT_GT(after.size(), 3u) << traced.err;
    int put_back = 0, killed_runs = 0;
    for (const auto& [call, when] : after) {
        std::string at = call + " #" + std::to_string(when);
        SCOPED_TRACE(at);
        lay_out_again(original);
        Writer writer = start_writer(bbs / "BINLOG.PB");
        RunResult killed = purge(killed_at(call, when));
        if (killed.status != 0) ++killed_runs;
        // The sysop's next runs, the node still writing: the first puts back what was left.
        RunResult next = purge();
        if (next.err.find("put back into the log") != std::string::npos) ++put_back;
        for (int attempt = 0; attempt < 3 && next.status != 0; ++attempt) {
            ASSERT_NE(next.err.find("already exists"), std::string::npos) << next.err;
            fs::rename(bbs / "BINLOG.BAK", bbs / ("BINLOG.BAK." + std::to_string(attempt)));
            next = purge();
        }
        long long written = stop_writer(&writer);
        ASSERT_GT(written, 0);
        ASSERT_EQ(next.status, 0) << next.err;
        Bytes live = read_file(bbs / "BINLOG.PB");
        std::multiset<std::uint32_t> numbers = numbers_in(live);
        std::multiset<std::uint32_t> every;
        for (long long number = 1; number <= written; ++number)
            every.insert(static_cast<std::uint32_t>(number));
        EXPECT_EQ(numbers, every) << "the node's records in the live log";
        // The log's own kept records come first, in their order.
        ASSERT_GE(live.size(), kept.size());
        EXPECT_TRUE(std::equal(kept.begin(), kept.end(), live.begin()));
        if (HasFailure()) return;
    }
    EXPECT_GT(killed_runs, 3);
    std::printf("%d purges killed after their rename, %d followed by a put-back\n", killed_runs,
                put_back);
}

// A work file that a killed run left, which the filesystem will not let go of (a FAT card
// after a power cut answers EIO): the refusal gives the system's reason and asks for a check,
// and the log is left as it was.
TEST_F(KillAtEachCallTest, AWorkFileTheFilesystemWillNotRemoveSaysWhyAndAsksForACheck) {
    SKIP_WITHOUT_STRACE();
    layout({"Alice"}, {"Alice", "Ghost"});
    write_file(bbs / "BINLOG.$$$", std::string("left by a run that was killed"));
    RunOptions options;
    options.wrapper = {strace,
                       "-o",
                       "/dev/null",
                       "-e",
                       "trace=unlinkat,unlink",
                       "-e",
                       "inject=unlinkat,unlink:error=EIO"};
    RunResult run = purge(options);
    EXPECT_EQ(run.status, 1);
    // Under strace the program is named by its path.
    EXPECT_NE(run.err.find(": unable to create file 'C:\\BBS\\BINLOG.$$$' (Input/output error: the "
                           "filesystem reports damage; check it (fsck, or fsck.vfat -a on a FAT "
                           "card or stick, with it unmounted) before the next run; the log is as "
                           "it was).\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(read_file(bbs / "BINLOG.PB"), old_log);
    EXPECT_FALSE(fs::exists(bbs / "BINLOG.BAK"));
}

// What a late writer left in the backup after a switch is put back by the next purge; that
// purge killed at each of its calls, the one after it puts back what is missing: the records of
// present users end in the log exactly once, in their order, whatever the kill left.
TEST_F(KillAtEachCallTest, APutBackKilledAtEachCallPutsBackOnce) {
    SKIP_WITHOUT_STRACE();
    layout({"Alice"}, every_third_gone(30));
    ASSERT_EQ(purge().status, 0);
    Bytes purged = read_file(bbs / "BINLOG.PB");
    Bytes late =
        concat({log_record("Alice", 70), log_record("Ghost", 71), log_record("Alice", 72)});
    Bytes backup = concat({read_file(bbs / "BINLOG.BAK"), late});
    Bytes mark = read_file(bbs / "BINLOG.$$M");
    auto leave_behind = [&] {
        write_file(bbs / "BINLOG.PB", purged);
        write_file(bbs / "BINLOG.BAK", backup);
        write_file(bbs / "BINLOG.$$M", mark);
        fs::remove(bbs / "BINLOG.$$$");
    };
    Bytes whole = concat({purged, log_record("Alice", 70), log_record("Alice", 72)});
    leave_behind();
    RunOptions counting;
    counting.wrapper = {strace, "-e", std::string("trace=") + traced_calls};
    RunResult traced = purge(counting);
    ASSERT_NE(traced.err.find("2 records that a switch cut short had left only in "
                              "'C:\\BBS\\BINLOG.BAK' were put back into the log."),
              std::string::npos)
        << traced.err;
    ASSERT_EQ(read_file(bbs / "BINLOG.PB"), whole);
    int kills = 0;
    for (const auto& [call, count] : count_calls(traced)) {
        for (int when = 1; when <= count; ++when) {
            std::string at = call + " #" + std::to_string(when);
            leave_behind();
            if (purge(killed_at(call, when)).status != 0) ++kills;
            RunResult next = purge();
            EXPECT_NE(next.err.find("already exists"), std::string::npos) << at << next.err;
            EXPECT_EQ(read_file(bbs / "BINLOG.PB"), whole) << at;
            EXPECT_EQ(read_file(bbs / "BINLOG.BAK"), backup) << at;
            EXPECT_FALSE(fs::exists(bbs / "BINLOG.$$M")) << at;
            if (HasFailure()) return;
        }
    }
    EXPECT_GT(kills, 10);
}

#endif

#ifndef _WIN32
// The BBS registers a user while the purge runs: it adds their entry to the index, then logs
// their calls as a node does, a record an open. However the purge's reading falls among
// them (before its load of the index, during its pass over the log, during the switch, after
// it), every record of a user the index holds at the end is kept, once.
TEST_F(PurgeBesideBbsTest, AUserWhoRegistersDuringThePurgeKeepsEveryRecord) {
#ifdef DULVAN_EMULATED
    GTEST_SKIP() << "the emulated purge is too slow for the BBS's pace";
#endif
    std::vector<std::string> names(300000, "Alice");
    for (std::size_t i = 0; i < names.size(); i += 7)
        names[i] = "Ghost";
    int rounds = 6, kept_all = 0;
    for (int round = 0; round < rounds; ++round) {
        fs::remove(bbs / "BINLOG.BAK");
        layout({"Alice"}, names);
        std::thread bbs_side([&] {
            for (int i = 0; i < 20000 && !fs::exists(bbs / "BINLOG.$$$"); ++i)
                usleep(100);
            usleep(static_cast<useconds_t>(round) * 10000);
            Bytes entry = index_of({"Newcomer"});
            int index = open((bbs / "USERS" / "USERSIDX.BBS").c_str(), O_WRONLY | O_APPEND);
            if (index < 0 ||
                write(index, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size()))
                ADD_FAILURE() << "the index could not be appended to";
            if (index >= 0) close(index);
            for (unsigned call = 0; call < 30; ++call) {
                Bytes record = log_record("Newcomer", 1000 + call);
                int log = open((bbs / "BINLOG.PB").c_str(), O_WRONLY | O_APPEND);
                if (log < 0 ||
                    write(log, record.data(), record.size()) != static_cast<ssize_t>(record.size()))
                    ADD_FAILURE() << "a record could not be appended";
                if (log >= 0) close(log);
                usleep(500);
            }
        });
        RunResult run = purge();
        bbs_side.join();
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.find("Removing 'Newcomer'"), std::string::npos)
            << "round " << round << ": a record of a user the index holds was removed";
        Bytes log = read_file(bbs / "BINLOG.PB");
        int newcomers = 0;
        for (std::size_t at = 0; at + 200 <= log.size(); at += 200)
            if (name_in(Bytes(log.begin() + static_cast<long>(at),
                              log.begin() + static_cast<long>(at) + 200)) == "Newcomer")
                ++newcomers;
        EXPECT_EQ(newcomers, 30) << "round " << round;
        if (newcomers == 30) ++kept_all;
    }
    std::printf("%d of %d purges kept all 30 records of a user registered meanwhile\n", kept_all,
                rounds);
}
#endif

} // namespace
