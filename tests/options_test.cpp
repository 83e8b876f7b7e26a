/*
 * Checks next_option, a getopt-style scanner that returns one option letter per call and keeps its
 * place in the globals opt_index, opt_pos, opt_char and opt_arg. That place outlives a call, so a
 * scan has to start from reset_scanner, which the fixture runs before a test and ScanTable runs
 * again for its rows. Args supplies a writable argv, and scan collects results up to the first
 * stop; the later tests call next_option directly to look at the globals between calls. Messages
 * go to standard output, so they are captured and compared as well.
 */
#include <dulvan/options.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dulvan;

namespace {

// A mutable argument vector, as the scanner lower-cases argv[0] in place.
struct Args {
    std::vector<std::string> words;
    // These point into the strings of words, so words must not grow afterwards and an Args must
    // not be copied: the copy's argv would still point at the first one's strings.
    std::vector<char*> argv;
    explicit Args(std::vector<std::string> list) : words(std::move(list)) {
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
};

void reset_scanner() {
    opt_index = 1;
    opt_report = 1;
    opt_pos = 1;
    opt_char = 0;
    opt_arg = nullptr;
}

// The scanner's results up to and including -1, '?' or ':'.
std::vector<int> scan(Args& args, const char* options) {
    std::vector<int> results;
    for (;;) {
        int result = next_option(args.argc(), args.argv.data(), options);
        results.push_back(result);
        // Stopping at '?' or ':' leaves later words unread, so a row of ScanTable can show one
        // failure at most, as its last result.
        if (result == -1 || result == '?' || result == ':') return results;
    }
}

class OptionsTest : public ::testing::Test {
  protected:
    void SetUp() override { reset_scanner(); }
};

TEST_F(OptionsTest, ScanTable) {
    struct Case {
        std::vector<std::string> args;
        const char* options;
        std::vector<int> results;
        // Tells a word that was consumed from one left as an operand: "--" is skipped and gives 2,
        // while a lone "-" or "foo" stays at 1.
        int index_after;
        std::string output;
    } cases[] = {
        {{"P", "-v", "-c"}, "kvhc", {'v', 'c', -1}, 3, ""},
        {{"P", "-vc"}, "kvhc", {'v', 'c', -1}, 2, ""},
        {{"P", "/v", "-c"}, "kvhc", {'v', 'c', -1}, 3, ""},
        {{"P", "-"}, "kvhc", {-1}, 1, ""},
        {{"P", "/"}, "kvhc", {-1}, 1, ""},
        {{"P", "--", "-v"}, "kvhc", {-1}, 2, ""},
        {{"P", "//"}, "kvhc", {'?'}, 2, "p: unknown option -- '/'\n"},
        {{"P", "/-"}, "kvhc", {'?'}, 2, "p: unknown option -- '-'\n"},
        {{"P", "--x"}, "kvhc", {'?'}, 2, "p: unknown option -- '-'\n"},
        {{"P", "-xv"}, "kvhc", {'?'}, 2, "p: unknown option -- 'x'\n"},
        {{"P", "-:"}, "k:", {'?'}, 2, "p: unknown option -- ':'\n"},
        {{"P", "foo", "-v"}, "kvhc", {-1}, 1, ""},
        {{"P", "-v", "foo", "-c"}, "kvhc", {'v', -1}, 2, ""},
        {{"P"}, "kvhc", {-1}, 1, ""},
        {{"C:\\BBS\\TOOL.EXE", "-o"},
         "o:",
         {':'},
         2,
         "c:\\bbs\\tool.exe: option requires an argument -- 'o'\n"},
    };
    for (Case& c : cases) {
        reset_scanner();
        // Works on a copy of the row's words, since a report turns "P" into "p" in place.
        Args args(c.args);
        testing::internal::CaptureStdout();
        std::vector<int> results = scan(args, c.options);
        std::string output = testing::internal::GetCapturedStdout();
        std::string label = c.args.size() > 1 ? c.args[1] : "(none)";
        EXPECT_EQ(results, c.results) << label;
        EXPECT_EQ(opt_index, c.index_after) << label;
        EXPECT_EQ(output, c.output) << label;
    }
}

TEST_F(OptionsTest, ArgumentInTheSameWord) {
    Args args({"p", "-ofile", "-v"});
    EXPECT_EQ(next_option(args.argc(), args.argv.data(), "o:v"), 'o');
    // The argument is not copied out: opt_arg points into "-ofile" itself, two characters in, past
    // '-' and 'o'.
    EXPECT_EQ(opt_arg, args.argv[1] + 2);
    EXPECT_STREQ(opt_arg, "file");
    EXPECT_EQ(next_option(args.argc(), args.argv.data(), "o:v"), 'v');
    // A good option without an argument clears opt_arg; a failure does not, as
    // FailuresKeepTheLastArgument shows.
    EXPECT_EQ(opt_arg, nullptr);
    EXPECT_EQ(next_option(args.argc(), args.argv.data(), "o:v"), -1);
    EXPECT_EQ(opt_index, 3);
}

TEST_F(OptionsTest, ArgumentInTheNextWord) {
    Args args({"p", "-vo", "file", "rest"});
    EXPECT_EQ(next_option(args.argc(), args.argv.data(), "o:v"), 'v');
    EXPECT_EQ(next_option(args.argc(), args.argv.data(), "o:v"), 'o');
    EXPECT_EQ(opt_arg, args.argv[2]);
    // 'o' ended its word and took argv[2], so the index went from 1 to 3, where "rest" is no
    // option and ends the scan.
    EXPECT_EQ(next_option(args.argc(), args.argv.data(), "o:v"), -1);
    EXPECT_EQ(opt_index, 3);
}

TEST_F(OptionsTest, FailuresKeepTheLastArgument) {
    Args args({"p", "-ofile", "-x", "-o"});
    testing::internal::CaptureStdout();
    EXPECT_EQ(next_option(args.argc(), args.argv.data(), "o:"), 'o');
    EXPECT_EQ(next_option(args.argc(), args.argv.data(), "o:"), '?');
    EXPECT_STREQ(opt_arg, "file");
    EXPECT_EQ(next_option(args.argc(), args.argv.data(), "o:"), ':');
    EXPECT_STREQ(opt_arg, "file");
    // Ends the capture even though the text is not compared: GoogleTest allows one capture of
    // standard output at a time.
    testing::internal::GetCapturedStdout();
}

TEST_F(OptionsTest, ClearedReportWritesNothing) {
    Args args({"PROG", "-x", "-o"});
    opt_report = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(next_option(args.argc(), args.argv.data(), "o:"), '?');
    EXPECT_EQ(next_option(args.argc(), args.argv.data(), "o:"), ':');
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(args.words[0], "PROG"); // nothing reported, nothing lower-cased
}

TEST_F(OptionsTest, CharIsSignExtended) {
    Args args({"p", "-\xE9"});
    testing::internal::CaptureStdout();
    EXPECT_EQ(next_option(args.argc(), args.argv.data(), "kvhc"), '?');
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "p: unknown option -- '\xE9'\n");
    // 0xE9 is 233, which as a signed char is 233 - 256 = -23; the message still carries the
    // original byte.
    EXPECT_EQ(opt_char, -23);
}

TEST_F(OptionsTest, LongArgumentsAreScannedWhole) {
    // The word is 302 characters long, so a position kept in one byte would wrap before reaching
    // the 'c'.
    Args args({"p", "-" + std::string(300, 'v') + "c"});
    int letters = 0;
    int result;
    while ((result = next_option(args.argc(), args.argv.data(), "kvhc")) == 'v')
        ++letters;
    EXPECT_EQ(letters, 300);
    EXPECT_EQ(result, 'c');
    EXPECT_EQ(next_option(args.argc(), args.argv.data(), "kvhc"), -1);
    EXPECT_EQ(opt_index, 2);
}

} // namespace
