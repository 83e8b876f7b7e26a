// The built program on the command line: banner, texts, scanner diagnostics, exit statuses.
#include <gtest/gtest.h>

#include <sstream>

#include "support.h"

namespace {

const std::string banner = "Veskar dulvan 1.01 - removes log records of missing users\n";
const std::string usage = "usage: dulvan -k | -[vch]\n"
                          "      -k  remove all entries with missing users\n"
                          "      -v  show version information\n"
                          "      -c  show copyright information\n"
                          "      -h  this show help screen\n";
// "Veskar dulvan, Version 1.01. Compiled on Sep 20 1995 at 20:24:08", any date and time.
bool is_version_line(const std::string& line) {
    const std::string head = "Veskar dulvan, Version 1.01. Compiled on ";
    // A stands for a capital, a for a small letter, 9 for a digit and D for the first character of
    // the day, a space or 1 to 3; anything else stands for itself.
    const std::string shape = "Aaa D9 9999 at 99:99:99";
    // The equal length makes every index in the loop below valid.
    if (line.size() != head.size() + shape.size() || line.compare(0, head.size(), head) != 0)
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        char c = line[head.size() + i];
        bool digit = c >= '0' && c <= '9';
        bool fits = shape[i] == 'A'   ? c >= 'A' && c <= 'Z'
                    : shape[i] == 'a' ? c >= 'a' && c <= 'z'
                    : shape[i] == 'D' ? c == ' ' || (c >= '1' && c <= '3')
                    : shape[i] == '9' ? digit
                                      : c == shape[i];
        if (!fits) return false;
    }
    return true;
}

const std::string notice_start = "Copyright (C) 2026 the dulvan authors";

// Stands <V> and <C> in for the version line and the copyright notice, so that the rest of
// the output is compared exactly.
std::string mark_texts(const std::string& err) {
    std::istringstream lines(err);
    std::string marked;
    bool in_notice = false;
    for (std::string line; std::getline(lines, line);) {
        if (in_notice) {
            // The notice lasts through the line that holds "LICENSE.", which is dropped as well.
            // Without such a line, all the output after the notice's start would be swallowed.
            in_notice = line.find("LICENSE.") == std::string::npos;
            continue;
        }
        if (is_version_line(line)) {
            marked += "<V>\n";
        } else if (line.compare(0, notice_start.size(), notice_start) == 0) {
            marked += "<C>\n";
            in_notice = true;
        } else {
            // Every line gets a new line back, even a last one that had none, so this comparison
            // cannot notice a missing final new line; VersionLineHasTheBuildDate looks for it.
            marked += line + "\n";
        }
    }
    return marked;
}

class CliTest : public TempDirTest {};

TEST_F(CliTest, Table) {
    const std::string no_purge_log =
        "dulvan: unable to backup file '(null)\\BINLOG.PB' (PROBOARD is not set: set it to the "
        "BBS directory, such as C:\\BBS).\n";
    // The rows fix when things happen. Texts are written as their letters are scanned, so "-vh"
    // shows the version before the usage. The purge waits for the end of the scan: "-k -h" and
    // "-kx" never reach the backup error. A first operand, "-" or "--" ends the scan, so "foo -h"
    // does nothing and exits with 0, while "-k foo -h" still purges. "/" introduces options as "-"
    // does, which makes the second "/" of "//" an unknown letter.
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err; // after the banner, with <V> and <C> for the texts
        int status;
    } cases[] = {
        {{}, "", usage, 1},
        {{"-v"}, "", "<V>\n", 0},
        {{"-vc"}, "", "<V>\n<C>\n", 0},
        {{"-cv"}, "", "<C>\n<V>\n", 0},
        {{"-v", "-c"}, "", "<V>\n<C>\n", 0},
        {{"-vv"}, "", "<V>\n<V>\n", 0},
        {{"/v", "/c"}, "", "<V>\n<C>\n", 0},
        {{"-h"}, "", usage, 1},
        {{"-k", "-h"}, "", usage, 1},
        {{"-vh", "-k"}, "", "<V>\n" + usage, 1},
        {{"-x"}, "dulvan: unknown option -- 'x'\n", "", 1},
        {{"-kx"}, "dulvan: unknown option -- 'x'\n", "", 1},
        {{"-xv"}, "dulvan: unknown option -- 'x'\n", "", 1},
        {{"-v", "-x", "-c"}, "dulvan: unknown option -- 'x'\n", "<V>\n", 1},
        {{"//"}, "dulvan: unknown option -- '/'\n", "", 1},
        {{"foo", "-k"}, "", "", 0},
        {{"foo", "-h"}, "", "", 0},
        {{"-"}, "", "", 0},
        {{"-", "-h"}, "", "", 0},
        {{"--"}, "", "", 0},
        {{"--", "-h"}, "", "", 0},
        {{"-k"}, "", no_purge_log, 1},
        {{"/k"}, "", no_purge_log, 1},
        {{"-kv"}, "", "<V>\n" + no_purge_log, 1},
        {{"-k", "foo", "-h"}, "", no_purge_log, 1},
        {{"-k", "--", "-h"}, "", no_purge_log, 1},
    };
    for (const Case& c : cases) {
        RunOptions options;
        options.args = c.args;
        options.cwd = dir;
        RunResult run = run_dulvan(options);
        std::ostringstream label;
        for (const std::string& arg : c.args)
            label << arg << ' ';
        EXPECT_EQ(run.status, c.status) << label.str();
        EXPECT_EQ(run.out, c.out) << label.str();
        EXPECT_EQ(mark_texts(run.err), banner + c.err) << label.str();
    }
    // Holds for all the rows together, the purges that failed included, since every run had this
    // folder as its current one.
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "no file is touched";
}

TEST_F(CliTest, InvocationNameIsLowerCased) {
    RunOptions options;
    // The name the program was started by appears in lower case at the head of its messages, on
    // both streams, while the log's path within the message keeps its capitals.
    options.argv0 = "C:\\BBS\\TOOL.EXE";
    options.cwd = dir;
    options.args = {"-x"};
    RunResult run = run_dulvan(options);
    EXPECT_EQ(run.out, "c:\\bbs\\tool.exe: unknown option -- 'x'\n");
    options.args = {"-k"};
    run = run_dulvan(options);
    EXPECT_EQ(run.err, banner + "c:\\bbs\\tool.exe: unable to backup file '(null)\\BINLOG.PB' "
                                "(PROBOARD is not set: set it to the BBS directory, such as "
                                "C:\\BBS).\n");
    EXPECT_EQ(run.status, 1);
}

TEST_F(CliTest, EmptyArgumentVectorShowsUsage) {
    RunOptions options;
    // Must end as the table's row without arguments does: banner, usage and status 1.
    options.empty_argv = true;
    options.cwd = dir;
    RunResult run = run_dulvan(options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, banner + usage);
    EXPECT_EQ(run.out, "");
}

TEST_F(CliTest, VersionLineHasTheBuildDate) {
    RunOptions options;
    options.args = {"-v"};
    RunResult run = run_dulvan(options);
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix. The substr below relies on it.
    ASSERT_EQ(run.err.rfind(banner, 0), 0u);
    std::string line = run.err.substr(banner.size());
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    line.pop_back();
    EXPECT_TRUE(is_version_line(line)) << line;
    // These lines test the checker itself. One lacks the seconds, one has a single-digit day
    // without its padding space and is a character short, and the last has the padding and fits.
    EXPECT_FALSE(is_version_line("Veskar dulvan, Version 1.01. Compiled on Sep 20 1995 at 20:24"));
    EXPECT_FALSE(
        is_version_line("Veskar dulvan, Version 1.01. Compiled on Sep 2 1995 at 20:24:08"));
    EXPECT_TRUE(
        is_version_line("Veskar dulvan, Version 1.01. Compiled on Sep  2 1995 at 20:24:08"));
}

TEST_F(CliTest, CopyrightLinesArePaddedTo70) {
    RunOptions options;
    options.args = {"-c"};
    RunResult run = run_dulvan(options);
    std::string notice = run.err.substr(banner.size());
    EXPECT_EQ(notice.compare(0, notice_start.size(), notice_start), 0) << notice;
    EXPECT_NE(notice.find("MIT"), std::string::npos);
    ASSERT_FALSE(notice.empty());
    EXPECT_EQ(notice.back(), '\n');
    std::istringstream lines(notice);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // Blank lines are exempt from the width but count towards the three lines wanted below.
        if (!line.empty()) {
            EXPECT_EQ(line.size(), 70u) << "'" << line << "'";
        }
    }
    EXPECT_GE(count, 3);
}

TEST_F(CliTest, LinesEndAsTheHostWritesThem) {
    RunOptions options;
    // The unknown option puts a line on standard output and the banner is on standard error, so
    // both streams have something to check.
    options.args = {"-x", "-v"};
    RunResult run = run_dulvan(options);
    for (const std::string& raw : {run.raw_out, run.raw_err}) {
        std::size_t newlines = 0, carriage_returns = 0;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            newlines += raw[i] == '\n';
            // Only a carriage return directly before a new line counts; the bounds test keeps a
            // final one from reading past the end.
            carriage_returns += raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n';
        }
        // Without this, empty output would pass the comparison below with 0 equal to 0.
        EXPECT_GT(newlines, 0u);
#ifdef _WIN32
        EXPECT_EQ(carriage_returns, newlines) << raw; // CR LF on the console
#else
        EXPECT_EQ(carriage_returns, 0u) << raw;
#endif
    }
}

TEST_F(CliTest, EveryLetterOfALongArgumentActs) {
    RunOptions options;
    // One argument of 301 characters; each letter must give its own version line, with none lost
    // or cut off.
    options.args = {"-" + std::string(300, 'v')};
    RunResult run = run_dulvan(options);
    EXPECT_EQ(run.status, 0);
    std::string expected;
    for (int i = 0; i < 300; ++i)
        expected += "<V>\n";
    EXPECT_EQ(mark_texts(run.err), banner + expected);
}

} // namespace
