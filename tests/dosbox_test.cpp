// dulvan -k run again and again on the host while a real DOS program, under DOSBox, appends
// to the log through DOS's file services: one that opens the log for each record, and one that
// holds it open. Every record is accounted for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "purge_fixture.h"

namespace {

#ifndef _WIN32

// Where the machine lacks DOSBox or nasm the test skips, unless told it must run.
#define SKIP_OR_FAIL(why)                                                                          \
    do {                                                                                           \
        if (std::getenv("DULVAN_REQUIRE_DOSBOX") != nullptr) FAIL() << why;                        \
        GTEST_SKIP() << why;                                                                       \
    } while (false)

// Once account() has run through, kept, removed and lost add up to written, because each record
// number lands in exactly one of the three.
struct Tally {
    int written = 0;
    int kept = 0;    // Writer's records, all in the live log
    int removed = 0; // Ghost's records, in a backup and no longer in the live log
    // A record found twice in the live log counts here too, not only one that has vanished.
    int lost = 0;
    int purges = 0;
    // Purges that ended with the "in use by another program" message.
    int refused = 0;
    int dos_failures = 0;
};

class DosBoxTest : public PurgeTest {
  protected:
    void SetUp() override {
        PurgeTest::SetUp();
        dosbox = find_program("dosbox");
        nasm = find_program("nasm");
        // The drive folder is built afresh, so the first purge meets just the files written below
        // and nothing left from the base fixture.
        fs::remove_all(dir / "c");
        pb = dir / "c" / "PB";
        fs::create_directories(pb / "USERS");
        write_file(pb / "CONFIG.PRO", config_block("C:\\PB\\USERS"));
        // Writer and Sysop are the known users. Left, in the starting log, is not in the index, so
        // there is a record to remove before the DOS program has written any.
        write_file(pb / "USERS" / "USERSIDX.BBS", index_of({"Writer", "Sysop"}));
        write_file(pb / "BINLOG.PB", concat({log_record("Sysop", 1), log_record("Left", 2)}));
        // The purge sees drive C as the same host folder that start_dosbox() mounts as C, which is
        // what makes both programs work on one log.
        env = {"PROBOARD=C:\\PB", "DOS_DRIVE_C=" + (dir / "c").string()};
        write_file(dir / "dosbox.conf",
                   std::string("[sdl]\noutput=surface\n[dosbox]\nmemsize=4\n[cpu]\ncycles=max\n"
                               "[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n"));
    }

    // RECORDS, PAUSE_US and HOLD are fixed at assembly time, so each test needs its own build. The
    // flat binary format suits a .COM file, which has no header, and the result goes to the root
    // of drive C, where start_dosbox() looks for it.
    bool assemble(int records, int pause_us, bool hold) {
        std::string command = nasm + " -f bin -I '" + DULVAN_TEST_SOURCES +
                              "/dos/' -DRECORDS=" + std::to_string(records) +
                              " -DPAUSE_US=" + std::to_string(pause_us) + (hold ? " -DHOLD" : "") +
                              " -o '" + (dir / "c" / "WRITER.COM").string() + "' '" +
                              DULVAN_TEST_SOURCES + "/dos/log_writer.asm'";
        return std::system(command.c_str()) == 0;
    }

    // Works as assemble() does, with a count of passes in place of records and no pause.
    bool assemble_reader(int passes, bool hold) {
        std::string command = nasm + " -f bin -I '" + DULVAN_TEST_SOURCES +
                              "/dos/' -DPASSES=" + std::to_string(passes) +
                              (hold ? " -DHOLD" : "") + " -o '" +
                              (dir / "c" / "READER.COM").string() + "' '" + DULVAN_TEST_SOURCES +
                              "/dos/log_reader.asm'";
        return std::system(command.c_str()) == 0;
    }

    // Returns the child's process id to the parent, or -1 when the fork fails, which callers rule
    // out before they wait on it. The caller must reap the child, as purge_beside() does.
    pid_t start_dosbox(const char* program = "C:\\WRITER.COM") {
        std::string mount = "mount c " + (dir / "c").string();
        // Flushed first: the child's redirection of standard output would flush it again.
        std::cout.flush();
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            // The dummy drivers let DOSBox run without a display or sound card. They are set in
            // the child alone, so the test's own environment stays unchanged.
            setenv("SDL_VIDEODRIVER", "dummy", 1);
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            std::string conf = (dir / "dosbox.conf").string();
            freopen("/dev/null", "w", stdout);
            // DOSBox runs the -c commands in order: mount the drive, run the program, then exit.
            // Without the last one it would stay at its prompt and the parent would wait until the
            // deadline.
            execl(dosbox.c_str(), "dosbox", "-conf", conf.c_str(), "-c", mount.c_str(), "-c",
                  program, "-c", "exit", static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit ends the copied process without running the
            // test program's exit handlers or flushing its streams a second time.
            _exit(127);
        }
        return pid;
    }

    // Purges until DOSBox ends, moving each backup aside as a nightly job does.
    void purge_beside(pid_t dos, Tally* tally) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
        for (int round = 0;; ++round) {
            int status = 0;
            // With WNOHANG, waitpid returns 0 while DOSBox runs and its process id once it has
            // ended. The child is then already reaped and must not be waited for again.
            if (waitpid(dos, &status, WNOHANG) == dos) break;
            if (std::chrono::steady_clock::now() > deadline) {
                kill(dos, SIGKILL);
                // This wait blocks, but only briefly after the kill, and it keeps the dead child
                // from lingering as a zombie.
                waitpid(dos, &status, 0);
                ADD_FAILURE() << "DOSBox did not end";
                break;
            }
            RunResult run = purge();
            if (run.status == 0) {
                ++tally->purges;
                // The round number gives each backup a name of its own, and account() finds them
                // by the "backup." prefix. Moving the file also frees the name BINLOG.BAK, without
                // which the check after a later refusal would fail on an old backup.
                fs::rename(pb / "BINLOG.BAK", dir / ("backup." + std::to_string(round)));
            } else if (run.err.find("(in use by another program") != std::string::npos) {
                ++tally->refused;
                // A refused purge must leave neither a work file nor a backup behind.
                EXPECT_FALSE(fs::exists(pb / "BINLOG.$$$"));
                EXPECT_FALSE(fs::exists(pb / "BINLOG.BAK"));
            } else {
                ADD_FAILURE() << run.err;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Every record of the writer: Writer's in the live log, once and in order; Ghost's in the
    // live log or, purged, in a backup.
    void account(int records, Tally* tally) {
        Bytes result = read_file(dir / "c" / "RESULT.DAT");
        ASSERT_EQ(result.size(), 2u) << "the DOS program did not finish";
        tally->dos_failures = result[0] | result[1] << 8;
        tally->written = records;
        std::map<int, int> in_log, in_backups;
        std::vector<int> order;
        auto number_of = [](const Bytes& record) {
            std::string digits(record.begin(), record.begin() + 8);
            return digits.find_first_not_of("0123456789") == std::string::npos ? std::stoi(digits)
                                                                               : -1;
        };
        Bytes log = read_file(pb / "BINLOG.PB");
        for (std::size_t at = 0; at + 200 <= log.size(); at += 200) {
            Bytes record(log.begin() + at, log.begin() + at + 200);
            int number = number_of(record);
            if (number < 0) continue;
            ++in_log[number];
            order.push_back(number);
        }
        for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
            if (entry.path().filename().string().rfind("backup.", 0) != 0) continue;
            Bytes backup = read_file(entry.path());
            for (std::size_t at = 0; at + 200 <= backup.size(); at += 200)
                ++in_backups[number_of(Bytes(backup.begin() + at, backup.begin() + at + 200))];
        }
        for (int number = 0; number < records; ++number) {
            bool writer = number % 2 == 0;
            if (writer && in_log[number] == 1)
                ++tally->kept;
            else if (!writer && in_log[number] == 0 && in_backups[number] > 0)
                ++tally->removed;
            else if (!writer && in_log[number] == 1)
                ++tally->kept; // written after the last purge
            else
                ++tally->lost;
        }
        // A record the DOS program wrote to the old log at a switch goes into the new one once
        // the program has let go of the old log, which under a busy emulator can be after it
        // wrote a few more there: at most one record a switch comes late, the rest in order.
        int displaced = 0, highest = -1;
        for (int number : order) {
            if (number < highest)
                ++displaced;
            else
                highest = number;
        }
        EXPECT_LE(displaced, tally->purges) << "records out of order in the live log";
    }

    // The skips and ASSERTs leave only this function, so a calling test has to check
    // HasFatalFailure() and IsSkipped() before it looks at the tally. account() must come after
    // purge_beside(), which returns once DOSBox has ended and the files no longer change.
    void run_beside(int records, int pause_us, bool hold, Tally* tally) {
#ifdef DULVAN_EMULATED
        GTEST_SKIP() << "the purge runs under an emulator here, far slower than beside a BBS";
#endif
        if (dosbox.empty() || nasm.empty())
            SKIP_OR_FAIL("needs Debian's dosbox and nasm, to run a DOS program beside the purge");
        ASSERT_TRUE(assemble(records, pause_us, hold));
        pid_t dos = start_dosbox();
        ASSERT_GT(dos, 0);
        purge_beside(dos, tally);
        account(records, tally);
        std::cout << (hold ? "holding writer" : "writer opening for each record") << ": written "
                  << tally->written << ", kept " << tally->kept << ", removed " << tally->removed
                  << ", lost " << tally->lost << "; purges done " << tally->purges << ", refused "
                  << tally->refused << "; DOS failures " << tally->dos_failures << "\n";
        EXPECT_EQ(tally->lost, 0);
        EXPECT_EQ(tally->dos_failures, 0);
    }

    std::string dosbox, nasm;
    fs::path pb;
};

TEST_F(DosBoxTest, WriterOpeningTheLogForEachRecordLosesNothing) {
    Tally tally;
    run_beside(3000, 1000, false, &tally);
    // Without this return a skipped run would go on to fail the checks below on a tally of zeros.
    if (HasFatalFailure() || IsSkipped()) return;
    EXPECT_GT(tally.purges, tally.refused) << "most purges go through between two records";
    EXPECT_GT(tally.removed, 0);
}

// A "last callers" screen reading the log again and again, with no pause, opening it for each
// pass or holding it open: a reader, which never holds the purge up.
TEST_F(DosBoxTest, ReaderOfTheLogNeverHoldsThePurgeUp) {
#ifdef DULVAN_EMULATED
    GTEST_SKIP() << "the purge runs under an emulator here, far slower than beside a BBS";
#endif
    if (dosbox.empty() || nasm.empty())
        SKIP_OR_FAIL("needs Debian's dosbox and nasm, to run a DOS program beside the purge");
    for (bool hold : {false, true}) {
        // The result of the first round must go, or a reader that died in the second would pass
        // the size check with the old file.
        fs::remove(dir / "c" / "RESULT.DAT");
        // Holding the log open saves an open and a close in each pass, so that round gets more
        // passes, 20000 against 8000.
        ASSERT_TRUE(assemble_reader(hold ? 20000 : 8000, hold));
        pid_t dos = start_dosbox("C:\\READER.COM");
        ASSERT_GT(dos, 0);
        Tally tally;
        purge_beside(dos, &tally);
        Bytes result = read_file(dir / "c" / "RESULT.DAT");
        ASSERT_EQ(result.size(), 2u) << "the DOS program did not finish";
        std::cout << (hold ? "reader holding the log" : "reader opening it for each pass")
                  << ": purges done " << tally.purges << ", refused " << tally.refused
                  << "; DOS failures " << (result[0] | result[1] << 8) << "\n";
        // The streamed flag tells which of the two rounds failed.
        EXPECT_GT(tally.purges, 0) << hold;
        EXPECT_EQ(tally.refused, 0) << hold;
        EXPECT_EQ(result[0] | result[1] << 8, 0) << hold;
    }
}

TEST_F(DosBoxTest, WriterHoldingTheLogOpenIsWaitedForAndLosesNothing) {
    Tally tally;
    run_beside(300, 30000, true, &tally);
    if (HasFatalFailure() || IsSkipped()) return;
    // At least one refusal must occur, or the run would not have shown that the purge met the open
    // log at all.
    EXPECT_GT(tally.refused, 0) << "no purge may switch under a writer that holds the log";
}

#endif

} // namespace
