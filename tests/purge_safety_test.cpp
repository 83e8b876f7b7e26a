// dulvan -k on a modern host: interrupted, killed, beside a running BBS, on files that are not
// files, as root, short of memory, on a terminal, and durable once it says it is done.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dulvan/console.h>
#include <dulvan/file.h>
#endif

#include "host/signals.h"
#include "host/trace.h"
#include "purge.h"
#include "purge_fixture.h"

using namespace dulvan;

namespace {

#ifdef _WIN32
#define SKIP_WITHOUT_POSIX(why) GTEST_SKIP() << why
#else
#define SKIP_WITHOUT_POSIX(why)
#endif

class PurgeSafetyTest : public PurgeTest {
  protected:
    template <typename WriterName> void expect_appended_records_purged(WriterName writer_name);
};

#ifndef _WIN32

// A log in which most records name users who have left, so that the "Removing" lines fill a
// pipe long before the log has been read.
std::vector<std::string> mostly_missing(std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i)
        names.push_back(i % 4 == 0 ? "Alice" : "Ghost number " + std::to_string(i));
    return names;
}

TEST_F(PurgeSafetyTest, InterruptionLeavesTheLogAsItWas) {
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (int signal_number : signals) {
        layout({"Alice"}, mostly_missing(20000));
        Child child = start_dulvan(purge_options());
        ASSERT_TRUE(wait_until_output_blocks(child)) << signal_number;
        EXPECT_TRUE(fs::exists(bbs / "BINLOG.$$$")) << "blocked before the work file was made";
        ASSERT_TRUE(interrupt_child(child, signal_number));
        RunResult run = finish_dulvan(&child);
        EXPECT_FALSE(run.timed_out) << signal_number;
        EXPECT_EQ(run.signal, signal_number);
        EXPECT_EQ(run.err, banner + "dulvan: interrupted; the log 'C:\\BBS\\BINLOG.PB' is "
                                    "unchanged (no record was removed).\n")
            << signal_number;
        expect_unchanged();
    }
}

TEST_F(PurgeSafetyTest, KilledRunLeavesTheLogAndTheNextRunTakesOver) {
    layout({"Alice"}, mostly_missing(20000));
    Child child = start_dulvan(purge_options());
    ASSERT_TRUE(wait_until_output_blocks(child));
    ASSERT_TRUE(interrupt_child(child, SIGKILL));
    RunResult killed = finish_dulvan(&child);
    EXPECT_EQ(killed.signal, SIGKILL);
    EXPECT_EQ(read_file(bbs / "BINLOG.PB"), old_log);
    EXPECT_FALSE(fs::exists(bbs / "BINLOG.BAK"));
    ASSERT_TRUE(fs::exists(bbs / "BINLOG.$$$")); // stale, as after a power cut

    Bytes kept;
    std::string removed;
    expected_by_lookup(&kept, &removed);
    RunResult run = purge();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, removed);
    expect_purged(kept);
}

TEST_F(PurgeSafetyTest, RunStillGoingIsNotDisturbed) {
    layout({"Alice"}, {"Alice", "Ghost"});
    write_file(bbs / "BINLOG.$$$", std::string("being written"));
    int held = open((bbs / "BINLOG.$$$").c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    RunResult run = purge();
    close(held);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, banner + "dulvan: unable to create file 'C:\\BBS\\BINLOG.$$$' (another "
                                "purge is running).\n");
    EXPECT_EQ(read_file(bbs / "BINLOG.PB"), old_log);
    EXPECT_FALSE(fs::exists(bbs / "BINLOG.BAK"));
    EXPECT_EQ(read_file(bbs / "BINLOG.$$$"),
              Bytes({'b', 'e', 'i', 'n', 'g', ' ', 'w', 'r', 'i', 't', 't', 'e', 'n'}));
}

// Appends one record to the log the way a DOS program under an emulator does: by name, with
// the file opened (or created) afresh for each record.
bool append_by_name(const fs::path& log, const Bytes& record) {
    int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) return false;
    bool whole = write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
    return close(fd) == 0 && whole;
}

std::vector<Bytes> records_of(const Bytes& log) {
    std::vector<Bytes> records;
    for (std::size_t at = 0; at + 200 <= log.size(); at += 200)
        records.emplace_back(log.begin() + at, log.begin() + at + 200);
    return records;
}

// Runs the purge while a writer appends records of writer_name(i), then checks that nothing
// was lost and that the new log holds what the lookup of one record at a time keeps.
template <typename WriterName>
void PurgeSafetyTest::expect_appended_records_purged(WriterName writer_name) {
    std::atomic<bool> stop{false};
    std::vector<Bytes> appended;
    std::thread writer([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int i = 0; i < 4000 && !stop && std::chrono::steady_clock::now() < deadline; ++i) {
            Bytes record = log_record(writer_name(i), 7000u + i);
            if (!append_by_name(bbs / "BINLOG.PB", record)) break;
            appended.push_back(record);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2)); // the writer first
    RunResult run = purge();
    stop = true;
    writer.join();
    ASSERT_FALSE(appended.empty());

    // Every record ever written is in the log or its backup.
    Bytes backup = read_file(bbs / "BINLOG.BAK");
    Bytes log = read_file(bbs / "BINLOG.PB");
    std::set<Bytes> everywhere;
    for (const Bytes* file : {&backup, &log})
        for (const Bytes& record : records_of(*file))
            everywhere.insert(record);
    for (const Bytes& record : appended)
        EXPECT_TRUE(everywhere.count(record) == 1) << name_in(record);
    for (const Bytes& record : records_of(old_log))
        ASSERT_TRUE(everywhere.count(record) == 1);
    if (run.status != 0) { // the writer kept the log open all the time the purge waited
        EXPECT_NE(run.err.find("(in use by another program"), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(bbs / "BINLOG.BAK"));
        return;
    }

    // The backup is the old log and what was appended to it before the switch; the new log
    // holds the backup's kept records in order, then only what was appended after the switch.
    ASSERT_GE(backup.size(), old_log.size());
    EXPECT_TRUE(std::equal(old_log.begin(), old_log.end(), backup.begin()));
    std::vector<Bytes> expected = records_of(kept_by_lookup(backup));
    std::vector<Bytes> actual = records_of(log);
    ASSERT_GE(actual.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), actual.begin()))
        << "a kept record of the old log is missing from the new one";
    std::set<Bytes> written(appended.begin(), appended.end());
    for (std::size_t i = expected.size(); i < actual.size(); ++i)
        EXPECT_EQ(written.count(actual[i]), 1u);
    // Nothing that a writer appended with its user present is left only in the backup.
    std::set<Bytes> in_log(actual.begin(), actual.end());
    for (const Bytes& record : records_of(kept_by_lookup(concat(appended))))
        EXPECT_EQ(in_log.count(record), 1u) << name_in(record);
}

TEST_F(PurgeSafetyTest, RecordsAppendedWhileItRunsAreNeverLost) {
    std::vector<std::string> users = {"Alice"};
    for (int i = 0; i < 4000; i += 2)
        users.push_back("Writer " + std::to_string(i)); // half of the appended records are kept
    std::vector<std::string> names;
    for (int i = 0; i < 60000; ++i)
        names.push_back(i % 3 == 0 ? "Alice" : "Ghost");
    layout(users, names);
    expect_appended_records_purged([](int i) { return "Writer " + std::to_string(i); });
}

// A log far shorter than its index is purged by a set of its own names; a record appended
// while it runs is of a name the log held (a user, a ghost) or of one it never held, present
// or not, and each is kept or removed as the lookup of one record would.
TEST_F(PurgeSafetyTest, RecordsAppendedToALogFarShorterThanItsIndexAreLookedUp) {
    std::vector<std::string> users = {"Alice"};
    for (int i = 0; i < 40000; ++i)
        users.push_back("User " + std::to_string(i));
    std::vector<std::string> names;
    for (int i = 0; i < 600; ++i)
        names.push_back(i % 3 == 0 ? "Alice" : i % 3 == 1 ? "Ghost" : "User 7");
    layout(users, names);
    expect_appended_records_purged([](int i) {
        switch (i % 4) {
        case 0:
            return std::string("Alice");
        case 1:
            return std::string("Ghost");
        case 2:
            return "User " + std::to_string(i % 40000 + 100); // present, never in the log
        default:
            return "Stranger " + std::to_string(i); // missing, never in the log
        }
    });
}

TEST_F(PurgeSafetyTest, FilesThatAreNotFilesAreRefusedAtOnce) {
    struct Case {
        const char* what;
        const char* file;    // below the BBS folder
        const char* link_to; // null: a FIFO
        std::string message;
    } cases[] = {
        {"FIFO log", "BINLOG.PB", nullptr,
         "unable to backup file 'C:\\BBS\\BINLOG.PB' (not a regular file).\n"},
        {"log linked to a device", "BINLOG.PB", "/dev/zero",
         "unable to backup file 'C:\\BBS\\BINLOG.PB' (it is a symbolic link, which is never "
         "followed: name the folder that holds the log itself).\n"},
        {"FIFO configuration", "CONFIG.PRO", nullptr,
         "unable to read file 'C:\\BBS\\CONFIG.PRO' (not a regular file).\n"},
        {"FIFO index", "USERS/USERSIDX.BBS", nullptr,
         "unable to open file 'C:\\BBS\\USERS\\USERSIDX.BBS' (not a regular file).\n"},
        {"index linked to a device", "USERS/USERSIDX.BBS", "/dev/zero",
         "unable to open file 'C:\\BBS\\USERS\\USERSIDX.BBS' (not a regular file).\n"},
    };
    for (const Case& c : cases) {
        fs::remove_all(bbs);
        fs::create_directories(bbs / "USERS");
        write_file(bbs / "CONFIG.PRO", config_block("C:\\BBS\\USERS"));
        layout({"Alice"}, {"Alice", "Ghost"});
        fs::path odd = bbs / c.file;
        fs::remove(odd);
        if (c.link_to != nullptr)
            fs::create_symlink(c.link_to, odd);
        else
            ASSERT_EQ(mkfifo(odd.c_str(), 0644), 0) << c.what;
        RunOptions options;
        options.timeout_seconds = 20;
        RunResult run = purge(options);
        EXPECT_FALSE(run.timed_out) << c.what;
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_EQ(run.err, banner + "dulvan: " + c.message) << c.what;
        EXPECT_FALSE(fs::exists(bbs / "BINLOG.BAK")) << c.what;
        EXPECT_FALSE(fs::exists(bbs / "BINLOG.$$$")) << c.what;
        if (std::string(c.file) != "BINLOG.PB") {
            EXPECT_EQ(read_file(bbs / "BINLOG.PB"), old_log) << c.what;
        }
    }
}

TEST_F(PurgeSafetyTest, NewLogKeepsTheOwnerAndModeOfTheOld) {
    const mode_t modes[] = {0664, 0600, 0640};
    for (mode_t mode : modes) {
        fs::remove(bbs / "BINLOG.BAK");
        layout({"Alice"}, {"Alice", "Ghost"});
        ASSERT_EQ(chmod((bbs / "BINLOG.PB").c_str(), mode), 0);
        bool as_root = geteuid() == 0;
        if (as_root) {
            ASSERT_EQ(chown((bbs / "BINLOG.PB").c_str(), 1234, 2345), 0);
        }
        RunResult run = purge();
        ASSERT_EQ(run.status, 0) << run.err;
        struct stat info;
        ASSERT_EQ(stat((bbs / "BINLOG.PB").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode);
        if (as_root) {
            EXPECT_EQ(info.st_uid, 1234u);
            EXPECT_EQ(info.st_gid, 2345u);
        } else {
            EXPECT_EQ(info.st_uid, geteuid());
        }
    }
}

// For tests under a limit of the address space, which some builds reserve far past.
#if defined(DULVAN_SANITIZED)
#define SKIP_WITHOUT_ADDRESS_SPACE_LIMIT()                                                         \
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows"
#elif defined(DULVAN_EMULATED)
#define SKIP_WITHOUT_ADDRESS_SPACE_LIMIT()                                                         \
    GTEST_SKIP() << "the emulator reserves the guest's address space, more than the limit allows"
#else
#define SKIP_WITHOUT_ADDRESS_SPACE_LIMIT()
#endif

TEST_F(PurgeSafetyTest, OutOfMemoryChangesNothing) {
    SKIP_WITHOUT_ADDRESS_SPACE_LIMIT();
    // Sparse files: the keys of the index's users (the first), or of the log's names (the
    // second, with 16 users a record and more), need over 1 GiB.
    struct Case {
        std::uintmax_t index_size;
        std::uintmax_t log_size;
    } cases[] = {{4000000000ull, 7000000000ull}, {40000000000ull, 60000000000ull}};
    for (const Case& c : cases) {
        layout({"Alice"}, {"Alice", "Ghost"});
        fs::resize_file(bbs / "USERS" / "USERSIDX.BBS", c.index_size);
        fs::resize_file(bbs / "BINLOG.PB", c.log_size);
        RunOptions options;
        options.address_space_limit = 1ll << 30;
        RunResult run = purge(options);
        fs::remove(bbs / "USERS" / "USERSIDX.BBS");
        EXPECT_EQ(run.signal, 0) << c.index_size;
        EXPECT_EQ(run.status, 1) << c.index_size;
        EXPECT_EQ(run.err, banner + "dulvan: out of memory.\n") << c.index_size;
        EXPECT_EQ(fs::file_size(bbs / "BINLOG.PB"), c.log_size);
        fs::remove(bbs / "BINLOG.PB");
        EXPECT_FALSE(fs::exists(bbs / "BINLOG.BAK"));
        EXPECT_FALSE(fs::exists(bbs / "BINLOG.$$$"));
    }
}

// An index whose keys would not fit in memory is streamed past the keys of a small log.
TEST_F(PurgeSafetyTest, IndexLargerThanMemoryIsStreamedPastASmallLog) {
    SKIP_WITHOUT_ADDRESS_SPACE_LIMIT();
    layout({"Alice"}, {"Alice", "Ghost", "alice"});
    // 100 million entries, sparse: their keys alone need 400 MB.
    fs::resize_file(bbs / "USERS" / "USERSIDX.BBS", 800000000ull);
    RunOptions options;
    options.address_space_limit = 256ll << 20;
    RunResult run = purge(options);
    fs::remove(bbs / "USERS" / "USERSIDX.BBS");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Removing 'Ghost'...\n");
    expect_purged(concat({Bytes(old_log.begin(), old_log.begin() + 200),
                          Bytes(old_log.begin() + 400, old_log.end())}));
}

std::string as_shown(const std::string& terminal_output) {
    std::string shown;
    for (char c : terminal_output)
        if (c != '\r') shown += c; // the terminal writes each "\n" as CR LF
    return shown;
}

// A name is DOS text: a terminal shows it as the BBS does, in code page 437, where its locale
// says UTF-8, and escaped past ASCII elsewhere; a control never reaches it in any form. A
// file or pipe gets the bytes as they are.
TEST_F(PurgeSafetyTest, NamesOnATerminalAreShownAsTheBbsShowsThem) {
    SKIP_WITHOUT_PSEUDO_TERMINAL();
    char probe[4];
    if (cp437_to_utf8(0x81, probe) == 0)
        GTEST_SKIP() << "the host has no converter for code page 437";
    const std::vector<std::string> names = {"Alice",
                                            "M\x81ller",
                                            "Evil\x1B[2J\x07Na\x7Fme\x01",
                                            "Raw\x9B"
                                            "2J",
                                            "Utf\xC2\x9B"
                                            "2J\xC2\x9D"
                                            "0;t\xC2\x9C",
                                            "Tab\there"};
    struct Case {
        std::string locale;
        std::string shown;
    } cases[] = {
        {"LC_ALL=C.UTF-8", "Removing 'M\xC3\xBCller'...\n"
                           "Removing 'Evil\\x1B[2J\\x07Na\\x7Fme\\x01'...\n"
                           "Removing 'Raw\xC2\xA2"
                           "2J'...\n"
                           "Removing 'Utf\\xC2\\x9B2J\\xC2\\x9D0;t\\xC2\\x9C'...\n"
                           "Removing 'Tab\\x09here'...\n"},
        {"LC_ALL=C", "Removing 'M\\x81ller'...\n"
                     "Removing 'Evil\\x1B[2J\\x07Na\\x7Fme\\x01'...\n"
                     "Removing 'Raw\\x9B2J'...\n"
                     "Removing 'Utf\\xC2\\x9B2J\\xC2\\x9D0;t\\xC2\\x9C'...\n"
                     "Removing 'Tab\\x09here'...\n"},
    };
    // A locale named but perhaps not installed is taken by its name's character set.
    const std::string utf8_shown = cases[0].shown, other_shown = cases[1].shown;
    const Case named[] = {{"LANG=en_US.UTF-8", utf8_shown},
                          {"LANG=de_DE.utf8@euro", utf8_shown},
                          {"LANG=fr_FR.ISO-8859-1", other_shown}};
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.insert(all.end(), std::begin(named), std::end(named));
    for (const Case& c : all) {
        fs::remove(bbs / "BINLOG.BAK");
        layout({"Alice"}, names);
        RunOptions options = purge_options();
        options.env.push_back(c.locale);
        options.stdout_terminal = true;
        RunResult run = run_dulvan(options);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(as_shown(run.raw_out), c.shown) << c.locale;
    }

    fs::remove(bbs / "BINLOG.BAK");
    layout({"Alice"}, names);
    RunOptions options = purge_options();
    options.env.push_back("LC_ALL=C.UTF-8");
    RunResult run = run_dulvan(options);
    EXPECT_EQ(run.status, 0) << run.err;
    // Into a file the BBS's bytes stay, and only the controls are escaped (a UTF-8 C1 one too,
    // which a mail reader's screen would obey; a lone 0x9B is the BBS's cent sign): a name is
    // one line.
    EXPECT_EQ(run.raw_out, "Removing 'M\x81ller'...\n"
                           "Removing 'Evil\\x1B[2J\\x07Na\\x7Fme\\x01'...\n"
                           "Removing 'Raw\x9B"
                           "2J'...\n"
                           "Removing 'Utf\\xC2\\x9B2J\\xC2\\x9D0;t\\xC2\\x9C'...\n"
                           "Removing 'Tab\\x09here'...\n");
}

// On a terminal a long purge shows its progress on standard error, and clears it before each
// Removing line and at the end; elsewhere nothing of it is written.
TEST_F(PurgeSafetyTest, ProgressIsShownOnATerminalOnly) {
    SKIP_WITHOUT_PSEUDO_TERMINAL();
    std::vector<std::string> names;
    for (int i = 0; i < 3300; ++i)
        names.push_back(i % 1000 == 999 ? "Ghost" : "Alice");
    layout({"Alice"}, names);
    RunOptions options = purge_options();
    options.stdout_terminal = true;
    options.stderr_terminal = true;
    RunResult run = run_dulvan(options);
    ASSERT_EQ(run.status, 0) << run.raw_out;
    const std::string& shown = run.raw_out; // with the terminal's CR LF and the covers' CRs
    EXPECT_NE(shown.find("\r655 of 3300 records, 19%, "), std::string::npos) << shown;
    std::size_t last = shown.rfind(" records/s");
    ASSERT_NE(last, std::string::npos) << shown;
    // A cover: "\r", the line's width in spaces, "\r".
    auto covered_before = [&shown](std::size_t at) {
        if (at == 0 || shown[at - 1] != '\r') return false;
        std::size_t spaces = at - 1;
        while (spaces > 0 && shown[spaces - 1] == ' ')
            --spaces;
        return spaces > 0 && shown[spaces - 1] == '\r' && at - 1 - spaces >= 20;
    };
    std::size_t end = shown.find('\r', last);
    ASSERT_NE(end, std::string::npos) << "not cleared at the end";
    EXPECT_EQ(shown.find_first_not_of(' ', end + 1), shown.find('\r', end + 1))
        << "not cleared at the end";
    EXPECT_GE(shown.find('\r', end + 1) - end - 1, 20u + 10u);
    for (std::size_t at = shown.find("Removing"); at != std::string::npos;
         at = shown.find("Removing", at + 1))
        EXPECT_TRUE(shown[at - 1] == '\n' || covered_before(at))
            << "a Removing line on the progress line: " << shown;

    fs::remove(bbs / "BINLOG.BAK");
    layout({"Alice"}, names);
    RunResult plain = purge();
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err, banner);
    EXPECT_EQ(plain.out, "Removing 'Ghost'...\nRemoving 'Ghost'...\nRemoving 'Ghost'...\n");
}

// What a terminal of that width shows after the bytes: a row a line, each character written
// where the cursor is, "\r" back to the row's start, "\n" to the next row; wrapped, as a
// terminal wraps, when a row is full and more is written. Whether anything wrapped is said.
std::vector<std::string> screen_of(const std::string& bytes, std::size_t columns, bool* wrapped) {
    std::vector<std::string> rows(1);
    std::size_t column = 0;
    *wrapped = false;
    for (char c : bytes) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            rows.emplace_back();
            column = 0;
        } else {
            if (column == columns) {
                *wrapped = true;
                rows.emplace_back();
                column = 0;
            }
            std::string& row = rows.back();
            if (row.size() <= column) row.resize(column + 1, ' ');
            row[column++] = c;
        }
    }
    return rows;
}

// On a terminal of any width the progress line takes one row, shortened to fit (down to the
// percentage alone), and leaves no trace: at the end the screen holds the banner and the
// Removing lines, nothing else.
TEST_F(PurgeSafetyTest, ProgressFitsTheTerminalsWidthAndLeavesNothingBehind) {
    SKIP_WITHOUT_PSEUDO_TERMINAL();
    std::vector<std::string> names;
    for (int i = 0; i < 3300; ++i)
        names.push_back(i % 1000 == 999 ? "Ghost" : "Alice");
    for (int columns : {20, 30, 45, 80}) {
        fs::remove(bbs / "BINLOG.BAK");
        layout({"Alice"}, names);
        RunOptions options = purge_options();
        options.stdout_terminal = true;
        options.stderr_terminal = true;
        options.terminal_columns = columns;
        RunResult run = run_dulvan(options);
        ASSERT_EQ(run.status, 0) << run.raw_out;
        const std::string& shown = run.raw_out;
        EXPECT_NE(shown.find(columns >= 30 ? " of 3300 records, " : "%"), std::string::npos)
            << columns << ": no progress shown: " << shown;
        EXPECT_EQ(shown.find(" records/s") != std::string::npos, columns >= 45) << columns;
        EXPECT_EQ(shown.find(" records, ") != std::string::npos, columns >= 30) << columns;
        bool wrapped = false;
        std::vector<std::string> rows =
            screen_of(shown.substr(banner.size()), static_cast<std::size_t>(columns), &wrapped);
        EXPECT_FALSE(wrapped) << columns << " columns: a line wrapped";
        std::vector<std::string> left;
        for (std::string row : rows) {
            row.erase(row.find_last_not_of(' ') + 1);
            if (!row.empty()) left.push_back(row);
        }
        EXPECT_EQ(left, std::vector<std::string>(3, "Removing 'Ghost'..."))
            << columns << " columns: " << shown;
    }
}

// Text from CONFIG.PRO in a message on a terminal is shown as a name is.
TEST_F(PurgeSafetyTest, DataDirectoryInAMessageOnATerminalIsEscaped) {
    SKIP_WITHOUT_PSEUDO_TERMINAL();
    layout({"Alice"}, {"Alice", "Ghost"});
    write_file(bbs / "CONFIG.PRO", config_block("C:\\BBS\\\x1B]0;owned\x07\xC2\x9B"
                                                "2J"));
    RunOptions options = purge_options();
    options.env.push_back("LC_ALL=C.UTF-8");
    options.stdout_terminal = true;
    options.stderr_terminal = true;
    RunResult run = run_dulvan(options);
    EXPECT_EQ(run.status, 1);
    std::string shown = as_shown(run.raw_out);
    EXPECT_NE(
        shown.find("unable to open file 'C:\\BBS\\\\x1B]0;owned\\x07\\xC2\\x9B2J\\USERSIDX.BBS' "
                   "(no such file: the host path tried is '"),
        std::string::npos)
        << shown;
    for (char c : shown)
        EXPECT_FALSE(c == '\x1B' || c == '\x07' || c == '\x9B') << shown;
    expect_unchanged();
}

// A list of removed records that cannot be written, caught before the switch, leaves the log
// as it was; a reader that has gone is no failure (ClosedStandardOutputDoesNotStopThePurge).
TEST_F(PurgeSafetyTest, ListThatCannotBeWrittenStopsThePurge) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    layout({"Alice"}, {"Alice", "Ghost", "Alice"});
    RunOptions options;
    options.stdout_path = "/dev/full";
    RunResult run = purge(options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, banner + "dulvan: unable to write the list of removed records to "
                                "standard output (no record was removed).\n");
    expect_unchanged();

    layout({"Alice"}, {"Alice", "alice"}); // nothing to list
    run = purge(options);
    EXPECT_EQ(run.status, 0) << run.err;
    expect_purged(old_log);
}

// Runs the purge in a child of this process, with the trace hook given: its exit status (-1
// when it did not exit), and what it wrote to standard output and error.
int purge_in_child(HostTrace trace, const fs::path& folder, std::string* out, std::string* err) {
    fs::path out_path = folder / "out.txt", err_path = folder / "err.txt";
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(3);
        host_set_trace(trace);
        purge_log();
        _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    Bytes out_bytes = read_file(out_path), err_bytes = read_file(err_path);
    *out = std::string(out_bytes.begin(), out_bytes.end());
    *err = std::string(err_bytes.begin(), err_bytes.end());
    return WEXITSTATUS(status);
}

// The child's half of the next test: records of a missing user are appended before the last
// catch-up, so that their lines are written after the switch, when standard output is full.
fs::path log_to_append_to;

void append_then_fill_output(const char* event, const char*) {
    static int syncs = 0;
    if (std::string(event) == "sync" && ++syncs == 1) {
        if (!append_by_name(log_to_append_to,
                            concat({log_record("Late Ghost", 7), log_record("Alice", 8)})))
            _exit(3);
    }
    if (std::string(event) == "replace") {
        int full = open("/dev/full", O_WRONLY);
        if (full < 0 || dup2(full, 1) < 0) _exit(3);
        close(full);
    }
}

TEST_F(PurgeSafetyTest, ListLostAfterTheSwitchIsReported) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    layout({"Alice"}, {"Alice", "Ghost"});
    log_to_append_to = bbs / "BINLOG.PB";
    std::string out, err;
    EXPECT_EQ(purge_in_child(append_then_fill_output, dir, &out, &err), 1);
    EXPECT_EQ(err, "dulvan: the purge is done, but the list of removed records is incomplete: "
                   "unable to write to standard output.\n");
    EXPECT_EQ(out, "Removing 'Ghost'...\n");
    Bytes appended = concat({old_log, log_record("Late Ghost", 7), log_record("Alice", 8)});
    EXPECT_EQ(read_file(bbs / "BINLOG.BAK"), appended);
    EXPECT_EQ(read_file(bbs / "BINLOG.PB"),
              concat({Bytes(old_log.begin(), old_log.begin() + 200), log_record("Alice", 8)}));
}

// The child's half of the next test: records appended before the last catch-up, of users
// whose names the log did not hold when the key set was made of its names.
void append_late_users(const char* event, const char*) {
    static int syncs = 0;
    if (std::string(event) != "sync" || ++syncs != 1) return;
    if (!append_by_name(log_to_append_to, concat({log_record("Bob", 7), log_record("Late Ghost", 8),
                                                  log_record("alice", 9)})))
        _exit(3);
}

// With an index of more users than the log has records, the key set holds the log's names;
// a record appended meanwhile, of a user it does not hold, is looked up in the index anew.
TEST_F(PurgeSafetyTest, RecordsAppendedPastTheLogsOwnKeysAreLookedUpInTheIndex) {
    std::vector<std::string> users = {"Alice", "Bob"};
    for (int i = 0; i < 50; ++i)
        users.push_back("Member " + std::to_string(i));
    layout(users, {"Alice", "Ghost"});
    log_to_append_to = bbs / "BINLOG.PB";
    std::string out, err;
    EXPECT_EQ(purge_in_child(append_late_users, dir, &out, &err), 0) << err;
    EXPECT_EQ(out, "Removing 'Ghost'...\nRemoving 'Late Ghost'...\n");
    EXPECT_EQ(read_file(bbs / "BINLOG.PB"), concat({Bytes(old_log.begin(), old_log.begin() + 200),
                                                    log_record("Bob", 7), log_record("alice", 9)}));
}

// A log with set-id or sticky bits is a mistake or a trap: the new one has none of them.
TEST_F(PurgeSafetyTest, NewLogNeverGetsSetIdBits) {
    layout({"Alice"}, {"Alice", "Ghost"});
    ASSERT_EQ(chmod((bbs / "BINLOG.PB").c_str(), 07755), 0);
    RunResult run = purge();
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat info;
    ASSERT_EQ(stat((bbs / "BINLOG.PB").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    expect_purged(Bytes(old_log.begin(), old_log.begin() + 200));
}

#else

TEST_F(PurgeSafetyTest, NewLogKeepsTheAttributesOfTheOld) {
    layout({"Alice"}, {"Alice", "Ghost"});
    std::wstring log = (bbs / "BINLOG.PB").wstring();
    ASSERT_TRUE(SetFileAttributesW(log.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    RunResult run = purge();
    ASSERT_EQ(run.status, 0) << run.err;
    DWORD attributes = GetFileAttributesW(log.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_ARCHIVE, 0u);
    expect_purged(Bytes(old_log.begin(), old_log.begin() + 200));
}

// The child's half: a purge in this process, interrupted once its work file is written.
void interrupt_at_first_sync(const char* event, const char*) {
    if (std::string(event) == "sync") host_deliver_interruption();
}

TEST(ConsoleEventChild, PurgeInterruptedByTheHandler) {
    if (std::getenv("DULVAN_CONSOLE_EVENT_CHILD") == nullptr)
        GTEST_SKIP() << "run only as the child of ConsoleHandlerLeavesTheLogAsItWas";
    host_set_trace(interrupt_at_first_sync);
    purge_log();
    FAIL() << "the purge went on past its interruption";
}

// wine carries no console event, so the handler is called in a child process as the system
// would call it: on a thread of its own, ending the process when it lets the event pass.
TEST_F(PurgeSafetyTest, ConsoleHandlerLeavesTheLogAsItWas) {
    layout({"Alice"}, {"Alice", "Ghost", "Alice"});
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    std::wstring command = std::wstring(L"\"") + self +
                           L"\" --gtest_filter=ConsoleEventChild.PurgeInterruptedByTheHandler";
    SetEnvironmentVariableW(L"DULVAN_CONSOLE_EVENT_CHILD", L"1");
    fs::path err_path = dir / "child-err.txt";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE err = CreateFileW(err_path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(err, INVALID_HANDLE_VALUE);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = err;
    startup.hStdError = err;
    PROCESS_INFORMATION child{};
    BOOL started = CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                                  dir.wstring().c_str(), &startup, &child);
    SetEnvironmentVariableW(L"DULVAN_CONSOLE_EVENT_CHILD", nullptr);
    CloseHandle(err);
    ASSERT_TRUE(started);
    ASSERT_EQ(WaitForSingleObject(child.hProcess, 60000), WAIT_OBJECT_0);
    DWORD status = 0;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    EXPECT_EQ(status, static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
    Bytes said = read_file(err_path);
    std::string text(said.begin(), said.end());
    EXPECT_NE(text.find("interrupted; the log 'C:\\BBS\\BINLOG.PB' is unchanged (no record was "
                        "removed)."),
              std::string::npos)
        << text;
    expect_unchanged();
}

TEST_F(PurgeSafetyTest, ConsoleBreakLeavesTheLogAsItWas) {
    std::vector<std::string> names;
    for (int i = 0; i < 20000; ++i)
        names.push_back(i % 4 == 0 ? "Alice" : "Ghost number " + std::to_string(i));
    layout({"Alice"}, names);
    Child child = start_dulvan(purge_options());
    ASSERT_TRUE(wait_until_output_blocks(child));
    if (!interrupt_child(child, 0)) {
        finish_dulvan(&child, 1);
        GTEST_SKIP() << "no console here can carry a Ctrl-Break event to the purge (wine refuses "
                        "to generate one without a console of its own)";
    }
    RunResult run = finish_dulvan(&child, 20);
    if (run.timed_out)
        GTEST_SKIP() << "the console took the Ctrl-Break event but never delivered it";
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.err,
              banner + "dulvan: interrupted; the log 'C:\\BBS\\BINLOG.PB' is unchanged.\n");
    expect_unchanged();
}

#endif // _WIN32

// The BBS appends to the log by name just as the first pass has ended: those records are in
// the backup and, when their users exist, in the new log, in their order.
fs::path late_log;

void append_late_records(const char* event, const char*) {
    if (std::string(event) != "sync" || late_log.empty()) return;
    Bytes late = concat({log_record("Alice", 90), log_record("Late ghost", 91)});
    std::FILE* log = std::fopen(late_log.string().c_str(), "ab");
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(std::fwrite(late.data(), 1, late.size(), log), late.size());
    EXPECT_EQ(std::fclose(log), 0);
    late_log.clear();
}

std::vector<std::string> host_events;

// The steps that make a purge durable; reads are none of them. With late_log set, the BBS
// appends to it at the first of them that is a flush.
void record_event(const char* event, const char* dos_path) {
    if (std::strcmp(event, "read-at") == 0) return;
    host_events.push_back(std::string(event) +
                          (dos_path != nullptr ? std::string(" ") + dos_path : std::string()));
    append_late_records(event, dos_path);
}

// The steps of a purge with nothing written beside it, or (caught_up) with records the BBS
// appended once the bulk was flushed. The bulk is flushed before the lease, and the switch's
// mark made; under the lease, what was appended is caught up and flushed (with nothing to
// catch up there is nothing to flush), the backup is made as a second name, the mark says how
// much of the old log the new one holds, and the new log is renamed over the old in one step.
// The old file's lease goes at once, and the old file is looked at for writers that found it
// while the new one's lease still holds; with nothing written there, that goes too; the new
// log is flushed under its name, then the folder.
std::vector<std::string> durable_steps(bool caught_up) {
    std::vector<std::string> steps = {
        "lease C:\\BBS\\BINLOG.PB",
        "unlease", // nobody else has the log open
        "sync",
        "sync", // the mark, made
        "lease C:\\BBS\\BINLOG.PB",
        "lease C:\\BBS\\BINLOG.$$$",
        "link C:\\BBS\\BINLOG.BAK",
        "sync", // the mark, marked
        "replace C:\\BBS\\BINLOG.PB",
        "unlease",
        "lease C:\\BBS\\BINLOG.BAK",
        "unlease",
        "unlease",
        "sync", // the new log under its name
        "sync-folder C:\\BBS\\BINLOG.PB",
    };
    if (caught_up) steps.insert(steps.begin() + 5, "sync"); // under the old log's lease
#ifdef _WIN32
    // Without leases the nodes are held off the new log by its sharing alone.
    steps.erase(std::remove_if(steps.begin(), steps.end(),
                               [](const std::string& step) {
                                   return step.rfind("lease", 0) == 0 ||
                                          step.rfind("unlease", 0) == 0;
                               }),
                steps.end());
#endif
    return steps;
}

TEST_F(PurgeSafetyTest, FlushedToDiskBeforeTheSwitchAndAfterIt) {
    const std::vector<std::vector<std::string>> logs = {{"Alice", "Ghost"}, {"Ghost"}, {}};
    for (bool appended : {false, true})
        for (const std::vector<std::string>& names : logs) {
            fs::remove(bbs / "BINLOG.BAK");
            layout({"Alice"}, names);
            Bytes first = old_log;
            late_log = appended ? bbs / "BINLOG.PB" : fs::path();
            host_events.clear();
            host_set_trace(record_event);
            testing::internal::CaptureStdout();
            purge_log(); // in this process, so that the host layer's steps can be watched
            testing::internal::GetCapturedStdout();
            host_set_trace(nullptr);
            host_disarm_interrupts();
            EXPECT_TRUE(late_log.empty()) << "the hook never ran";
            EXPECT_EQ(host_events, durable_steps(appended)) << names.size() << " " << appended;
            if (appended)
                old_log = concat({first, log_record("Alice", 90), log_record("Late ghost", 91)});
            expect_purged(kept_by_lookup(old_log));
        }
}

TEST_F(PurgeSafetyTest, RecordsAppendedBeforeTheSwitchReachTheNewLog) {
    layout({"Alice"}, {"Alice", "Ghost"});
    Bytes first = old_log;
    late_log = bbs / "BINLOG.PB";
    host_set_trace(append_late_records);
    testing::internal::CaptureStdout();
    purge_log();
    std::string out = testing::internal::GetCapturedStdout();
    host_set_trace(nullptr);
    host_disarm_interrupts();
    EXPECT_TRUE(late_log.empty()) << "the hook never ran";
    old_log = concat({first, log_record("Alice", 90), log_record("Late ghost", 91)});
    EXPECT_EQ(out, "Removing 'Ghost'...\nRemoving 'Late ghost'...\n");
    expect_purged(concat({log_record("Alice", 0), log_record("Alice", 90)}));
}

TEST_F(PurgeSafetyTest, ReadOnlyFolderIsRefusedBeforeAnythingChanges) {
    SKIP_WITHOUT_POSIX("folder permissions are POSIX");
#ifndef _WIN32
    if (geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
    layout({"Alice"}, {"Alice", "Ghost"});
    ASSERT_EQ(chmod(bbs.c_str(), 0555), 0);
    RunResult run = purge();
    chmod(bbs.c_str(), 0755);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, banner + "dulvan: unable to create file 'C:\\BBS\\BINLOG.$$$'.\n");
    expect_unchanged();
#endif
}

} // namespace
