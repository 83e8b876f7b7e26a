// dulvan -k beside the nodes of a BBS on a busy machine (as many busy processes as cores, as
// when the host also builds or backs up), through a filesystem in user space (bindfs, a
// passthrough). The load stretches every step of the switch, in the purge and in the
// filesystem's daemon alike. These tests load the whole machine, so they run alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "purge_fixture.h"

namespace {

#ifndef _WIN32

// As many busy processes as the machine has cores, until it goes out of scope.
class Load {
  public:
    Load() {
        long cores = sysconf(_SC_NPROCESSORS_ONLN);
        for (long i = 0; i < (cores > 0 ? cores : 2); ++i) {
            pid_t busy = fork();
            if (busy == 0) {
                // Ends with the test, however the test ends.
                alarm(600);
                for (volatile unsigned long spin = 0;; spin = spin + 1) {
                }
            }
            if (busy > 0) busy_.push_back(busy);
        }
    }
    ~Load() {
        for (pid_t busy : busy_)
            kill(busy, SIGKILL);
        for (pid_t busy : busy_)
            waitpid(busy, nullptr, 0);
    }
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

  private:
    std::vector<pid_t> busy_;
};

class BusyMachineTest : public PurgeTest {
  protected:
    void SetUp() override {
        PurgeTest::SetUp();
#ifdef DULVAN_EMULATED
        GTEST_SKIP() << "the emulated purge is too slow for the nodes' pace";
#endif
        bindfs = find_program("bindfs");
        if (bindfs.empty()) GTEST_SKIP() << "needs bindfs (Debian package bindfs)";
        if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount a FUSE filesystem";
        real = dir / "real";
        fs::rename(dir / "c", real);
        fs::create_directory(dir / "c");
        RunOptions mount;
        mount.command = {bindfs, real.string(), (dir / "c").string()};
        if (run_dulvan(mount).status != 0) GTEST_SKIP() << "no FUSE filesystem can be mounted";
        mounted = true;
    }

    void TearDown() override {
        if (mounted) {
            RunOptions unmount;
            unmount.command = {"/bin/umount", (dir / "c").string()};
            EXPECT_EQ(run_dulvan(unmount).status, 0);
        }
        PurgeTest::TearDown();
    }

    // Purges, one after another, beside three nodes taking turns by a lock of their own: two
    // that open the log for each record and one that keeps it open across five. Every record
    // a node wrote must be in the new log once, or, where the purge did not switch, in the
    // log or its backup. uid: the user the nodes and the purge run as (root's own when -1).
    void nodes_beside_purges(int rounds, int uid) {
        std::vector<std::string> names;
        for (int i = 0; i < 3000; ++i)
            names.push_back(i % 3 == 0 ? "Ghost" : "Alice");
        Load load;
        int done = 0;
        long long written_in_all = 0, lost_in_all = 0;
        for (int round = 0; round < rounds && !HasFailure(); ++round) {
            fs::remove(bbs / "BINLOG.BAK");
            layout({"Alice"}, names);
            if (uid >= 0) {
                for (const fs::path& path : {dir, dir / "c", bbs, bbs / "USERS"})
                    ASSERT_EQ(chmod(path.c_str(), 0777), 0);
                // The log is root's: the nodes' user may write it, but has no lease on it.
                ASSERT_EQ(chmod((bbs / "BINLOG.PB").c_str(), 0666), 0);
            }
            Bytes kept = kept_by_lookup(old_log);
            std::vector<Written> numbers = {{1, 0}, {1000001, 0}, {2000001, 0}};
            std::vector<Writer> nodes;
            for (std::size_t node = 0; node < numbers.size(); ++node) {
                WriterPace pace;
                pace.first = numbers[node].first;
                pace.records_an_open = node == 2 ? 5 : 1;
                pace.turns = dir / "nodes.lck";
                pace.uid = uid;
                nodes.push_back(start_writer(bbs / "BINLOG.PB", pace));
                ASSERT_GT(nodes.back().pid, 0);
            }
            usleep(static_cast<useconds_t>(round % 5) * 3000);
            RunOptions options;
            options.uid = uid;
            RunResult run = purge(options);
            usleep(30000);
            for (std::size_t node = 0; node < nodes.size(); ++node) {
                numbers[node].count = stop_writer(&nodes[node]);
                ASSERT_GE(numbers[node].count, 0) << "node " << node << ", round " << round;
                written_in_all += numbers[node].count;
            }
            long long lost = 0;
            if (expect_records_kept(run, numbers, kept, "round " + std::to_string(round), &lost))
                ++done;
            lost_in_all += lost;
        }
        std::printf("%d of %d purges done; %lld records written beside them, %lld lost\n", done,
                    rounds, written_in_all, lost_in_all);
    }

    std::string bindfs;
    fs::path real;
    bool mounted = false;
};

TEST_F(BusyMachineTest, NodesOnAFuseFilesystemLoseNothingBesideAPurgeWithALease) {
    nodes_beside_purges(40, -1);
}

// Run by a user other than the log's owner, the purge has no lease: /proc shows it the nodes.
TEST_F(BusyMachineTest, NodesOnAFuseFilesystemLoseNothingBesideAPurgeWithoutALease) {
    nodes_beside_purges(40, 65534);
}

#endif

} // namespace
