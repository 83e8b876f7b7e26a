// The fixture of the purge's end-to-end tests: an installation laid out in a DOS drive's folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "support.h"
#include <dulvan/user_index.h>

namespace fs = std::filesystem;

inline const std::string banner = "Veskar dulvan 1.01 - removes log records of missing users\n";

#ifdef _WIN32
// Opened as a DOS program's C runtime opens a file for appending: shared for reading and
// writing only, never for deletion.
inline HANDLE open_as_a_node(const fs::path& log) {
    return CreateFileW(log.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}
#endif

inline std::string name_in(const Bytes& record) {
    std::string name;
    for (std::size_t i = 9; i < 200 && record[i] != 0; ++i)
        name += static_cast<char>(record[i]);
    return name;
}

class PurgeTest : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        bbs = dir / "c" / "BBS";
        fs::create_directories(bbs / "USERS");
        write_file(bbs / "CONFIG.PRO", config_block("C:\\BBS\\USERS"));
        env = {"PROBOARD=C:\\BBS", "DOS_DRIVE_C=" + (dir / "c").string()};
        set_env("PROBOARD", "C:\\BBS");
        set_env("DOS_DRIVE_C", (dir / "c"));
    }

    void TearDown() override {
#ifndef _WIN32
        if (passthrough_mounted) {
            RunOptions unmount;
            unmount.command = {"/bin/umount", (dir / "c").string()};
            EXPECT_EQ(run_dulvan(unmount).status, 0);
        }
#endif
        TempDirTest::TearDown();
    }

#ifndef _WIN32
    // Puts a filesystem in user space between the installation and the disk (bindfs, a
    // passthrough, as a network or cloud folder would be): the drive's folder is moved aside
    // and mounted back in its place, until the test ends. Empty, or why it cannot be.
    std::string mount_passthrough() {
        std::string bindfs = find_program("bindfs");
        if (bindfs.empty()) return "needs bindfs (Debian package bindfs)";
        if (geteuid() != 0) return "needs root, to mount a FUSE filesystem";
        fs::path real = dir / "real";
        fs::rename(dir / "c", real);
        fs::create_directory(dir / "c");
        RunOptions mount;
        mount.command = {bindfs, real.string(), (dir / "c").string()};
        if (run_dulvan(mount).status != 0) return "no FUSE filesystem can be mounted here";
        passthrough_mounted = true;
        return "";
    }
#endif

    // The names of a log of count records where every third one's user is gone.
    static std::vector<std::string> every_third_gone(int count) {
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i)
            names.push_back(i % 3 == 0 ? "Ghost" : "Alice");
        return names;
    }

    void layout(const std::vector<std::string>& users, const std::vector<std::string>& names) {
        write_file(bbs / "USERS" / "USERSIDX.BBS", index_of(users));
        std::vector<Bytes> records;
        for (std::size_t i = 0; i < names.size(); ++i)
            records.push_back(log_record(names[i], static_cast<unsigned>(i)));
        old_log = concat(records);
        write_file(bbs / "BINLOG.PB", old_log);
    }

    RunOptions purge_options(RunOptions options = RunOptions()) const {
        options.args = {"-k"};
        options.cwd = dir;
        if (options.env.empty()) options.env = env;
        return options;
    }

    RunResult purge(RunOptions options = RunOptions()) const {
        return run_dulvan(purge_options(options));
    }

    // The records of a log that the lookup of one record at a time keeps.
    static Bytes kept_by_lookup(const Bytes& log) {
        Bytes kept;
        for (std::size_t at = 0; at + 200 <= log.size(); at += 200) {
            Bytes record(log.begin() + at, log.begin() + at + 200);
            if (dulvan::find_user_by_name(name_in(record).c_str()) >= 0)
                kept.insert(kept.end(), record.begin(), record.end());
        }
        return kept;
    }

    // What the lookup of one record at a time keeps and reports, on the same files.
    void expected_by_lookup(Bytes* kept, std::string* removed) const {
        for (std::size_t at = 0; at + 200 <= old_log.size(); at += 200) {
            Bytes record(old_log.begin() + at, old_log.begin() + at + 200);
            std::string name = name_in(record);
            if (dulvan::find_user_by_name(name.c_str()) >= 0)
                kept->insert(kept->end(), record.begin(), record.end());
            else
                *removed += "Removing '" + name + "'...\n";
        }
    }

    // Purges the installation and checks it against the lookup of one record at a time; the
    // records kept.
    Bytes expect_purge_agrees_with_lookup(const std::string& what = std::string()) const {
        Bytes kept;
        std::string removed;
        expected_by_lookup(&kept, &removed);
        RunResult run = purge();
        EXPECT_EQ(run.status, 0) << what << run.err;
        EXPECT_EQ(run.out, removed) << what;
        expect_purged(kept);
        return kept;
    }

    void expect_unchanged() const {
        EXPECT_EQ(read_file(bbs / "BINLOG.PB"), old_log);
        EXPECT_FALSE(fs::exists(bbs / "BINLOG.BAK"));
        EXPECT_FALSE(fs::exists(bbs / "BINLOG.$$$"));
    }

    void expect_purged(const Bytes& kept) const {
        EXPECT_EQ(read_file(bbs / "BINLOG.BAK"), old_log);
        EXPECT_EQ(read_file(bbs / "BINLOG.PB"), kept);
        EXPECT_FALSE(fs::exists(bbs / "BINLOG.$$$"));
    }

    // After a purge beside a writer that wrote records 1 to written (numbered_record) while
    // it ran: a purge done has every one in the new log once, after the kept records of the
    // old, and a refused one has the log as it was, followed by them; otherwise each is in
    // the new log or in the backup. Whether the purge was done; the records in neither log are
    // counted in lost.
    bool expect_writer_records_kept(const RunResult& run, long long written, const Bytes& kept,
                                    const std::string& what, long long* lost = nullptr) const {
        return expect_records_kept(run, {{1, written}}, kept, what, lost);
    }

    // The numbers of one writer's records: first, and how many from there.
    struct Written {
        std::uint32_t first;
        long long count;
    };

    // The same for several writers, each with its own numbers.
    bool expect_records_kept(const RunResult& run, const std::vector<Written>& writers,
                             const Bytes& kept, const std::string& what,
                             long long* lost = nullptr) const {
        Bytes live = read_file(bbs / "BINLOG.PB");
        bool backed_up = fs::exists(bbs / "BINLOG.BAK");
        Bytes backup = backed_up ? read_file(bbs / "BINLOG.BAK") : Bytes();
        std::multiset<std::uint32_t> in_live = numbers_in(live), in_backup = numbers_in(backup);
        std::size_t expected = 0;
        for (const Written& writer : writers) {
            expected += static_cast<std::size_t>(writer.count);
            for (long long number = 0; number < writer.count; ++number) {
                auto key = static_cast<std::uint32_t>(writer.first + number);
                if (lost != nullptr && in_live.count(key) + in_backup.count(key) == 0) ++*lost;
                if (run.status == 0)
                    EXPECT_EQ(in_live.count(key), 1u) << what << ": record " << key;
                else
                    EXPECT_TRUE(in_live.count(key) + in_backup.count(key) > 0)
                        << what << ": record " << key << " lost; " << run.err;
            }
        }
        EXPECT_FALSE(fs::exists(bbs / "BINLOG.$$$")) << what;
        if (run.status == 0) {
            EXPECT_TRUE(live.size() >= kept.size() &&
                        std::equal(kept.begin(), kept.end(), live.begin()))
                << what;
            EXPECT_EQ(live.size(), kept.size() + in_live.size() * 200) << what;
            EXPECT_EQ(in_live.size(), expected) << what << ": records in the new log";
        } else if (!backed_up) {
            EXPECT_TRUE(live.size() >= old_log.size() &&
                        std::equal(old_log.begin(), old_log.end(), live.begin()))
                << what;
        }
        return run.status == 0;
    }

    fs::path bbs;
    std::vector<std::string> env;
    Bytes old_log;
    bool passthrough_mounted = false;
};
