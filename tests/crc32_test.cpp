#include "crc32.h"

#include <gtest/gtest.h>

#include <random>

#include "support.h"

namespace fs = std::filesystem;

namespace {

Bytes random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (unsigned char& byte : bytes)
        byte = static_cast<unsigned char>(random());
    return bytes;
}

TEST(Crc32Test, PublishedValues) {
    EXPECT_EQ(crc32_table[0], 0u);
    EXPECT_EQ(crc32_table[1], 0x77073096u);
    EXPECT_EQ(crc32_table[255], 0x2D02EF8Du);
    EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32("", 0), 0u);
    EXPECT_EQ(crc32("ABC", 3), 0xA3830348u);
    EXPECT_EQ(crc32_extend_portable(0, "123456789", 9), 0xCBF43926u);
    Bytes zeros(32, 0);
    EXPECT_EQ(crc32(zeros.data(), zeros.size()), 0x190A55ADu);
    Bytes ones(32, 0xFF);
    EXPECT_EQ(crc32(ones.data(), ones.size()), 0xFF6CAB0Bu);
}

TEST(Crc32Test, ExtendContinuesOverSplits) {
    Bytes data = random_bytes(5000, 1);
    std::uint32_t whole = crc32(data.data(), data.size());
    std::mt19937 random(2);
    for (int i = 0; i < 200; ++i) {
        std::size_t split = random() % (data.size() + 1);
        std::uint32_t first = crc32(data.data(), split);
        EXPECT_EQ(crc32_extend(first, data.data() + split, data.size() - split), whole) << split;
    }
}

TEST(Crc32Test, FastPathAgreesWithTheTable) {
    if (!crc32_accelerated())
        GTEST_SKIP() << "this processor has no carry-less multiplication; the table path is used";
    Bytes data = random_bytes(70000, 3);
    std::mt19937 random(4);
    for (int i = 0; i < 2000; ++i) {
        std::size_t offset = random() % 64;
        std::size_t length = i < 300 ? static_cast<std::size_t>(i) : random() % (data.size() - 64);
        std::uint32_t seed = random();
        EXPECT_EQ(crc32_extend(seed, data.data() + offset, length),
                  crc32_extend_portable(seed, data.data() + offset, length))
            << "offset " << offset << " length " << length;
    }
}

class FileCrc32Test : public TempDirTest {};

TEST_F(FileCrc32Test, AgreesWithTheBufferCrc) {
    const std::size_t sizes[] = {0, 1, 255, 65536, 128 * 1024, 128 * 1024 + 1, 1000003};
    for (std::size_t size : sizes) {
        Bytes data = random_bytes(size, static_cast<unsigned>(size));
        write_file(dir / "DATA.BIN", data);
        std::uint32_t crc = 12345;
        ASSERT_EQ(file_crc32("data.bin", &crc), 0) << size;
        EXPECT_EQ(crc, crc32(data.data(), data.size())) << size;
    }
    write_file(dir / "FF.BIN", Bytes(3000, 0xFF));
    std::uint32_t crc = 0;
    ASSERT_EQ(file_crc32("FF.BIN", &crc), 0);
    Bytes ff(3000, 0xFF);
    EXPECT_EQ(crc, crc32(ff.data(), ff.size()));
}

TEST_F(FileCrc32Test, FailuresLeaveOutAlone) {
    std::uint32_t crc = 0xDEADBEEF;
    EXPECT_EQ(file_crc32("MISSING.BIN", &crc), -1);
    EXPECT_EQ(crc, 0xDEADBEEFu);
    fs::create_directories(dir / "FOLDER");
    EXPECT_EQ(file_crc32("FOLDER", &crc), -1); // opens, then the read fails
    EXPECT_EQ(crc, 0xDEADBEEFu);
}

} // namespace
