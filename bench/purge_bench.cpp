// dulvan -k on large installations, timed against cp of the same log in the same run.
// Run: build/bench/purge_bench [folder, default /tmp]
//  or: build/bench/purge_bench --lay-out folder records users, to profile one by hand
// Each configuration is laid out once; cp and the purge then alternate five times (the log is
// put back after each purge) and the medians are compared. Peak memory is the purge's
// maximum resident set.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "host.h"
#include "user_index.h"

namespace fs = std::filesystem;

namespace {

struct Config {
    long records;
    long users;
};

struct Timing {
    double seconds;
    long peak_kib;
    int status;
};

bool write_bytes(File& file, const void* data, std::size_t size) {
    return std::fwrite(data, 1, size, file.get()) == size;
}

// About half the records name a present user (in a random case), half a missing one.
bool lay_out(const fs::path& bbs, const Config& config, long* kept) {
    fs::remove_all(bbs);
    fs::create_directories(bbs / "USERS");
    unsigned char block[2000] = {};
    std::string users_dir = (bbs / "USERS").string();
    std::memcpy(block + 239, users_dir.c_str(), users_dir.size() + 1);
    File config_file = host_open((bbs / "CONFIG.PRO").c_str(), "wb");
    if (!config_file || !write_bytes(config_file, block, sizeof block) ||
        host_close(config_file) != 0)
        return false;

    File index = host_open((bbs / "USERS" / "USERSIDX.BBS").c_str(), "wb");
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
    if (host_close(index) != 0) return false;

    File log = host_open((bbs / "BINLOG.PB").c_str(), "wb");
    if (!log) return false;
    std::mt19937 random(5);
    *kept = 0;
    for (long i = 0; i < config.records; ++i) {
        unsigned char record[200];
        for (int b = 0; b < 200; ++b)
            record[b] = static_cast<unsigned char>(i + b);
        if (random() % 2 == 0) {
            std::snprintf(name, sizeof name, "%s %07ld", random() % 2 ? "USER" : "user",
                          static_cast<long>(random() % config.users));
            ++*kept;
        } else {
            std::snprintf(name, sizeof name, "Gone Member %07ld", i);
        }
        std::memcpy(record + 9, name, std::strlen(name) + 1);
        if (!write_bytes(log, record, sizeof record)) return false;
    }
    return host_close(log) == 0;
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

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Result {
    double purge;
    double copy;
    long peak_kib;
};

bool measure(const fs::path& bbs, const Config& config, Result* result) {
    long kept = 0;
    if (!lay_out(bbs, config, &kept)) {
        std::fprintf(stderr, "purge_bench: unable to lay out %s\n", bbs.c_str());
        return false;
    }
    std::string log = (bbs / "BINLOG.PB").string();
    std::string copy = (bbs / "COPY.PB").string();
    std::vector<double> purges, copies;
    long peak = 0;
    for (int round = 0; round < 5; ++round) {
        Timing cp = run({"/bin/cp", log, copy}, {});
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
    *result = Result{median(purges), median(copies), peak};
    std::printf("%8ld records %7ld users: purge %.3f s, cp %.3f s, purge/cp %.2f, "
                "peak %.1f MiB\n",
                config.records, config.users, result->purge, result->copy,
                result->purge / result->copy, result->peak_kib / 1024.0);
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--lay-out") == 0) {
        long kept = 0;
        return lay_out(argv[2], Config{std::atol(argv[3]), std::atol(argv[4])}, &kept) ? 0 : 1;
    }
    fs::path bbs = fs::path(argc > 1 ? argv[1] : "/tmp") / "dulvan-purge-bench";
    const Config configs[] = {{1000000, 100000}, {100000, 100000}, {1000000, 10000}};
    Result results[3];
    for (int i = 0; i < 3; ++i)
        if (!measure(bbs, configs[i], &results[i])) return 1;
    fs::remove_all(bbs);
    std::printf("\nas ratios measured in this run:\n");
    std::printf("  purge / cp, 1,000,000 records, 100,000 users:  %.2fx (target: at most 2x)\n",
                results[0].purge / results[0].copy);
    std::printf("  1,000,000 / 100,000 records (100,000 users):   %.2fx time for 10x records\n",
                results[0].purge / results[1].purge);
    std::printf("  100,000 / 10,000 users (1,000,000 records):    %.2fx time for 10x users\n",
                results[0].purge / results[2].purge);
    std::printf("  peak memory: %.1f MiB (target: under 16 MiB)\n",
                std::max({results[0].peak_kib, results[1].peak_kib, results[2].peak_kib}) / 1024.0);
    return 0;
}
