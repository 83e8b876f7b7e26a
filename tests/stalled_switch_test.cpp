// dulvan -k stalled past the lease-break time at each step of its switch, beside a DOS-style
// writer: the system breaks the lease by force, the writer goes on, and no record is lost.
// These tests lower the system's lease-break time, so they run alone.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "purge_fixture.h"

namespace {

#ifndef _WIN32

const char lease_break_setting[] = "/proc/sys/fs/lease-break-time";

// The writer's records: its user's name, and the record's number in the bytes before it.
Bytes numbered_record(std::uint32_t number) {
    Bytes record = log_record("Alice", 99);
    for (int i = 0; i < 4; ++i)
        record[1 + i] = static_cast<unsigned char>(number >> (8 * i));
    record[0] = 'W';
    return record;
}

// The numbers of the writer's records in a log, each as often as it is there.
std::multiset<std::uint32_t> numbers_in(const Bytes& log) {
    std::multiset<std::uint32_t> numbers;
    for (std::size_t at = 0; at + 200 <= log.size(); at += 200) {
        if (log[at] != 'W') continue;
        std::uint32_t number = 0;
        for (int i = 0; i < 4; ++i)
            number |= static_cast<std::uint32_t>(log[at + 1 + i]) << (8 * i);
        numbers.insert(number);
    }
    return numbers;
}

// A DOS program's append: open the log by its name, seek to its end, write one record, close;
// over and over, until told to stop. Returns how many it wrote, through a pipe.
struct Writer {
    pid_t pid = -1;
    int stop = -1;  // written to, to stop it
    int count = -1; // where it says how many it wrote
};

Writer start_writer(const fs::path& log) {
    int stop[2], count[2];
    Writer writer;
    if (pipe(stop) != 0 || pipe(count) != 0) return writer;
    writer.pid = fork();
    if (writer.pid == 0) {
        close(stop[1]);
        close(count[0]);
        fcntl(stop[0], F_SETFL, O_NONBLOCK);
        std::uint32_t written = 0;
        char byte;
        while (read(stop[0], &byte, 1) != 1) {
            int fd = open(log.c_str(), O_WRONLY);
            if (fd < 0) _exit(2);
            Bytes record = numbered_record(written + 1);
            if (lseek(fd, 0, SEEK_END) < 0 ||
                write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()))
                _exit(3);
            close(fd);
            ++written;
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

// Stops the writer; how many records it wrote, or -1 when it failed.
long long stop_writer(Writer* writer) {
    char byte = 's';
    std::uint32_t written = 0;
    bool told = write(writer->stop, &byte, 1) == 1;
    bool heard = told && read(writer->count, &written, sizeof written) == sizeof written;
    int status = 0;
    waitpid(writer->pid, &status, 0);
    close(writer->stop);
    close(writer->count);
    if (!heard || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return written;
}

class StalledSwitchTest : public PurgeTest {
  protected:
    void SetUp() override {
        PurgeTest::SetUp();
#ifdef DULVAN_EMULATED
        GTEST_SKIP() << "strace would trace the emulator, not the purge";
#endif
        strace = find_program("strace");
        if (strace.empty()) GTEST_SKIP() << "needs strace (Debian package strace)";
        std::ifstream setting(lease_break_setting);
        if (!(setting >> saved_break_time)) GTEST_SKIP() << "no lease-break time to lower here";
        if (!set_break_time(1)) GTEST_SKIP() << "needs root, to lower the lease-break time";
        lowered = true;
    }

    void TearDown() override {
        if (lowered) set_break_time(saved_break_time);
        PurgeTest::TearDown();
    }

    static bool set_break_time(int seconds) {
        std::ofstream setting(lease_break_setting);
        setting << seconds << "\n";
        setting.flush();
        return static_cast<bool>(setting);
    }

    // The steps of the switch to stall at, as "call:when", from a run traced without writers.
    std::vector<std::string> stop_points() {
        RunOptions traced;
        traced.wrapper = {strace, "-f", "-e",
                          "trace=fsync,linkat,renameat,renameat2,rename,ftruncate,fcntl,writev"};
        RunResult run = purge(traced);
        EXPECT_EQ(run.status, 0) << run.err;
        std::vector<std::string> points;
        std::map<std::string, int> seen;
        std::stringstream lines(run.err);
        for (std::string line; std::getline(lines, line);) {
            std::size_t paren = line.find('(');
            std::size_t start = line.find_first_not_of("0123456789 [pid]");
            if (paren == std::string::npos || start == std::string::npos || start >= paren)
                continue;
            std::string call = line.substr(start, paren - start);
            if (call.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") !=
                std::string::npos)
                continue;
            int when = ++seen[call];
            bool leases = line.find("LEASE") != std::string::npos ||
                          line.find("O_APPEND") != std::string::npos;
            if (call != "fcntl" || leases) points.push_back(call + ":" + std::to_string(when));
        }
        return points;
    }

    std::string strace;
    int saved_break_time = 45;
    bool lowered = false;
};

TEST_F(StalledSwitchTest, StallAtAnyStepLosesNoRecord) {
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i)
        names.push_back(i % 3 == 0 ? "Ghost" : "Alice");
    layout({"Alice"}, names);
    std::vector<std::string> points = stop_points();
    ASSERT_GT(points.size(), 5u);
    int trials = 0, done = 0;
    long long written_in_all = 0;
    for (const std::string& point : points) {
        fs::remove(bbs / "BINLOG.BAK");
        layout({"Alice"}, names);
        Bytes kept = kept_by_lookup(old_log);
        std::string call = point.substr(0, point.find(':'));
        std::string when = point.substr(point.find(':') + 1);
        RunOptions stalled;
        // Stalled 1.5 s at the call, past the lease-break time of 1 s.
        stalled.wrapper = {strace, "-f", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                           "inject=" + call + ":delay_enter=1500000:when=" + when};
        Writer writer = start_writer(bbs / "BINLOG.PB");
        ASSERT_GT(writer.pid, 0);
        usleep(20000);
        RunResult run = purge(stalled);
        usleep(50000); // the writer goes on after the purge
        long long written = stop_writer(&writer);
        ASSERT_GE(written, 0) << point;
        ++trials;
        written_in_all += written;

        Bytes live = read_file(bbs / "BINLOG.PB");
        Bytes backup = fs::exists(bbs / "BINLOG.BAK") ? read_file(bbs / "BINLOG.BAK") : Bytes();
        std::multiset<std::uint32_t> in_live = numbers_in(live), in_backup = numbers_in(backup);
        for (std::uint32_t number = 1; number <= written; ++number) {
            // Done means every record is in the live log, once; else each is somewhere.
            if (run.status == 0)
                EXPECT_EQ(in_live.count(number), 1u) << point << ": record " << number;
            else
                EXPECT_TRUE(in_live.count(number) + in_backup.count(number) > 0)
                    << point << ": record " << number << " lost; " << run.err;
        }
        EXPECT_FALSE(fs::exists(bbs / "BINLOG.$$$")) << point;
        if (run.status == 0) {
            ++done;
            // The old records come first, purged, as they stood.
            ASSERT_GE(live.size(), kept.size()) << point;
            EXPECT_TRUE(std::equal(kept.begin(), kept.end(), live.begin())) << point;
            EXPECT_EQ(live.size(), kept.size() + in_live.size() * 200) << point;
        } else if (!fs::exists(bbs / "BINLOG.BAK")) {
            // Refused: the log as it was, and what the writer wrote, after it.
            EXPECT_TRUE(std::equal(old_log.begin(), old_log.end(), live.begin())) << point;
        }
        if (HasFailure()) return;
    }
    std::printf("%d stalled runs, %d done; %lld records written beside them, none lost\n",
                trials, done, written_in_all);
}

#endif

} // namespace
