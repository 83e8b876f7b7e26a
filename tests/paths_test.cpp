#include <dulvan/file.h>
#include <dulvan/paths.h>

#include <gtest/gtest.h>

#include <cstring>

#include "support.h"

using namespace dulvan;

namespace fs = std::filesystem;

namespace {

class PathsTest : public TempDirTest {};

TEST_F(PathsTest, SystemPathJoinsWithABackslash) {
    // The backslash is added whatever the folder ends with, so "C:\BBS\" gets two of them. An
    // unset variable is not refused: it goes into the path as the text "(null)".
    struct Case {
        const char* proboard;
        const char* expected;
    } cases[] = {
        {"C:\\BBS", "C:\\BBS\\CONFIG.PRO"},
        {"C:\\BBS\\", "C:\\BBS\\\\CONFIG.PRO"},
        {"/srv/bbs", "/srv/bbs\\CONFIG.PRO"},
#ifndef _WIN32 // an empty variable is an unset one there
        {"", "\\CONFIG.PRO"},
#endif
        {nullptr, "(null)\\CONFIG.PRO"},
    };
    for (const Case& c : cases) {
        set_env("PROBOARD", c.proboard);
        const char* path = system_path("CONFIG.PRO");
        ASSERT_NE(path, nullptr) << (c.proboard ? c.proboard : "unset");
        EXPECT_STREQ(path, c.expected);
    }
}

TEST_F(PathsTest, PathsThatWouldNotFitGiveNull) {
    // 68 letters, a backslash and the 10 of CONFIG.PRO make 79 characters, the longest that fits;
    // CONFIG.PRO1 makes it 80 and gives null.
    std::string directory(68, 'D');
    set_env("PROBOARD", directory.c_str());
    ASSERT_NE(system_path("CONFIG.PRO"), nullptr);
    EXPECT_EQ(std::strlen(system_path("CONFIG.PRO")), 79u);
    EXPECT_EQ(system_path("CONFIG.PRO1"), nullptr);
    EXPECT_FALSE(open_system_file("CONFIG.PRO1", "rb"));
}

TEST_F(PathsTest, ConfigPathReadsTheDataDirectory) {
    set_env("PROBOARD", dir);
    const std::string in_bbs = dir.string() + "\\";
    struct Case {
        Bytes config;
        std::string expected; // empty: no path
    } cases[] = {
        {config_block("C:\\BBS\\USERS"), "C:\\BBS\\USERS\\USERSIDX.BBS"},
        {config_block("C:\\BBS\\USERS\\"), "C:\\BBS\\USERS\\\\USERSIDX.BBS"},
        {concat({config_block("C:\\BBS\\USERS"), Bytes(500, 'x')}), "C:\\BBS\\USERS\\USERSIDX.BBS"},
        // An empty one is the BBS directory itself, never the host's root.
        {config_block(""), in_bbs + "USERSIDX.BBS"},
        {Bytes(2000, '\0'), in_bbs + "USERSIDX.BBS"},
        {config_block("\\USERS"), "\\USERS\\USERSIDX.BBS"},
        {config_block("/srv/users"), "/srv/users\\USERSIDX.BBS"},
        {config_block("C:USERS"), "C:USERS\\USERSIDX.BBS"},
        // A relative data directory is the BBS directory's, as the BBS started there finds it.
        {config_block("USERS"), in_bbs + "USERS\\USERSIDX.BBS"},
        {config_block("..\\DATA\\"), in_bbs + "..\\DATA\\\\USERSIDX.BBS"},
        {config_block("C:\\BBS\\USERS", 1999), ""},
        {Bytes(), ""},
        {config_block(std::string(67, 'U')), ""},
        {config_block("C:\\" + std::string(64, 'U')), ""}, // 80 characters
    };
    for (const Case& c : cases) {
        write_file(dir / "CONFIG.PRO", c.config);
        const char* path = config_path("USERSIDX.BBS");
        EXPECT_EQ(path != nullptr ? std::string(path) : std::string(), c.expected)
            << c.config.size();
    }
    fs::remove(dir / "CONFIG.PRO");
    EXPECT_EQ(config_path("USERSIDX.BBS"), nullptr);
}

TEST_F(PathsTest, DataDirectoryEndsAtTheBlock) {
    // 1761 bytes and no NUL: the text stops at the block's end, never beyond.
    ConfigBlock block;
    std::memset(block.bytes, 'A', sizeof block.bytes);
    // The directory's text starts at byte 239 of the 2000, which leaves 1761 for it.
    EXPECT_EQ(data_directory(block), std::string(2000 - 239, 'A'));
    // A NUL at byte 250 ends the text after 250 - 239 = 11 characters.
    block.bytes[250] = 0;
    EXPECT_EQ(data_directory(block), std::string(11, 'A'));
}

TEST_F(PathsTest, ConfigPathOverwritesTheSystemBuffer) {
    set_env("PROBOARD", dir);
    write_file(dir / "CONFIG.PRO", config_block("C:\\BBS\\USERS"));
    const char* system = system_path("BINLOG.PB");
    // Copied at once, because system points into a buffer that config_path fills again on its way
    // to CONFIG.PRO. A caller that needs both paths must do the same.
    std::string before = system;
    ASSERT_NE(config_path("USERSIDX.BBS"), nullptr);
    EXPECT_EQ(std::string(system), dir.string() + "\\CONFIG.PRO");
    EXPECT_NE(std::string(system), before);
}

TEST_F(PathsTest, OpenConfigFileFindsTheIndex) {
    fs::create_directories(dir / "c" / "bbs" / "users");
    write_file(dir / "c" / "bbs" / "config.pro", config_block("C:\\BBS\\USERS\\"));
    write_file(dir / "c" / "bbs" / "users" / "usersidx.bbs", std::string("idx"));
    set_env("PROBOARD", "C:\\BBS");
    // Makes drive C: stand for this folder. The names on disk are lower case and the ones asked
    // for upper case, so opening has to match them regardless of case, and accept the doubled
    // backslash after USERS.
    set_env("DOS_DRIVE_C", (dir / "c"));
    File index = open_config_file("USERSIDX.BBS", "rb");
    ASSERT_TRUE(index);
    EXPECT_EQ(read_rest(index.get()), "idx");
    EXPECT_FALSE(open_config_file("MISSING.BBS", "rb"));
}

TEST_F(PathsTest, ShortConfigOpensNothing) {
    set_env("PROBOARD", dir);
    write_file(dir / "CONFIG.PRO", config_block(dir.string(), 1999));
    // Mode "wb" would create the file if any path were tried, so its absence afterwards shows that
    // the short block stopped the call before opening.
    EXPECT_FALSE(open_config_file("NEW.BBS", "wb"));
    EXPECT_FALSE(fs::exists(dir / "NEW.BBS"));
}

TEST_F(PathsTest, ChangeExtensionTable) {
    // The last dot counts if it stands in the file name, not in a folder, and has at most three
    // characters after it: ".PB" is replaced, while "NAME.TEXT" keeps its ending and gains ".BAK".
    // A null ext just strips.
    struct Case {
        const char* source;
        const char* ext;
        const char* expected;
    } cases[] = {
        {"C:\\BBS\\BINLOG.PB", ".BAK", "C:\\BBS\\BINLOG.BAK"},
        {"C:\\BBS\\BINLOG", ".BAK", "C:\\BBS\\BINLOG.BAK"},
        {"C:\\A.B\\C", ".BAK", "C:\\A.B\\C.BAK"},
        {"C:/A.B/C", ".BAK", "C:/A.B/C.BAK"},
        {"NAME.TEXT", ".BAK", "NAME.TEXT.BAK"},
        {"NAME.DAT", nullptr, "NAME"},
        {"NAME", nullptr, "NAME"},
        {"NAME.", ".BAK", "NAME.BAK"},
        {"A.B.C", ".D", "A.B.D"},
    };
    for (const Case& c : cases) {
        char dest[path_size];
        EXPECT_EQ(change_extension(dest, sizeof dest, c.source, c.ext), dest) << c.source;
        EXPECT_STREQ(dest, c.expected) << c.source;
    }
}

TEST_F(PathsTest, ChangeExtensionNeverWritesPastItsDestination) {
    char dest[12];
    std::memset(dest, '#', sizeof dest);
    EXPECT_EQ(change_extension(dest, 11, "BINLOG.PB", ".BAK"), dest);
    EXPECT_STREQ(dest, "BINLOG.BAK");
    std::memset(dest, '#', sizeof dest);
    EXPECT_EQ(change_extension(dest, 10, "BINLOG.PB", ".BAK"), nullptr);
    EXPECT_EQ(dest[0], '\0');
    EXPECT_EQ(dest[10], '#');
    EXPECT_EQ(dest[11], '#');
    EXPECT_EQ(change_extension(dest, 7, "BINLOG.PB", nullptr), dest);
    EXPECT_STREQ(dest, "BINLOG");
    EXPECT_EQ(change_extension(dest, 6, "BINLOG.PB", nullptr), nullptr);
}

TEST_F(PathsTest, ChangeExtensionTakesAResultThatFitsFromALongerSource) {
    struct Case {
        std::size_t size;
        const char* source;
        const char* ext;
        const char* expected; // null: does not fit
    } cases[] = {
        {3, ".BAK", "K", "K"},
        {2, ".BAK", "K", "K"},
        {1, ".BAK", "K", nullptr},
        {7, "BINLOG.PB", nullptr, "BINLOG"},
        {6, "BINLOG.PB", nullptr, nullptr},
        {7, "BINLOG.PB", "", "BINLOG"},
    };
    for (const Case& c : cases) {
        char dest[16];
        std::memset(dest, '#', sizeof dest);
        char* result = change_extension(dest, c.size, c.source, c.ext);
        if (c.expected == nullptr) {
            EXPECT_EQ(result, nullptr) << c.source << " in " << c.size;
            EXPECT_EQ(dest[0], '\0') << c.source;
        } else {
            EXPECT_EQ(result, dest) << c.source << " in " << c.size;
            EXPECT_STREQ(dest, c.expected) << c.source;
        }
        EXPECT_EQ(dest[c.size], '#') << c.source << ": written past its room";
    }
    // In place, as a caller may turn its own buffer's name into the backup's.
    char path[path_size] = "C:\\BBS\\BINLOG.PB";
    EXPECT_EQ(change_extension(path, sizeof path, path, ".BAK"), path);
    EXPECT_STREQ(path, "C:\\BBS\\BINLOG.BAK");
}

} // namespace
