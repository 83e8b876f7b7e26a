// What a sysop is told to fix about a file of the installation that cannot be used.
#include <dulvan/hints.h>

#include <gtest/gtest.h>

#include <string>

#include <dulvan/dos_file.h>

#include "support.h"

using namespace dulvan;
namespace fs = std::filesystem;

namespace {

// Only drive C is mapped, to a folder with an empty BBS in it. Tests that need a file or another
// drive add it themselves.
class HintsTest : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        fs::create_directories(dir / "c" / "BBS");
        set_env("DOS_DRIVE_C", dir / "c");
    }
};

TEST_F(HintsTest, MissingFileNamesTheHostPathTriedAndTheVariableItCameFrom) {
    Hint hint;
    char tried[1024];
    // The host path comes from dos_host_path() itself, so the expected text holds whatever the
    // temporary folder is called.
    ASSERT_EQ(dos_host_path("C:\\BBS\\NOPE.PB", tried, sizeof tried), 0);
    EXPECT_EQ(std::string(missing_hint(&hint, "C:\\BBS\\NOPE.PB")),
              std::string("no such file: the host path tried is '") + tried +
                  "', from DOS_DRIVE_C");

    fs::path gone = dir / "gone";
    // The folder "gone" is not created, so the hint must add a second clause that blames the
    // variable's value and not just the file.
    set_env("DOS_DRIVE_D", gone);
    ASSERT_EQ(dos_host_path("D:\\BBS\\BINLOG.PB", tried, sizeof tried), 0);
    EXPECT_EQ(std::string(missing_hint(&hint, "D:\\BBS\\BINLOG.PB")),
              std::string("no such file: the host path tried is '") + tried +
                  "', from DOS_DRIVE_D; the folder '" + gone.string() +
                  "' that DOS_DRIVE_D names does not exist");

    // A bare name has no drive letter, so there is no variable to name.
    EXPECT_STREQ(missing_hint(&hint, "NOPE.PB"), "no such file");
}

#ifndef _WIN32
TEST_F(HintsTest, UnmappedDriveIsNamedWithItsVariableInUpperCase) {
    Hint hint;
    EXPECT_STREQ(missing_hint(&hint, "e:\\bbs\\binlog.pb"),
                 "drive E: has no folder: set DOS_DRIVE_E");
}
#endif

TEST_F(HintsTest, FileHintTellsWhyAFileCannotBeReadAsOneOfItsSize) {
    write_file(dir / "c" / "BBS" / "CONFIG.PRO", std::string("abc"));
    fs::create_directories(dir / "c" / "BBS" / "FOLDER.PRO");
    Hint hint;
    EXPECT_STREQ(file_hint(&hint, "C:\\BBS\\CONFIG.PRO", 2000),
                 "too short: 3 bytes of at least 2000");
    // A file of exactly the required size is good enough, and a null result means there is nothing
    // to complain of.
    EXPECT_EQ(file_hint(&hint, "C:\\BBS\\CONFIG.PRO", 3), nullptr);
    // A minimum of 0 drops the size demand, but the entry must still be a regular file.
    EXPECT_STREQ(file_hint(&hint, "C:\\BBS\\FOLDER.PRO", 0), "not a regular file");
    // Both calls are given the same Hint, so each text is copied into a string before they are
    // compared. Bare pointers could end up showing one and the same buffer.
    EXPECT_EQ(std::string(file_hint(&hint, "C:\\BBS\\NOPE.PRO", 0)),
              std::string(missing_hint(&hint, "C:\\BBS\\NOPE.PRO")));
}

TEST_F(HintsTest, DirectoryAndProboardHints) {
    EXPECT_EQ(long_path_hint("C:\\BBS"), nullptr);
    // The prefix test leaves the rest of the message free to change.
    EXPECT_EQ(std::string(long_path_hint("/srv/dosbox/c/BBS")).rfind("a path holds at most 79", 0),
              0u);

    set_env("PROBOARD", nullptr);
    EXPECT_STREQ(proboard_hint(),
                 "PROBOARD is not set: set it to the BBS directory, such as C:\\BBS");
#ifndef _WIN32 // Windows keeps no empty variable: setting one to "" removes it
    set_env("PROBOARD", "");
    EXPECT_STREQ(proboard_hint(),
                 "PROBOARD is empty: set it to the BBS directory, such as C:\\BBS");
#endif
    set_env("PROBOARD", "C:\\BBS");
    EXPECT_EQ(proboard_hint(), nullptr);
}

// 4000 characters are more than hint.text holds. The text keeps the first sizeof - 1 of them and
// the last byte goes to the NUL.
TEST(HintTextTest, LongTextIsCutShortInsteadOfOverrun) {
    Hint hint;
    std::string long_text(4000, 'x');
    const char* said = say(&hint, "%s", long_text.c_str());
    EXPECT_EQ(said, hint.text);
    EXPECT_EQ(std::string(said), long_text.substr(0, sizeof hint.text - 1));
}

} // namespace
