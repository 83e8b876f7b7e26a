// dulvan -k beside the nodes of a BBS at their pace, where nothing the purge holds keeps them
// waiting: on a busy machine (as many busy processes as cores, as when the host also builds or
// backs up) through a filesystem in user space (bindfs, a passthrough), whose daemon the load
// slows as much as the purge; and on Windows, which has no leases. They load the machine or
// depend on its pace, so they run alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>
#else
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

// The last line of a program's text, without its line end.
std::string last_line(const std::string& text) {
    std::size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos) return "";
    std::size_t start = text.rfind('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    return text.substr(start, end + 1 - start);
}

class BusyMachineTest : public PurgeTest {
  protected:
    void SetUp() override {
        PurgeTest::SetUp();
#ifdef DULVAN_EMULATED
        GTEST_SKIP() << "the emulated purge is too slow for the nodes' pace";
#endif
        std::string why = mount_passthrough();
        if (!why.empty()) GTEST_SKIP() << why;
    }

    // Purges, one after another, beside three nodes taking turns by a lock of their own: two
    // that open the log for each record and one that keeps it open across five. Every record
    // a node wrote must be in the new log once, or, where the purge did not switch, in the
    // log or its backup. uid: the user the nodes and the purge run as (root's own when -1).
    void nodes_beside_purges(int rounds, int uid) {
        std::vector<std::string> names = every_third_gone(3000);
        Load load;
        std::map<std::string, int> outcomes; // of the purges not done, by what they said last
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
            else
                ++outcomes[last_line(run.err)];
            lost_in_all += lost;
        }
        std::printf("%d of %d purges done; %lld records written beside them, %lld lost\n", done,
                    rounds, written_in_all, lost_in_all);
        for (const auto& outcome : outcomes)
            std::printf("%d: %s\n", outcome.second, outcome.first.c_str());
    }
};

TEST_F(BusyMachineTest, NodesOnAFuseFilesystemLoseNothingBesideAPurgeWithALease) {
    nodes_beside_purges(40, -1);
}

// Run by a user other than the log's owner, the purge has no lease: /proc shows it the nodes.
TEST_F(BusyMachineTest, NodesOnAFuseFilesystemLoseNothingBesideAPurgeWithoutALease) {
    nodes_beside_purges(40, 65534);
}

#endif

#ifdef _WIN32

class NodesOnWindowsTest : public PurgeTest {
  protected:
    void nodes_beside_purges(int pace_ms, int rounds);
};

// Nodes of the BBS appending beside purges, as DOS programs do: open, write a record at the
// end, close, every few milliseconds; one keeps the log open across five records; they take
// turns by a lock of their own. Their opens are refused only from the rename until the old
// log's tail is in the new one (the rename's own moment, while the handle it renames by is
// open for deletion, and then while the new log is held without sharing its writing): a few
// at most in a purge, one a purge at most in all, on a busy machine too. Every record is in
// the new log, once.
TEST_F(NodesOnWindowsTest, NodesAreNeverRefusedBesidePurges) {
    // A record a node every 1, 5 and 50 ms (the others 2 and 4 ms slower).
    const struct { int pace_ms, rounds; } paces[] = {{1, 100}, {5, 40}, {50, 20}};
    for (const auto& pace : paces) {
        SCOPED_TRACE("a record every " + std::to_string(pace.pace_ms) + " ms");
        nodes_beside_purges(pace.pace_ms, pace.rounds);
    }
}

void NodesOnWindowsTest::nodes_beside_purges(int pace_ms, int rounds) {
    std::vector<std::string> names = every_third_gone(300);
    int done = 0;
    long long written_in_all = 0, lost_in_all = 0, refused_in_all = 0;
    std::map<int, int> refusals; // purges, by the opens refused in each
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
        fs::remove(bbs / "BINLOG.BAK");
        fs::remove(bbs / "BINLOG.$$M");
        layout({"Alice"}, names);
        Bytes kept = kept_by_lookup(old_log);
        std::vector<Written> numbers = {{1, 0}, {1000001, 0}, {2000001, 0}};
        std::atomic<int> refused_before_switch{0}, refused_at_switch{0};
        std::atomic<bool> stop{false};
        std::mutex turns; // the nodes' own, which the purge never sees
        std::vector<std::thread> nodes;
        for (std::size_t node = 0; node < numbers.size(); ++node)
            nodes.emplace_back([&, node] {
                int records_an_open = node == 2 ? 5 : 1;
                while (!stop) {
                    std::unique_lock<std::mutex> turn(turns);
                    HANDLE log = open_as_a_node(bbs / "BINLOG.PB");
                    if (log == INVALID_HANDLE_VALUE) {
                        // The work file is there until the rename.
                        ++(fs::exists(bbs / "BINLOG.$$$") ? refused_before_switch
                                                          : refused_at_switch);
                        turn.unlock();
                        Sleep(1);
                        continue;
                    }
                    for (int in_open = 0; in_open < records_an_open; ++in_open) {
                        if (in_open > 0) {
                            turn.unlock();
                            Sleep(3);
                            turn.lock();
                        }
                        Bytes record = numbered_record(
                            numbers[node].first + static_cast<std::uint32_t>(numbers[node].count));
                        LARGE_INTEGER end{};
                        DWORD wrote = 0;
                        if (!SetFilePointerEx(log, end, nullptr, FILE_END) ||
                            !WriteFile(log, record.data(), static_cast<DWORD>(record.size()),
                                       &wrote, nullptr) ||
                            wrote != record.size())
                            break;
                        ++numbers[node].count;
                    }
                    CloseHandle(log);
                    turn.unlock();
                    Sleep(static_cast<DWORD>(pace_ms) + static_cast<DWORD>(node) * 2);
                }
            });
        Sleep(static_cast<DWORD>(round % 5) * 3);
        RunResult run = purge();
        Sleep(30);
        stop = true;
        for (std::thread& node : nodes)
            node.join();
        for (const Written& node : numbers)
            written_in_all += node.count;
        EXPECT_EQ(refused_before_switch, 0) << "round " << round;
        EXPECT_LE(refused_at_switch, 5) << "round " << round;
        ++refusals[refused_at_switch];
        refused_in_all += refused_before_switch + refused_at_switch;
        long long lost = 0;
        EXPECT_EQ(run.status, 0) << "round " << round << ": " << run.err;
        if (expect_records_kept(run, numbers, kept, "round " + std::to_string(round), &lost))
            ++done;
        lost_in_all += lost;
    }
    EXPECT_LE(refused_in_all, rounds);
    std::printf("a record every %d ms: %d of %d purges done; %lld records written beside them, "
                "%lld lost, %lld opens refused\n",
                pace_ms, done, rounds, written_in_all, lost_in_all, refused_in_all);
    for (const auto& [refused, purges] : refusals)
        std::printf("%d purges with %d opens refused\n", purges, refused);
}

#endif

} // namespace
