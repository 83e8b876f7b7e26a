// dulvan -k stalled past the lease-break time at each step of its switch, beside a DOS-style
// writer: the system breaks the lease by force, the writer goes on, and no record is lost.
// These tests lower the system's lease-break time, so they run alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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

class StalledSwitchTest : public PurgeTest {
  protected:
    void SetUp() override {
        PurgeTest::SetUp();
#ifdef DULVAN_EMULATED
        GTEST_SKIP() << "strace would trace the emulator, not the purge";
#endif
        strace = find_program("strace");
        if (strace.empty()) GTEST_SKIP() << "needs strace (Debian package strace)";
        RunOptions probe;
        probe.wrapper = {strace, "-o", "/dev/null"};
        probe.args = {"-v"};
        // A sanitized build's leak check, for one, cannot run under ptrace.
        if (run_dulvan(probe).status != 0) GTEST_SKIP() << "strace cannot trace the purge here";
        if (LeaseBreakTime::seconds() < 0) GTEST_SKIP() << "no lease-break time to lower here";
        if (geteuid() != 0) GTEST_SKIP() << "needs root, to lower the lease-break time";
        if (!break_time.hold(true)) GTEST_SKIP() << "the lease-break time's lock cannot be had";
        if (!break_time.lower_to(1)) GTEST_SKIP() << "the lease-break time cannot be lowered";
    }

    // The steps of the switch to stall at, as "call:when", from a run traced without writers.
    // refusals: more of strace's options, for faults made in every run.
    std::vector<std::string> stop_points(const std::vector<std::string>& refusals) {
        RunOptions traced;
        traced.wrapper = {strace, "-f", "-e",
                          "trace=fsync,linkat,renameat,renameat2,rename,ftruncate,fcntl,writev"};
        traced.wrapper.insert(traced.wrapper.end(), refusals.begin(), refusals.end());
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

    void stall_at_each_step(const std::vector<std::string>& refusals) {
        std::vector<std::string> names = every_third_gone(60);
        layout({"Alice"}, names);
        std::vector<std::string> points = stop_points(refusals);
        ASSERT_GT(points.size(), 5u);
        int trials = 0, done = 0;
        long long written_in_all = 0;
        for (const std::string& point : points) {
            fs::remove(bbs / "BINLOG.BAK");
            layout({"Alice"}, names);
            Bytes kept = kept_by_lookup(old_log);
            std::string call = point.substr(0, point.find(':'));
            std::string when = point.substr(point.find(':') + 1);
            // A call that fails in every run is no step to stall at.
            if (std::any_of(refusals.begin(), refusals.end(), [&call](const std::string& r) {
                    return r.find("=" + call + ":") != std::string::npos ||
                           r.find("," + call + ":") != std::string::npos;
                }))
                continue;
            RunOptions stalled;
            // Stalled 1.5 s at the call, past the lease-break time of 1 s.
            stalled.wrapper = {strace, "-f",
                               "-o",   "/dev/null",
                               "-e",   "trace=" + call,
                               "-e",   "inject=" + call + ":delay_enter=1500000:when=" + when};
            stalled.wrapper.insert(stalled.wrapper.end(), refusals.begin(), refusals.end());
            Writer writer = start_writer(bbs / "BINLOG.PB");
            ASSERT_GT(writer.pid, 0);
            usleep(20000);
            RunResult run = purge(stalled);
            usleep(50000); // the writer goes on after the purge
            long long written = stop_writer(&writer);
            ASSERT_GE(written, 0) << point;
            ++trials;
            written_in_all += written;

            long long lost = 0;
            bool purged = expect_writer_records_kept(run, written, kept, point, &lost);
            done += purged ? 1 : 0;
            std::string said = run.err.substr(run.err.find('\n') + 1);
            std::printf("stalled at %s: %s, %lld records written, %lld lost\n%s", point.c_str(),
                        purged ? "done" : "not done", written, lost, said.c_str());
        }
        std::printf("%d stalled runs, %d done; %lld records written beside them\n", trials, done,
                    written_in_all);
    }

    std::string strace;
    LeaseBreakTime break_time; // held, and lowered, from SetUp until the test ends
};

TEST_F(StalledSwitchTest, StallAtAnyStepLosesNoRecord) {
    stall_at_each_step({});
}

// The same through a filesystem in user space (bindfs, a passthrough), where the kernel keeps
// the leases and the daemon the files.
TEST_F(StalledSwitchTest, StallAtAnyStepLosesNoRecordOnAFuseFilesystem) {
    std::string bindfs = find_program("bindfs");
    if (bindfs.empty()) GTEST_SKIP() << "needs bindfs (Debian package bindfs)";
    fs::path real = dir / "real";
    fs::create_directories(real);
    fs::rename(dir / "c", real / "c");
    fs::create_directory(dir / "c");
    RunOptions mount;
    mount.command = {bindfs, (real / "c").string(), (dir / "c").string()};
    if (run_dulvan(mount).status != 0) GTEST_SKIP() << "no FUSE filesystem can be mounted here";
    stall_at_each_step({});
    RunOptions unmount;
    unmount.command = {"/bin/umount", (dir / "c").string()};
    EXPECT_EQ(run_dulvan(unmount).status, 0);
}

// As on FAT, where the backup is a copy: what the old log gets during the switch must reach it.
TEST_F(StalledSwitchTest, StallAtAnyStepLosesNoRecordWithoutHardLinks) {
    stall_at_each_step(
        {"-e", "inject=link,linkat:error=EPERM", "-e", "inject=renameat2:error=EINVAL"});
}

#endif

} // namespace
