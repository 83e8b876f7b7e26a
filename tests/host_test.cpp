/*
 * Checks host file access through DOS paths against real files in a temporary folder. Typically a
 * test puts entries there under one spelling, reaches them through a DOS path in another, and then
 * looks at the folder directly to see what really happened. Relative paths work only because the
 * fixture's folder is the current one, while drive letters go through DOS_DRIVE_ variables set in
 * the test. The later tests turn from paths to open files and folders: writing in pieces,
 * reserving room, and working by name inside a folder that has since been moved.
 */
#include "host/dos_file.h"
#include "host/folder.h"
#include "host/lease.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include <dulvan/dos_file.h>
#include <dulvan/file.h>

#include "support.h"

using namespace dulvan;

namespace fs = std::filesystem;

namespace {

class HostTest : public TempDirTest {};

// The "<missing>" text keeps a file that cannot be opened apart from an empty one, which reads as
// "".
std::string read_stream(const char* dos_path) {
    File file = dos_open(dos_path, "rb");
    return file ? read_rest(file.get()) : "<missing>";
}

TEST_F(HostTest, NamesAreFoundIgnoringCase) {
    fs::create_directories(dir / "bbs" / "Users");
    write_file(dir / "bbs" / "Users" / "usersidx.bbs", std::string("index"));
    set_env("DOS_DRIVE_C", dir);
    // The spellings mix both separators, double them, and include "c:bbs" with no separator after
    // the drive, which here leads to the same place as "C:\BBS".
    const char* paths[] = {
        "BBS\\USERS\\USERSIDX.BBS",     "bbs/users/usersidx.bbs",     "BBS\\\\Users//UsersIdx.Bbs",
        "C:\\BBS\\USERS\\USERSIDX.BBS", "c:bbs\\users\\usersidx.bbs", "C:/BBS//USERS\\USERSIDX.BBS",
    };
    for (const char* path : paths)
        EXPECT_EQ(read_stream(path), "index") << path;
    set_env("DOS_DRIVE_C", nullptr); // a host path may itself start with a drive
    std::string absolute = dir.string() + "\\BBS\\USERS\\USERSIDX.BBS";
    EXPECT_EQ(read_stream(absolute.c_str()), "index");
    EXPECT_EQ(read_stream("BBS\\USERS\\USERSIDX.BAK"), "<missing>");
}

#ifdef _WIN32
// Must stand before the first write in a test: where case is ignored, name.txt and NAME.TXT would
// be one file and each write would replace the last. GTEST_SKIP returns from the test at once.
#define SKIP_ON_CASE_BLIND_FILESYSTEM()                                                            \
    GTEST_SKIP() << "the filesystem itself ignores case here, so names cannot differ by case"
#else
#define SKIP_ON_CASE_BLIND_FILESYSTEM()
#endif

TEST_F(HostTest, ExactSpellingWinsElseFirstInByteOrder) {
    SKIP_ON_CASE_BLIND_FILESYSTEM();
    write_file(dir / "name.txt", std::string("lower"));
    write_file(dir / "Name.TXT", std::string("mixed"));
    write_file(dir / "NAME.TXT", std::string("upper"));
    EXPECT_EQ(read_stream("name.txt"), "lower");
    EXPECT_EQ(read_stream("Name.TXT"), "mixed");
    // No entry is spelled this way, so byte order decides. Capitals sort before small letters,
    // which gives NAME.TXT, Name.TXT, name.txt.
    EXPECT_EQ(read_stream("nAME.txt"), "upper"); // "NAME.TXT" sorts first
}

TEST_F(HostTest, CaseIsFoldedForAsciiLettersOnly) {
    SKIP_ON_CASE_BLIND_FILESYSTEM();
    // The bytes C3 A9 are a small e with an acute accent in UTF-8, and C3 89 is its capital.
    // Folding only A to Z finds the name when those bytes are equal, and misses it when they
    // differ.
    write_file(dir / "caf\xC3\xA9.txt", std::string("x"));
    EXPECT_EQ(read_stream("CAF\xC3\xA9.TXT"), "x");
    EXPECT_EQ(read_stream("CAF\xC3\x89.TXT"), "<missing>");
}

TEST_F(HostTest, DriveLetters) {
    fs::create_directories(dir / "BBS");
    write_file(dir / "BBS" / "CONFIG.PRO", std::string("x"));
#ifdef _WIN32
    EXPECT_EQ(dos_unmapped_drive("Q:\\BBS\\CONFIG.PRO"), 0); // the system's own drives
#else
    EXPECT_FALSE(dos_open("D:\\BBS\\CONFIG.PRO", "rb"));
    // Creating a file on an unmapped drive must fail too, instead of making one with an odd name
    // in the current folder.
    EXPECT_FALSE(dos_open("D:\\NEW.TXT", "wb"));
    EXPECT_FALSE(host_exists("d:\\BBS"));
    EXPECT_EQ(dos_unmapped_drive("d:\\BBS\\CONFIG.PRO"), 'D');
#endif
    set_env("DOS_DRIVE_D", dir);
    EXPECT_EQ(read_stream("d:\\BBS\\CONFIG.PRO"), "x");
    // Once the variable is set the same path reports 0, as do paths that have no drive at all.
    EXPECT_EQ(dos_unmapped_drive("d:\\BBS\\CONFIG.PRO"), 0);
    EXPECT_EQ(dos_unmapped_drive("/srv/bbs"), 0);
    EXPECT_EQ(dos_unmapped_drive("BBS\\CONFIG.PRO"), 0);
    EXPECT_EQ(dos_unmapped_drive(""), 0);
}

TEST_F(HostTest, CreatedFilesKeepTheSpelledNameOrTheMatchingEntry) {
    fs::create_directories(dir / "bbs");
    write_file(dir / "bbs" / "old.log", std::string("old contents"));
    {
        // The inner block closes both files before the folder is inspected. With no match, "wb"
        // creates NEW.LOG as spelled. With old.log there, it empties that file and adds no second
        // entry.
        File created = dos_open("BBS\\NEW.LOG", "wb");
        ASSERT_TRUE(created);
        File truncated = dos_open("BBS\\OLD.LOG", "wb");
        ASSERT_TRUE(truncated);
    }
    EXPECT_TRUE(has_entry(dir / "bbs", "NEW.LOG"));
    EXPECT_FALSE(has_entry(dir / "bbs", "OLD.LOG"));
    EXPECT_EQ(fs::file_size(dir / "bbs" / "old.log"), 0u);
}

TEST_F(HostTest, CloseReportsALostWrite) {
    SKIP_WITHOUT_FILE_SIZE_LIMIT();
    // The limit is 2 bytes and the write is 4. fwrite still reports 4 because the data only
    // reaches the buffer, so the failure first shows when closing flushes it. file_close() must
    // then return -1 and still leave the File empty.
    int result = run_with_file_size_limit(2, [] {
        File file = dos_open("LIMITED.TXT", "wb");
        if (!file || std::fwrite("data", 1, 4, file.get()) != 4) // still in the stream's buffer
            return 1;
        return file_close(file) == -1 && !file ? 0 : 1;
    });
    EXPECT_EQ(result, 0) << "the lost write went unreported";

    File good = dos_open("FILE.TXT", "wb");
    ASSERT_TRUE(good);
    std::fwrite("data", 1, 4, good.get());
    EXPECT_EQ(file_close(good), 0);
    EXPECT_EQ(read_stream("file.txt"), "data");
}

TEST_F(HostTest, ExistsAndRemoveIgnoreCase) {
    write_file(dir / "binlog.pb", std::string("log"));
    EXPECT_TRUE(host_exists("BINLOG.PB"));
    EXPECT_FALSE(host_exists("BINLOG.BAK"));
    EXPECT_EQ(dos_remove("BINLOG.BAK"), -1);
    EXPECT_EQ(dos_remove("BINLOG.PB"), 0);
    EXPECT_FALSE(fs::exists(dir / "binlog.pb"));
}

using RenameFunction = int (*)(const char*, const char*);

struct RenameMethod {
    const char* name;
    RenameFunction rename;
};

// All the methods must keep the same promises, so each rename test runs through the whole table.
// The name serves as a label in failures and, in two of the tests, as a folder.
const RenameMethod rename_methods[] = {
    {"best", dos_rename},
    {"link", host_rename_by_link},
    {"placeholder", host_rename_by_placeholder},
};

TEST_F(HostTest, RenameMovesTheFile) {
    for (const RenameMethod& method : rename_methods) {
        // A folder for each method keeps the files of one from deciding the outcome of the next.
        fs::path folder = dir / method.name;
        fs::create_directories(folder / "bbs");
        write_file(folder / "bbs" / "binlog.pb", std::string("the log"));
        std::string from = std::string(method.name) + "\\BBS\\BINLOG.PB";
        std::string to = std::string(method.name) + "\\BBS\\BINLOG.BAK";
        EXPECT_EQ(method.rename(from.c_str(), to.c_str()), 0) << method.name;
        EXPECT_FALSE(fs::exists(folder / "bbs" / "binlog.pb")) << method.name;
        // The new entry takes the spelling asked for, not the lower case of the source.
        EXPECT_TRUE(has_entry(folder / "bbs", "BINLOG.BAK")) << method.name;
        EXPECT_EQ(read_stream(to.c_str()), "the log") << method.name;
    }
}

TEST_F(HostTest, RenameNeverReplacesATargetOfAnyCase) {
    for (const RenameMethod& method : rename_methods) {
        fs::path folder = dir / method.name;
        fs::create_directories(folder);
        write_file(folder / "LOG.PB", std::string("new log"));
        write_file(folder / "log.bak", std::string("earlier backup"));
        std::string from = std::string(method.name) + "/LOG.PB";
        const char* targets[] = {"/LOG.BAK", "/log.bak", "/Log.Bak"};
        for (const char* target : targets) {
            std::string to = method.name + std::string(target);
            // The existing entry is log.bak, so the targets cover its exact spelling and two that
            // differ only in case.
            EXPECT_EQ(method.rename(from.c_str(), to.c_str()), -1) << method.name << target;
        }
        EXPECT_EQ(read_stream(from.c_str()), "new log") << method.name;
        EXPECT_EQ(read_stream((method.name + std::string("/log.bak")).c_str()), "earlier backup");
        // On a filesystem that tells case apart, a careless rename could succeed by adding LOG.BAK
        // beside log.bak.
        EXPECT_FALSE(has_entry(folder, "LOG.BAK")) << method.name;
    }
}

TEST_F(HostTest, RenameOfAMissingFileCreatesNothing) {
    for (const RenameMethod& method : rename_methods) {
        EXPECT_EQ(method.rename("MISSING.PB", "MISSING.BAK"), -1) << method.name;
        // A method that creates the target name before it touches the source has to take it away
        // again on failure.
        EXPECT_FALSE(fs::exists(dir / "MISSING.BAK")) << method.name;
    }
}

TEST_F(HostTest, FullDiskIsReported) {
    fs::path full = full_folder();
    if (full.empty()) GTEST_SKIP() << "DULVAN_TEST_FULL_FOLDER names no small filesystem to fill";
    std::string path = (full / "FILLER.BIN").string();
    File file = dos_open(path.c_str(), "wb");
    ASSERT_TRUE(file);
    Bytes chunk(64 * 1024, 'f');
    bool reported = false;
    std::uintmax_t room = room_in(full);
    ASSERT_GT(room, 0u) << "not a small filesystem";
    // The loop ends at the first short write, or once more has been written than there was room
    // for. With room for 100000 bytes it makes two writes of 65536, together 131072, so the disk
    // must overflow.
    for (std::uintmax_t written = 0; !reported && written <= room; written += chunk.size())
        reported = std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size();
    // The last bytes may still be in the stream's buffer, so the error can come as late as the
    // close.
    if (file_close(file) != 0) reported = true;
    EXPECT_TRUE(reported);
    // Gives the space back, as this folder lies outside the temporary one.
    fs::remove(full / "FILLER.BIN");
}

TEST_F(HostTest, PiecesAreWrittenInOrderWhole) {
    // More pieces than one call takes, empty ones among them, and large ones.
    Bytes data(300000);
    // Multiplying by 7 alone would repeat every 256 bytes. The slow i / 251 term shifts the
    // pattern, so byte 0 is 0 but byte 256 is 1, and a piece written in the wrong place shows up.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7 + i / 251);
    std::vector<FilePiece> pieces;
    Bytes expected;
    std::size_t at = 0;
    for (int i = 0; at < data.size(); ++i) {
        // Multiples of 5 give empty pieces, other multiples of 97 give 20000 bytes, and the rest
        // give i % 300. So i = 7 gives 7, i = 97 gives 20000 and i = 485 gives 0. The min below
        // trims the last piece to the data left.
        std::size_t size = i % 5 == 0 ? 0 : i % 97 == 0 ? 20000 : static_cast<std::size_t>(i % 300);
        size = std::min(size, data.size() - at);
        pieces.push_back(FilePiece{data.data() + at, size});
        expected.insert(expected.end(), data.begin() + at, data.begin() + at + size);
        // Skipping a byte after every third piece means the pieces do not simply follow each other
        // in memory. The expected data leaves those bytes out as well.
        at += size + (i % 3 == 0 ? 1 : 0); // gaps between some pieces
        at = std::min(at, data.size());
    }
    ASSERT_GT(pieces.size(), 200u);
    File file = dos_open("PIECES.BIN", "wb");
    ASSERT_TRUE(file);
    // setvbuf is allowed only before any other operation on the stream, so it comes straight after
    // opening.
    ASSERT_EQ(std::setvbuf(file.get(), nullptr, _IONBF, 0), 0);
    EXPECT_EQ(file_write_pieces(file, pieces.data(), pieces.size()), 0);
    // A count of 0 succeeds and adds nothing to the file.
    EXPECT_EQ(file_write_pieces(file, pieces.data(), 0), 0);
    EXPECT_EQ(file_close(file), 0);
    EXPECT_EQ(read_file(dir / "PIECES.BIN"), expected);
}

TEST_F(HostTest, ReservedRoomIsCutToTheWrittenSize) {
    File file = dos_open("RESERVED.BIN", "wb");
    ASSERT_TRUE(file);
    ASSERT_EQ(std::setvbuf(file.get(), nullptr, _IONBF, 0), 0);
    // Reserving may fail on some filesystems, and the test accepts that. The size must then be 0,
    // and otherwise the full 1048576.
    bool reserved = file_reserve(file, 1 << 20) == 0;
    std::uint64_t size = 0;
    ASSERT_EQ(file_size(file, &size), 0);
    EXPECT_EQ(size, reserved ? 1u << 20 : 0u); // a reservation sets the size, else nothing
    const char text[] = "written";
    // The length of 7 leaves out the NUL that ends the array.
    FilePiece piece{text, 7};
    ASSERT_EQ(file_write_pieces(file, &piece, 1), 0);
    // Where the reservation worked, the file is still 1048576 bytes long after the write, and this
    // cuts off all but the first 7.
    ASSERT_EQ(file_set_size(file, 7), 0);
    ASSERT_EQ(file_close(file), 0);
    EXPECT_EQ(read_file(dir / "RESERVED.BIN"), Bytes(text, text + 7));
}

TEST_F(HostTest, ReadsSeeWhatWasAppendedAfterTheEnd) {
    write_file(dir / "GROWING.BIN", std::string("abcd"));
    File file = dos_open("GROWING.BIN", "rb");
    ASSERT_TRUE(file);
    ASSERT_EQ(std::setvbuf(file.get(), nullptr, _IONBF, 0), 0);
    char buffer[16];
    EXPECT_EQ(file_read(file, buffer, sizeof buffer), 4);
    // This read meets the end of the file, and a stream may remember that. The read after the
    // append must still return the 3 new bytes.
    EXPECT_EQ(file_read(file, buffer, sizeof buffer), 0);
    {
        std::ofstream more(dir / "GROWING.BIN", std::ios::binary | std::ios::app);
        more << "efg";
    }
    EXPECT_EQ(file_read(file, buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer, 3), "efg");
}

TEST_F(HostTest, PageBuffersAreAligned) {
    PageBuffer buffer = page_buffer(100000);
    ASSERT_TRUE(buffer);
    // The alignment is checked against 4096, although the size asked for is no multiple of it.
    // Filling the buffer then touches each byte requested.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.get()) % 4096, 0u);
    std::memset(buffer.get(), 0xAB, 100000);
}

// The walk to a folder reads every link itself: it ends where the system's own resolution
// would, names matched ignoring case, and refuses what is no folder or leads round in a loop.
TEST_F(HostTest, FolderIsWalkedToWhereItsPathLeads) {
    fs::create_directories(dir / "drive" / "BBS" / "Users");
    write_file(dir / "drive" / "BBS" / "Users" / "HERE", std::string("users"));
    write_file(dir / "drive" / "BBS" / "A.FILE", std::string("file"));
    set_env("DOS_DRIVE_C", dir / "drive");
#ifndef _WIN32
    // The relative target is resolved from the link's own folder, and the absolute one starts
    // again at the host's root. "up" climbs out of BBS and comes back in, and the two loop links
    // point at each other without end.
    fs::create_directory_symlink("BBS/Users", dir / "drive" / "relative");
    fs::create_directory_symlink(dir / "drive" / "BBS", dir / "drive" / "absolute");
    fs::create_directory_symlink("../BBS/./Users", dir / "drive" / "BBS" / "up");
    fs::create_directory_symlink("loop2", dir / "drive" / "loop1");
    fs::create_directory_symlink("loop1", dir / "drive" / "loop2");
#endif
    struct Case {
        const char* dos_folder;
        FolderOpen way;
    };
    const Case cases[] = {
        {"C:\\BBS\\USERS", FolderOpen::opened},
        {"c:/bbs/users/", FolderOpen::opened},
        {"C:\\BBS\\..\\BBS\\Users", FolderOpen::opened},
        {"C:\\BBS\\NOWHERE", FolderOpen::missing},
        {"C:\\BBS\\A.FILE", FolderOpen::not_folder},
        {"D:\\BBS", FolderOpen::missing},
#ifndef _WIN32
        {"C:\\RELATIVE", FolderOpen::opened},
        {"C:\\ABSOLUTE\\USERS", FolderOpen::opened},
        {"C:\\BBS\\UP", FolderOpen::opened},
        {"C:\\LOOP1", FolderOpen::failed},
#endif
    };
    for (const Case& c : cases) {
        Folder folder;
        WayOwners owners;
        EXPECT_EQ(host_open_folder(c.dos_folder, &folder, &owners), c.way) << c.dos_folder;
        if (c.way != FolderOpen::opened) continue;
        ASSERT_TRUE(folder) << c.dos_folder;
        // The folder remembers the path as the caller spelled it, links and ".." included, not the
        // place it led to.
        EXPECT_STREQ(folder_dos_path(folder), c.dos_folder);
        // HERE exists only in Users, so finding it proves that each way ended in that folder.
        EXPECT_EQ(host_entry_in(folder, "here"), HostEntry::regular) << c.dos_folder;
        // Starts as a failure value, so "opened" below can only have been set by the call.
        HostOpen why = HostOpen::denied;
        File here = host_open_in(folder, "Here", &why);
        EXPECT_EQ(why, HostOpen::opened) << c.dos_folder;
        EXPECT_EQ(here ? read_rest(here.get()) : "", "users") << c.dos_folder;
    }
}

// What is done by name in a folder held open stays in it when the folder is renamed away and
// another put in its place.
TEST_F(HostTest, StepsInAFolderHeldOpenStayInIt) {
    fs::create_directories(dir / "drive" / "BBS");
    write_file(dir / "drive" / "BBS" / "LOG.DAT", std::string("log"));
    set_env("DOS_DRIVE_C", dir / "drive");
    Folder folder;
    WayOwners owners;
    // The folder must be opened before the rename below, for the handle is what ties the later
    // steps to it.
    ASSERT_EQ(host_open_folder("C:\\BBS", &folder, &owners), FolderOpen::opened);
#ifdef _WIN32
    // Windows keeps a folder held open from being renamed at all.
    std::error_code refused;
    fs::rename(dir / "drive" / "BBS", dir / "drive" / "MOVED", refused);
    EXPECT_TRUE(refused);
    EXPECT_EQ(host_link(folder, "log.dat", "LOG.BAK"), HostLink::made);
    EXPECT_TRUE(fs::exists(dir / "drive" / "BBS" / "LOG.BAK"));
#else
    // The held folder becomes MOVED, and a decoy with its own LOG.DAT takes over the path C:\BBS.
    // A step that looked the path up again would act on the decoy.
    fs::rename(dir / "drive" / "BBS", dir / "drive" / "MOVED");
    fs::create_directories(dir / "drive" / "BBS");
    write_file(dir / "drive" / "BBS" / "LOG.DAT", std::string("other"));
    // Link, claim, replace and remove run in this order because each uses names left by the one
    // before: the link makes LOG.BAK, the claim makes LOG.$$$, the replacement moves that onto
    // LOG.DAT, and the last step removes LOG.BAK.
    EXPECT_EQ(host_link(folder, "log.dat", "LOG.BAK"), HostLink::made);
    File work;
    EXPECT_EQ(host_claim_work_file(folder, "LOG.$$$", &work), WorkClaim::claimed);
    EXPECT_EQ(host_replace(folder, "LOG.$$$", "LOG.DAT", nullptr, "LOG.BAK"), HostReplace::done);
    EXPECT_EQ(folder_remove(folder, "LOG.BAK"), 0);
    // The decoy must still read "other" with no backup beside it, while MOVED keeps LOG.DAT and
    // neither of the two helper names.
    EXPECT_EQ(read_file(dir / "drive" / "BBS" / "LOG.DAT"), Bytes({'o', 't', 'h', 'e', 'r'}));
    EXPECT_FALSE(fs::exists(dir / "drive" / "BBS" / "LOG.BAK"));
    EXPECT_TRUE(fs::exists(dir / "drive" / "MOVED" / "LOG.DAT"));
    EXPECT_FALSE(fs::exists(dir / "drive" / "MOVED" / "LOG.BAK"));
    EXPECT_FALSE(fs::exists(dir / "drive" / "MOVED" / "LOG.$$$"));
#endif
}

} // namespace
