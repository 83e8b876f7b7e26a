/*
 * Exercises counting, reading and writing fixed-size records by number, and copying and backing up
 * whole files, on real files in a temporary directory. Names are DOS names found in any case,
 * records are numbered from 1, and failure is reported as -1. The files are filled from a byte
 * pattern that depends on position, so data read or written at a wrong offset shows up. Write
 * failures are brought about by a file size limit or by a small filesystem filled to the end.
 */
#include <dulvan/records.h>

#include <gtest/gtest.h>

#include "support.h"

using namespace dulvan;

namespace fs = std::filesystem;

namespace {

class RecordsTest : public TempDirTest {};

// Byte i is i * 251 + seed modulo 256. The pattern repeats after 256 bytes, not 200, so
// neighbouring records differ: with seed 3 the first record starts with 3 and the second with 27.
// Two different seeds below 256 differ at every position.
Bytes pattern(std::size_t size, unsigned seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(i * 251 + seed);
    return bytes;
}

// Only whole records count: 450 bytes hold two of 200, and 199 bytes hold none. An empty file
// gives 0 while a missing one gives -1, so callers can tell them apart.
TEST_F(RecordsTest, RecordCount) {
    struct Case {
        std::size_t bytes;
        std::uint16_t size;
        std::int32_t count;
    } cases[] = {{450, 200, 2}, {0, 200, 0}, {400, 200, 2}, {199, 200, 0}, {7, 1, 7}};
    for (const Case& c : cases) {
        write_file(dir / "RECORDS.DAT", Bytes(c.bytes, 'r'));
        EXPECT_EQ(record_count("records.dat", c.size), c.count) << c.bytes;
    }
    EXPECT_EQ(record_count("MISSING.DAT", 200), -1);
}

TEST_F(RecordsTest, ReadRecord) {
    Bytes file = pattern(450, 3);
    write_file(dir / "RECORDS.DAT", file);
    unsigned char buffer[200];
    ASSERT_EQ(read_record("RECORDS.DAT", 1, buffer, 200), 0);
    EXPECT_EQ(Bytes(buffer, buffer + 200), Bytes(file.begin(), file.begin() + 200));
    ASSERT_EQ(read_record("RECORDS.DAT", 2, buffer, 200), 0);
    EXPECT_EQ(Bytes(buffer, buffer + 200), Bytes(file.begin() + 200, file.begin() + 400));
    // Record 3 has only 50 of its 200 bytes and is refused like one past the end. The largest
    // number would start over 400 thousand million bytes in, far outside a 32-bit offset.
    const std::int32_t failing[] = {3, 4, 0, -1, 2147483647};
    for (std::int32_t number : failing)
        EXPECT_EQ(read_record("RECORDS.DAT", number, buffer, 200), -1) << number;
    EXPECT_EQ(read_record("MISSING.DAT", 1, buffer, 200), -1);
}

// Record 3 starts at byte 400, on top of the 50-byte tail, and brings the file to 600 bytes.
// Writing record 2 leaves that tail and the length of 450 alone.
TEST_F(RecordsTest, WriteRecord) {
    Bytes record = pattern(200, 99);
    Bytes file = pattern(450, 1);
    struct Case {
        const char* what;
        std::int32_t number;
        Bytes expected;
    } cases[] = {
        {"in place", 2,
         concat({Bytes(file.begin(), file.begin() + 200), record,
                 Bytes(file.begin() + 400, file.end())})},
        {"at count + 1", 3, concat({Bytes(file.begin(), file.begin() + 400), record})},
    };
    for (const Case& c : cases) {
        write_file(dir / "RECORDS.DAT", file);
        ASSERT_EQ(write_record("RECORDS.DAT", c.number, record.data(), 200), 0) << c.what;
        EXPECT_EQ(read_file(dir / "RECORDS.DAT"), c.expected) << c.what;
    }
}

TEST_F(RecordsTest, WriteRecordInPlaceKeepsTheLength) {
    write_file(dir / "RECORDS.DAT", pattern(600, 1));
    Bytes record = pattern(200, 7);
    ASSERT_EQ(write_record("records.dat", 2, record.data(), 200), 0);
    Bytes after = read_file(dir / "RECORDS.DAT");
    ASSERT_EQ(after.size(), 600u);
    EXPECT_EQ(Bytes(after.begin() + 200, after.begin() + 400), record);
}

// Record 5 starts at 4 * 200 = 800, so the file grows from 400 to 1000 bytes. What fills the gap
// of records 3 and 4 is not pinned down here.
TEST_F(RecordsTest, WriteRecordBeyondTheEndLengthensTheFile) {
    write_file(dir / "RECORDS.DAT", pattern(400, 1));
    Bytes record = pattern(200, 7);
    ASSERT_EQ(write_record("RECORDS.DAT", 5, record.data(), 200), 0);
    Bytes after = read_file(dir / "RECORDS.DAT");
    ASSERT_EQ(after.size(), 1000u);
    EXPECT_EQ(Bytes(after.begin() + 800, after.end()), record);
    EXPECT_EQ(Bytes(after.begin(), after.begin() + 400), pattern(400, 1));
}

TEST_F(RecordsTest, WriteRecordRefusesBadNumbersAndMissingFiles) {
    write_file(dir / "RECORDS.DAT", pattern(400, 1));
    Bytes record = pattern(200, 7);
    // The lowest 32-bit number is written as a subtraction because its digits alone do not fit an
    // int. Writing past the end is allowed in general, but the highest number is still refused.
    const std::int32_t failing[] = {0, -1, -2147483647 - 1, 2147483647};
    for (std::int32_t number : failing)
        EXPECT_EQ(write_record("RECORDS.DAT", number, record.data(), 200), -1) << number;
    EXPECT_EQ(read_file(dir / "RECORDS.DAT"), pattern(400, 1));
    EXPECT_EQ(write_record("MISSING.DAT", 1, record.data(), 200), -1);
    EXPECT_FALSE(fs::exists(dir / "MISSING.DAT"));
}

TEST_F(RecordsTest, CopyFile) {
    // Sizes on both sides of 1024, along with an empty file and a large one. After the first round
    // the destination exists already and is overwritten.
    const std::size_t sizes[] = {0, 1, 1023, 1024, 1025, 100000};
    for (std::size_t size : sizes) {
        write_file(dir / "source.dat", pattern(size, 5));
        ASSERT_EQ(copy_file("DEST.DAT", "SOURCE.DAT"), 0) << size;
        EXPECT_EQ(read_file(dir / "DEST.DAT"), pattern(size, 5)) << size;
    }
    EXPECT_EQ(copy_file("OTHER.DAT", "MISSING.DAT"), -1);
    EXPECT_FALSE(fs::exists(dir / "OTHER.DAT"));
}

// Where the system lets a folder be opened, the failure comes only at the first read, when the
// destination may already have been created. It must not stay behind as an empty copy.
TEST_F(RecordsTest, CopyFileFailingRemovesTheDestination) {
    fs::create_directories(dir / "folder");
    EXPECT_EQ(copy_file("DEST.DAT", "FOLDER"), -1); // a read error
    EXPECT_FALSE(fs::exists(dir / "DEST.DAT"));
}

TEST_F(RecordsTest, FailedWritesAreFailures) {
    SKIP_WITHOUT_FILE_SIZE_LIMIT();
    write_file(dir / "SOURCE.DAT", pattern(100000, 1));
    EXPECT_EQ(run_with_file_size_limit(10000, [] { return copy_file("DEST.DAT", "SOURCE.DAT"); }),
              -1)
        << "a partial copy was reported as good";
    EXPECT_FALSE(fs::exists(dir / "DEST.DAT"));
    EXPECT_EQ(read_file(dir / "SOURCE.DAT"), pattern(100000, 1));

    // Record 2 ends at byte 400. A limit of 300 cuts it in half and must be reported, while a
    // limit of 400 is just enough. The second write also mends whatever the first one left.
    write_file(dir / "RECORDS.DAT", pattern(200, 1));
    Bytes record = pattern(200, 2);
    EXPECT_EQ(run_with_file_size_limit(
                  300, [&record] { return write_record("RECORDS.DAT", 2, record.data(), 200); }),
              -1);
    EXPECT_EQ(run_with_file_size_limit(
                  400, [&record] { return write_record("RECORDS.DAT", 2, record.data(), 200); }),
              0);
    EXPECT_EQ(read_file(dir / "RECORDS.DAT"), concat({pattern(200, 1), record}));
}

TEST_F(RecordsTest, CopyOntoAFullDiskLeavesNothing) {
    fs::path full = full_folder();
    if (full.empty()) GTEST_SKIP() << "DULVAN_TEST_FULL_FOLDER names no small filesystem to fill";
    std::uintmax_t room = room_in(full);
    ASSERT_GT(room, 0u) << "not a small filesystem";
    // The source is 100000 bytes larger than all the room there is, and lies on the other
    // filesystem so that it takes none of that room.
    write_file(dir / "SOURCE.DAT", pattern(static_cast<std::size_t>(room) + 100000, 3));
    std::string dest = (full / "DEST.DAT").string();
    EXPECT_EQ(copy_file(dest.c_str(), "SOURCE.DAT"), -1);
    EXPECT_FALSE(fs::exists(full / "DEST.DAT"));
}

// The file is looked up in the data directory that CONFIG.PRO names, and CONFIG.PRO in the
// directory that PROBOARD names. An older backup is replaced completely: its 30 bytes give way to
// the 80 of the index. A missing file or configuration gives -1.
TEST_F(RecordsTest, BackupConfigFile) {
    fs::create_directories(dir / "users");
    write_file(dir / "CONFIG.PRO", config_block((dir / "users").string()));
    write_file(dir / "users" / "USERSIDX.BBS", pattern(80, 2));
    write_file(dir / "users" / "USERSIDX.BAK", pattern(30, 9));
    set_env("PROBOARD", dir);
    ASSERT_EQ(backup_config_file("USERSIDX.BBS"), 0);
    EXPECT_EQ(read_file(dir / "users" / "USERSIDX.BAK"), pattern(80, 2));
    EXPECT_EQ(backup_config_file("MISSING.BBS"), -1);
    fs::remove(dir / "CONFIG.PRO");
    EXPECT_EQ(backup_config_file("USERSIDX.BBS"), -1);
}

} // namespace
