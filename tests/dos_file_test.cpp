// The public DOS file layer: what a path is, opening by it, and the rename that never replaces.
#include <dulvan/dos_file.h>
#include <dulvan/file.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support.h"

using namespace dulvan;
namespace fs = std::filesystem;

namespace {

// The log is stored in lower case as binlog.pb while the tests ask for BINLOG.PB, so even the
// plain lookups here depend on names being matched in any case. Drive C is mapped to dir/c, and Q
// is left unmapped for the failing paths.
class DosFileTest : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        fs::create_directories(dir / "c" / "BBS" / "USERS");
        set_env("DOS_DRIVE_C", dir / "c");
        write_file(dir / "c" / "BBS" / "binlog.pb", std::string("log"));
    }
};

TEST_F(DosFileTest, EntryKinds) {
    struct Case {
        const char* path;
        DosEntry kind;
    } cases[] = {
        {"C:\\BBS\\BINLOG.PB", DosEntry::regular}, {"c:/bbs/binlog.pb", DosEntry::regular},
        {"C:\\BBS\\USERS", DosEntry::other},       {"C:\\BBS\\NONE.DAT", DosEntry::missing},
        {"C:\\BBS\\LINK.PB", DosEntry::link},      {"C:\\BBS\\DANGLING", DosEntry::missing},
        {"Q:\\BBS\\BINLOG.PB", DosEntry::missing},
    };
#ifdef _WIN32
    // Symbolic links need a privilege there; the two link cases are left out.
    const bool links = false;
#else
    // A relative link target is resolved from the link's own folder, so LINK.PB leads to the real
    // log beside it. DANGLING leads nowhere and is expected as missing, not as a link.
    fs::create_symlink("binlog.pb", dir / "c" / "BBS" / "LINK.PB");
    fs::create_symlink("nothing", dir / "c" / "BBS" / "DANGLING");
    const bool links = true;
#endif
    for (const Case& c : cases) {
        // Only the path containing LINK is skipped. C:\BBS\DANGLING still runs without links,
        // because a name that was not created is missing as well.
        if (!links && (std::string(c.path).find("LINK") != std::string::npos)) continue;
        EXPECT_EQ(dos_entry_kind(c.path), c.kind) << c.path;
    }
}

TEST_F(DosFileTest, OpenFindsNamesInAnyCaseAndOnlyRegularFiles) {
    File log = dos_open("C:\\BBS\\BINLOG.PB", "rb");
    ASSERT_TRUE(log);
    EXPECT_EQ(read_rest(log.get()), "log");
    EXPECT_FALSE(dos_open("C:\\BBS\\USERS", "rb"));
    // Append mode gives no File although the log exists and opens for reading.
    EXPECT_FALSE(dos_open("C:\\BBS\\BINLOG.PB", "a"));
    EXPECT_FALSE(dos_open("Q:\\BBS\\BINLOG.PB", "rb"));
#ifndef _WIN32
    EXPECT_EQ(dos_unmapped_drive("Q:\\BBS\\BINLOG.PB"), 'Q');
#endif
    EXPECT_EQ(dos_unmapped_drive("C:\\BBS\\BINLOG.PB"), 0);
}

TEST_F(DosFileTest, RenameNeverReplaces) {
    write_file(dir / "c" / "BBS" / "BINLOG.BAK", std::string("older"));
    // The two spellings differ only in case, yet the target counts as taken. The refusal must
    // leave both files as they were, since the next rename still needs BINLOG.PB as its source.
    EXPECT_EQ(dos_rename("C:\\BBS\\BINLOG.PB", "C:\\BBS\\binlog.bak"), -1);
    EXPECT_EQ(read_file(dir / "c" / "BBS" / "BINLOG.BAK"), Bytes({'o', 'l', 'd', 'e', 'r'}));
    EXPECT_EQ(dos_rename("C:\\BBS\\BINLOG.PB", "C:\\BBS\\BINLOG.OLD"), 0);
    EXPECT_EQ(dos_entry_kind("C:\\BBS\\BINLOG.OLD"), DosEntry::regular);
    EXPECT_EQ(dos_entry_kind("C:\\BBS\\BINLOG.PB"), DosEntry::missing);
}

TEST_F(DosFileTest, FoldersAreMadeAndListedAndFilesRemoved) {
    EXPECT_EQ(dos_make_folder("C:\\BBS\\Backups"), 0);
    EXPECT_EQ(dos_make_folder("C:\\BBS\\BACKUPS"), 0);    // there already, in another case
    EXPECT_EQ(dos_make_folder("C:\\BBS\\BINLOG.PB"), -1); // a file is no folder
    EXPECT_EQ(dos_make_folder("C:\\NO\\SUCH"), -1);
    EXPECT_TRUE(fs::is_directory(dir / "c" / "BBS" / "Backups"));

    std::vector<std::string> names;
    // The callback captures nothing, so the vector travels through the context pointer and is cast
    // back here.
    auto note = [](const char* name, void* context) {
        static_cast<std::vector<std::string>*>(context)->push_back(name);
    };
    ASSERT_EQ(dos_folder_names("c:\\bbs", note, &names), 0);
    // Sorting makes the check independent of the order in which the folder is listed. Byte order
    // puts capitals first, hence "USERS" before "binlog.pb".
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Backups", "USERS", "binlog.pb"}));
    EXPECT_EQ(dos_folder_names("C:\\BBS\\NONE", note, &names), -1);

    EXPECT_EQ(dos_remove("C:\\BBS\\BINLOG.PB"), 0);
    EXPECT_FALSE(fs::exists(dir / "c" / "BBS" / "binlog.pb"));
    EXPECT_EQ(dos_remove("C:\\BBS\\BINLOG.PB"), -1);
}

TEST(DosPathTest, FolderOfAPathKeepsTheRootsSeparatorOnly) {
    struct Case {
        const char* path;
        const char* folder;
        std::size_t name_start;
    } cases[] = {
        {"C:\\BBS\\BINLOG.PB", "C:\\BBS", 7},
        {"C:\\BINLOG.PB", "C:\\", 3},
        {"C:BINLOG.PB", "C:", 2},
        {"C:/BBS/USERS/USERSIDX.BBS", "C:/BBS/USERS", 13},
        {"C:\\BBS\\\\BINLOG.PB", "C:\\BBS\\", 8},
        {"\\BINLOG.PB", "\\", 1},
        {"BINLOG.PB", "", 0},
        {"USERS\\USERSIDX.BBS", "USERS", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char folder[80];
        ASSERT_EQ(dos_folder_of(c.path, folder, sizeof folder), 0);
        EXPECT_STREQ(folder, c.folder);
        EXPECT_EQ(dos_name_start(c.path), c.name_start);
    }
    // The "x" put in beforehand shows that a refused call empties the buffer instead of leaving
    // old text or half a path in it.
    char small[6] = "x"; // the folder and its NUL take 7
    EXPECT_EQ(dos_folder_of("C:\\BBS\\BINLOG.PB", small, sizeof small), -1);
    EXPECT_STREQ(small, "");
}

} // namespace
