// dulvan -k on large installations, timed against cp of the same log in the same run.
// Run: build/bench/purge_bench [tmpfs folder, default /dev/shm] [disk folder, default /var/tmp]
//  or: build/bench/purge_bench --lay-out folder records users percent-removed, to profile one
//  or: build/bench/purge_bench --restore [folder, default /dev/shm], for the restore's speed
//  or: build/bench/purge_bench --writer-wait [folder, default /var/tmp], for how long a BBS
//      node that appends a record every 0.5 ms waits while five purges of a 200 MB log run,
//      against the same node while cp copies that log five times, and alone as long
// With each purge it also times the floor under it: the log read in the purge's chunks and
// written back whole, the log read alone, and the index read alone on the four threads a
// large index is loaded on. The full run ends with the node's longest append on the tmpfs and
// on the disk, against an append with nothing else running.
// Each configuration is laid out once; cp and the purge then alternate five times (the log is
// put back after each purge) and the medians are compared. On a tmpfs the purge's flushes to
// disk cost nothing, so the ratio shows its own work; on a disk it is also compared with cp
// followed by sync of the copy. Peak memory is the purge's maximum resident set.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <dulvan/dos_file.h>
#include <dulvan/file.h>
#include <dulvan/user_index.h>

using namespace dulvan;

namespace fs = std::filesystem;

namespace {

struct Config {
    long records;
    long users;
    int removed_percent;
};

struct Timing {
    double seconds;
    long peak_kib;
    int status;
};

bool write_bytes(File& file, const void* data, std::size_t size) {
    return std::fwrite(data, 1, size, file.get()) == size;
}

// The given share of the records names a missing user, the rest a present one in a random case.
bool lay_out(const fs::path& bbs, const Config& config, long* kept) {
    fs::remove_all(bbs);
    fs::create_directories(bbs / "USERS");
    unsigned char block[2000] = {};
    std::string users_dir = (bbs / "USERS").string();
    std::memcpy(block + 239, users_dir.c_str(), users_dir.size() + 1);
    File config_file = dos_open((bbs / "CONFIG.PRO").c_str(), "wb");
    if (!config_file || !write_bytes(config_file, block, sizeof block) ||
        file_close(config_file) != 0)
        return false;

    File index = dos_open((bbs / "USERS" / "USERSIDX.BBS").c_str(), "wb");
    if (!index) return false;
    char name[64];
    for (long i = 0; i < config.users; ++i) {
        std::snprintf(name, sizeof name, "User %07ld", i);
        UserIndexEntry entry;
        make_index_entry(&entry, name, "");
        unsigned char bytes[index_entry_size];
        encode_index_entry(entry, bytes);
        if (!write_bytes(index, bytes, sizeof bytes)) return false;
    }
    if (file_close(index) != 0) return false;

    File log = dos_open((bbs / "BINLOG.PB").c_str(), "wb");
    if (!log) return false;
    std::mt19937 random(5);
    *kept = 0;
    for (long i = 0; i < config.records; ++i) {
        unsigned char record[200];
        for (int b = 0; b < 200; ++b)
            record[b] = static_cast<unsigned char>(i + b);
        if (static_cast<int>(random() % 100) >= config.removed_percent) {
            std::snprintf(name, sizeof name, "%s %07ld", random() % 2 ? "USER" : "user",
                          static_cast<long>(random() % config.users));
            ++*kept;
        } else {
            std::snprintf(name, sizeof name, "Gone Member %07ld", i);
        }
        std::memcpy(record + 9, name, std::strlen(name) + 1);
        if (!write_bytes(log, record, sizeof record)) return false;
    }
    return file_close(log) == 0;
}

Timing run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<char*> argv, envp;
    std::vector<std::string> a = args, e = env;
    for (std::string& s : a)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    for (std::string& s : e)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return Timing{elapsed.count(), usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The floor under the purge: what reading the log in the purge's chunks and writing every
// byte back costs, with no filter at all; and reading it alone.
constexpr std::size_t floor_chunk = 655 * 200;

int copy_floor(const char* from, const char* to, bool write_back) {
    int in = open(from, O_RDONLY | O_CLOEXEC);
    int out = write_back ? open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    if (in < 0 || (write_back && out < 0)) return 1;
    std::vector<unsigned char> buffer(floor_chunk);
    for (;;) {
        ssize_t got = read(in, buffer.data(), buffer.size());
        if (got < 0) return 1;
        if (got == 0) break;
        if (write_back && write(out, buffer.data(), static_cast<std::size_t>(got)) != got) return 1;
    }
    close(in);
    return write_back && close(out) != 0 ? 1 : 0;
}

// The floor under a large index's load: the index read alone, in parts on four threads at
// once, as the purge reads it.
int index_floor(const char* path) {
    int in = open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return 1;
    off_t size = lseek(in, 0, SEEK_END);
    constexpr int threads = 4;
    std::atomic<bool> failed{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; ++t) {
        readers.emplace_back([&, t] {
            std::vector<unsigned char> buffer(32768);
            off_t at = size / threads * t, end = t + 1 == threads ? size : size / threads * (t + 1);
            while (at < end) {
                ssize_t got =
                    pread(in, buffer.data(),
                          std::min<off_t>(end - at, static_cast<off_t>(buffer.size())), at);
                if (got <= 0) {
                    failed = true;
                    return;
                }
                at += got;
            }
        });
    }
    for (std::thread& reader : readers)
        reader.join();
    close(in);
    return failed ? 1 : 0;
}

std::string self_path() {
    std::error_code error;
    return fs::read_symlink("/proc/self/exe", error).string();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Result {
    double purge;
    double copy;
    long peak_kib;
    double floor_copy; // read and write back in the purge's chunks
    double floor_read; // read alone
    double index_read; // the index read on four threads
};

// Runs cp (then the sync command, when given) and the purge alternately, five times each.
bool measure(const fs::path& bbs, const Config& config, bool sync_copy, Result* result) {
    long kept = 0;
    if (!lay_out(bbs, config, &kept)) {
        std::fprintf(stderr, "purge_bench: unable to lay out %s\n", bbs.c_str());
        return false;
    }
    std::string log = (bbs / "BINLOG.PB").string();
    std::string copy = (bbs / "COPY.PB").string();
    std::vector<double> purges, copies, floor_copies, floor_reads, index_reads;
    std::string index = (bbs / "USERS" / "USERSIDX.BBS").string();
    long peak = 0;
    const std::string self = self_path();
    for (int round = 0; round < 5; ++round) {
        if (!sync_copy) {
            Timing floor_copy = run({self, "--copy-floor", log, copy}, {});
            fs::remove(copy);
            Timing floor_read = run({self, "--read-floor", log}, {});
            if (floor_copy.status != 0 || floor_read.status != 0) {
                std::fprintf(stderr, "purge_bench: the floor programs failed\n");
                return false;
            }
            Timing index_read = run({self, "--index-floor", index}, {});
            if (index_read.status != 0) {
                std::fprintf(stderr, "purge_bench: the index floor failed\n");
                return false;
            }
            floor_copies.push_back(floor_copy.seconds);
            floor_reads.push_back(floor_read.seconds);
            index_reads.push_back(index_read.seconds);
        }
        Timing cp = sync_copy
                        ? run({"/bin/sh", "-c", "cp \"$0\" \"$1\" && sync \"$1\"", log, copy}, {})
                        : run({"/bin/cp", log, copy}, {});
        fs::remove(copy);
        Timing purge = run({DULVAN_PROGRAM, "-k"}, {"PROBOARD=" + bbs.string()});
        if (cp.status != 0 || purge.status != 0) {
            std::fprintf(stderr, "purge_bench: cp gave %d, dulvan -k gave %d\n", cp.status,
                         purge.status);
            return false;
        }
        if (round == 0 && fs::file_size(log) != static_cast<std::uintmax_t>(kept) * 200) {
            std::fprintf(stderr, "purge_bench: the new log does not hold the kept records\n");
            return false;
        }
        fs::remove(log);
        fs::rename(bbs / "BINLOG.BAK", log);
        copies.push_back(cp.seconds);
        purges.push_back(purge.seconds);
        peak = std::max(peak, purge.peak_kib);
    }
    fs::remove_all(bbs);
    *result = Result{median(purges),
                     median(copies),
                     peak,
                     sync_copy ? 0.0 : median(floor_copies),
                     sync_copy ? 0.0 : median(floor_reads),
                     sync_copy ? 0.0 : median(index_reads)};
    // The key set holds the index's users, or the log's names when the index has 16 users a
    // record or more.
    double side_kept = config.users / 16 > config.records ? config.records : config.users;
    double allowed_kib = 4096 + 4.5 * side_kept / 1024;
    std::printf("%9ld records %9ld users %3d%% removed: purge/%s %.2f (%.3f s / %.3f s), "
                "peak %.1f MiB (%s 4 MiB + 4.5 B a key kept)",
                config.records, config.users, config.removed_percent,
                sync_copy ? "(cp+sync)" : "cp", result->purge / result->copy, result->purge,
                result->copy, result->peak_kib / 1024.0,
                result->peak_kib <= allowed_kib ? "within" : "OVER");
    if (!sync_copy)
        std::printf("; floor/cp %.2f, read/cp %.2f, index read/cp %.2f, purge/floor %.2f",
                    result->floor_copy / result->copy, result->floor_read / result->copy,
                    result->index_read / result->copy, result->purge / result->floor_copy);
    std::printf("\n");
    std::fflush(stdout);
    return true;
}

// A BBS node appending, as a DOS program does: open the log by its name, seek to its end,
// write one record, close; every 0.5 ms until stopped. The longest append, and how many.
struct Node {
    std::atomic<bool> stop{false};
    std::atomic<long long> longest_ns{0};
    std::atomic<long> appends{0};
    bool failed = false;
};

void append_as_a_node(const std::string& log, Node* node) {
    unsigned char record[200] = {};
    std::memcpy(record + 9, "User 0000001", 13);
    while (!node->stop) {
        auto start = std::chrono::steady_clock::now();
        int fd = open(log.c_str(), O_WRONLY | O_CLOEXEC);
        bool wrote = fd >= 0 && lseek(fd, 0, SEEK_END) >= 0 &&
                     write(fd, record, sizeof record) == static_cast<ssize_t>(sizeof record);
        if (fd >= 0) close(fd);
        if (!wrote) node->failed = true;
        long long took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
        if (took > node->longest_ns) node->longest_ns = took;
        ++node->appends;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

// The longest append of a node while the command runs five times; -1 when one failed.
double longest_append_ms(const std::string& log, const std::vector<std::string>& command,
                         const std::vector<std::string>& env, const fs::path& backup) {
    Node node;
    std::thread appender(append_as_a_node, log, &node);
    bool ran = true;
    for (int round = 0; round < 5 && ran; ++round) {
        ran = run(command, env).status == 0;
        std::error_code ignored;
        fs::remove(backup, ignored);
    }
    node.stop = true;
    appender.join();
    if (!ran || node.failed) return -1;
    return node.longest_ns / 1e6;
}

// A node's longest append: beside five purges, beside five cp's, and alone for as long (its
// floor: what an append costs on that filesystem when nothing else runs).
struct NodeWait {
    double purging_ms;
    double copying_ms;
    double alone_ms;
};

bool measure_node_wait(const fs::path& folder, NodeWait* wait) {
    fs::path bbs = folder / "dulvan-writer-bench";
    long kept = 0;
    if (!lay_out(bbs, Config{1000000, 100000, 10}, &kept)) {
        std::fprintf(stderr, "purge_bench: unable to lay out %s\n", bbs.c_str());
        return false;
    }
    std::string log = (bbs / "BINLOG.PB").string(), copy = (bbs / "COPY.PB").string();
    wait->copying_ms = longest_append_ms(log, {"/bin/cp", log, copy}, {}, copy);
    wait->purging_ms = longest_append_ms(log, {DULVAN_PROGRAM, "-k"}, {"PROBOARD=" + bbs.string()},
                                         bbs / "BINLOG.BAK");
    wait->alone_ms = longest_append_ms(log, {"/bin/sleep", "0.2"}, {}, copy);
    fs::remove_all(bbs);
    if (wait->copying_ms < 0 || wait->purging_ms < 0 || wait->alone_ms < 0) {
        std::fprintf(stderr, "purge_bench: a run or an append failed\n");
        return false;
    }
    return true;
}

#ifdef DULVAN_NIGHTLY_PROGRAM
// The restore of one night, and of three (the middle one compressed), against a purge of the
// same log: three nights are run on a laid-out log with records written between them, then
// each restore and the purge alternate five times, the log and the backups put back after each.
struct RestoreSpeed {
    double one_night;
    double three_nights;
    double purge;
};

bool run_nights(const fs::path& bbs, const std::vector<std::string>& args, const char* date) {
    std::vector<std::string> command = {DULVAN_NIGHTLY_PROGRAM};
    command.insert(command.end(), args.begin(), args.end());
    return run(command, {"PROBOARD=" + bbs.string(), "DULVAN=" DULVAN_PROGRAM, "NIGHTLY_KEEP=7",
                         std::string("NIGHTLY_DATE=") + date})
               .status == 0;
}

bool append_records(const fs::path& log, long count, int seed) {
    int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return false;
    bool wrote = true;
    for (long i = 0; i < count && wrote; ++i) {
        unsigned char record[200] = {};
        record[0] = static_cast<unsigned char>(seed);
        // One in ten of a user gone, so that each night removes something.
        std::snprintf(reinterpret_cast<char*>(record) + 9, 40,
                      i % 10 == 0 ? "Gone %07ld" : "User %07ld", i % 1000);
        wrote = write(fd, record, sizeof record) == static_cast<ssize_t>(sizeof record);
    }
    return close(fd) == 0 && wrote;
}

bool measure_restore(const fs::path& folder, RestoreSpeed* speed) {
    fs::path bbs = folder / "dulvan-restore-bench", plain = folder / "dulvan-restore-purge";
    long kept = 0;
    const Config config{500000, 100000, 10};
    if (!lay_out(bbs, config, &kept) || !lay_out(plain, config, &kept)) {
        std::fprintf(stderr, "purge_bench: unable to lay out %s\n", bbs.c_str());
        return false;
    }
    fs::path log = bbs / "BINLOG.PB", backups = bbs / "backups";
    const char* nights[] = {"2026-12-22", "2026-12-23", "2026-12-24"};
    for (int i = 0; i < 3; ++i) {
        if (!run_nights(bbs, {}, nights[i]) || !append_records(log, 1000, i)) {
            std::fprintf(stderr, "purge_bench: the night of %s failed\n", nights[i]);
            return false;
        }
    }
    // The oldest unpacked again: one plain night, one compressed, the newest plain.
    if (std::system(
            ("gzip -d '" + (backups / "BINLOG-2026-12-22.BAK.gz").string() + "'").c_str()) != 0) {
        std::fprintf(stderr, "purge_bench: unable to unpack the oldest night\n");
        return false;
    }
    fs::path saved_log = folder / "dulvan-restore-log", saved_backups = folder / "dulvan-backups";
    fs::copy_file(log, saved_log, fs::copy_options::overwrite_existing);
    fs::remove_all(saved_backups);
    fs::copy(backups, saved_backups, fs::copy_options::recursive);
    fs::path original = folder / "dulvan-restore-original";
    fs::copy_file(plain / "BINLOG.PB", original, fs::copy_options::overwrite_existing);
    std::vector<double> one, three, purges;
    bool ran = true;
    for (int round = 0; round < 5 && ran; ++round) {
        for (const char* undone : {"2026-12-24", "2026-12-22"}) {
            fs::copy_file(saved_log, log, fs::copy_options::overwrite_existing);
            fs::remove_all(backups);
            fs::copy(saved_backups, backups, fs::copy_options::recursive);
            Timing restored = run({DULVAN_NIGHTLY_PROGRAM, "-r", undone},
                                  {"PROBOARD=" + bbs.string(), "NIGHTLY_DATE=2026-12-25"});
            ran = ran && restored.status == 0;
            (undone[9] == '4' ? one : three).push_back(restored.seconds);
        }
        fs::copy_file(original, plain / "BINLOG.PB", fs::copy_options::overwrite_existing);
        fs::remove(plain / "BINLOG.BAK");
        Timing purge = run({DULVAN_PROGRAM, "-k"}, {"PROBOARD=" + plain.string()});
        ran = ran && purge.status == 0;
        purges.push_back(purge.seconds);
    }
    for (const fs::path& path : {bbs, plain, saved_log, saved_backups, original})
        fs::remove_all(path);
    if (!ran) {
        std::fprintf(stderr, "purge_bench: a restore or a purge failed\n");
        return false;
    }
    *speed = RestoreSpeed{median(one), median(three), median(purges)};
    return true;
}
#endif

int writer_wait(const fs::path& folder) {
    NodeWait wait{};
    if (!measure_node_wait(folder, &wait)) return 1;
    std::printf("a node appending every 0.5 ms to a 200 MB log (%s):\n", folder.c_str());
    std::printf("  longest append during five purges:   %.2f ms\n", wait.purging_ms);
    std::printf("  longest append during five cp's:     %.2f ms\n", wait.copying_ms);
    std::printf("  longest append alone, as long:       %.2f ms\n", wait.alone_ms);
    std::printf("  purge / cp, longest append:          %.2fx\n",
                wait.purging_ms / wait.copying_ms);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--writer-wait") == 0)
        return writer_wait(argc > 2 ? argv[2] : "/var/tmp");
    if (argc == 4 && std::strcmp(argv[1], "--copy-floor") == 0)
        return copy_floor(argv[2], argv[3], true);
    if (argc == 3 && std::strcmp(argv[1], "--read-floor") == 0)
        return copy_floor(argv[2], nullptr, false);
    if (argc == 3 && std::strcmp(argv[1], "--index-floor") == 0) return index_floor(argv[2]);
#ifdef DULVAN_NIGHTLY_PROGRAM
    if (argc >= 2 && std::strcmp(argv[1], "--restore") == 0) {
        RestoreSpeed speed{};
        if (!measure_restore(argc > 2 ? argv[2] : "/dev/shm", &speed)) return 1;
        std::printf("restore of one night / purge: %.2fx; of three nights, one compressed: %.2fx\n",
                    speed.one_night / speed.purge, speed.three_nights / speed.purge);
        return 0;
    }
#endif
    if (argc == 6 && std::strcmp(argv[1], "--lay-out") == 0) {
        long kept = 0;
        Config config{std::atol(argv[3]), std::atol(argv[4]), std::atoi(argv[5])};
        return lay_out(argv[2], config, &kept) ? 0 : 1;
    }
    fs::path memory = fs::path(argc > 1 ? argv[1] : "/dev/shm") / "dulvan-purge-bench";
    fs::path disk = fs::path(argc > 2 ? argv[2] : "/var/tmp") / "dulvan-purge-bench";
    const Config main_case{1000000, 100000, 10};
    const Config configs[] = {
        main_case,
        {1000000, 100000, 0},
        {1000000, 100000, 50},
        {1000000, 100000, 100},
        {100000, 100000, 10},
        {10000000, 100000, 10},
        {1000000, 1000000, 10},
        {1000000, 10000000, 10},
        {100000, 10000000, 10}, // the key set of the log's names
    };
    constexpr std::size_t count = sizeof configs / sizeof *configs;
    Result results[count];
    std::printf("on a tmpfs (%s):\n", memory.parent_path().c_str());
    std::fflush(stdout);
    for (std::size_t i = 0; i < count; ++i)
        if (!measure(memory, configs[i], false, &results[i])) return 1;
    Result on_disk{}, on_disk_plain{}, on_disk_users{};
    std::printf("on a disk (%s):\n", disk.parent_path().c_str());
    std::fflush(stdout);
    if (!measure(disk, main_case, true, &on_disk) ||
        !measure(disk, main_case, false, &on_disk_plain) ||
        !measure(disk, configs[7], true, &on_disk_users))
        return 1;
#ifdef DULVAN_NIGHTLY_PROGRAM
    RestoreSpeed restoring{};
    if (!measure_restore(memory.parent_path(), &restoring)) return 1;
#endif
    NodeWait memory_wait{}, disk_wait{};
    if (!measure_node_wait(memory.parent_path(), &memory_wait) ||
        !measure_node_wait(disk.parent_path(), &disk_wait))
        return 1;

    auto ratio = [](const Result& r) { return r.purge / r.copy; };
    std::printf("\nas ratios measured in this run (tmpfs unless said):\n");
    std::printf(
        "  purge / cp, 1M records, 100k users, 10%% removed:   %.2fx (target: at most 1.2x)\n",
        ratio(results[0]));
    std::printf("  floor: read and write back / cp, the same log:     %.2fx; read alone: %.2fx\n",
                results[0].floor_copy / results[0].copy, results[0].floor_read / results[0].copy);
    std::printf("  purge / floor, main case:                          %.2fx\n",
                results[0].purge / results[0].floor_copy);
    std::printf("  the same with 0%% / 50%% / 100%% removed:            %.2fx / %.2fx / %.2fx\n",
                ratio(results[1]), ratio(results[2]), ratio(results[3]));
    auto index_floor = [](const Result& r) { return r.index_read / r.copy; };
    std::printf("  purge / cp, 1M records, 1M users:                 %.2fx (target: at most 1.0x); "
                "index read / cp %.2fx\n",
                ratio(results[6]), index_floor(results[6]));
    std::printf("  purge / cp, 1M records, 10M users:                %.2fx (target: at most 1.2x); "
                "index read / cp %.2fx\n",
                ratio(results[7]), index_floor(results[7]));
    std::printf("  purge / cp, 100k records, 10M users (log's keys): %.2fx (target: at most 3x); "
                "index read / cp %.2fx; peak %.1f MiB\n",
                ratio(results[8]), index_floor(results[8]), results[8].peak_kib / 1024.0);
    std::printf("  time for 10x the records (10M / 1M, 100k users):  %.2fx\n",
                results[5].purge / results[0].purge);
    std::printf("  time for 10x the users (10M / 1M, 1M records):    %.2fx\n",
                results[7].purge / results[6].purge);
    std::printf(
        "  on disk: purge / (cp + sync), main case:          %.2fx (target: at most 1.1x)\n",
        ratio(on_disk));
    std::printf(
        "  on disk: purge / (cp + sync), 10M users:          %.2fx (target: at most 1.5x)\n",
        ratio(on_disk_users));
    std::printf("  on disk: purge / cp, main case:                   %.2fx\n",
                ratio(on_disk_plain));
    auto node = [](const char* where, const NodeWait& wait) {
        std::printf("  a node's longest append beside purges, %-9s %.2f ms: %.2fx an append "
                    "alone (%.2f ms), %.2fx beside cp\n",
                    where, wait.purging_ms, wait.purging_ms / wait.alone_ms, wait.alone_ms,
                    wait.purging_ms / wait.copying_ms);
    };
    node("tmpfs:", memory_wait);
    node("disk:", disk_wait);
#ifdef DULVAN_NIGHTLY_PROGRAM
    std::printf(
        "  restore of one night / purge, 500k records:       %.2fx (target: at most 1.5x)\n",
        restoring.one_night / restoring.purge);
    std::printf("  restore of three nights, one compressed / purge:  %.2fx (target: at most 3x)\n",
                restoring.three_nights / restoring.purge);
#endif
    return 0;
}
