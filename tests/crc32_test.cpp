#include <dulvan/crc32.h>
#include <dulvan/file.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "crc32_paths.h"
#include "host/cpu.h"
#include "host/trace.h"
#include "support.h"

#ifdef DULVAN_CRC32_CLMUL
#include "crc32_clmul.h"
#endif
#ifndef _WIN32
#include <sys/stat.h>
#endif
#ifdef DULVAN_CRC32_ARM
#include "crc32_arm.h"
#endif

using namespace dulvan;

namespace fs = std::filesystem;

namespace {

// The generator's output is fixed by the C++ standard, so a size and a seed give the same bytes on
// every platform.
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
    // The customary check value of this CRC. The table entries above belong to its reflected
    // polynomial, 0xEDB88320.
    EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32("", 0), 0u);
    EXPECT_EQ(crc32("ABC", 3), 0xA3830348u);
    EXPECT_EQ(crc32_extend_portable(0, "123456789", 9), 0xCBF43926u);
    // Zero bytes do not give 0, because the register starts with all bits set; a start from 0
    // would show here.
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
        // From 0 to 5000 inclusive, so either part may be empty.
        std::size_t split = random() % (data.size() + 1);
        std::uint32_t first = crc32(data.data(), split);
        EXPECT_EQ(crc32_extend(first, data.data() + split, data.size() - split), whole) << split;
    }
}

// These names are also what DULVAN_EXPECT_CRC32_PATH is compared with, so changing one changes
// what a build has to set.
const char* path_name(Crc32Path path) {
    switch (path) {
    case Crc32Path::portable:
        return "portable";
    case Crc32Path::clmul:
        return "clmul";
    case Crc32Path::vpclmul:
        return "vpclmul";
    case Crc32Path::vpclmul512:
        return "vpclmul512";
    case Crc32Path::armv8:
        return "armv8";
    }
    return "?";
}

TEST(Crc32Test, DispatchTakesTheFastestPathTheProcessorHas) {
    Crc32Path expected = Crc32Path::portable; // where no fast path is built for the processor
#ifdef DULVAN_CRC32_CLMUL
    // The widest fold is asked for first, and the wide ones are considered only on a processor
    // that has the narrow one.
    if (host_cpu_has_clmul())
        expected = host_cpu_has_avx512_vpclmul() ? Crc32Path::vpclmul512
                   : host_cpu_has_vpclmul()      ? Crc32Path::vpclmul
                                                 : Crc32Path::clmul;
#endif
#ifdef DULVAN_CRC32_ARM
    if (host_cpu_has_arm_crc32()) expected = Crc32Path::armv8;
#endif
    EXPECT_EQ(crc32_path(), expected);
    // A build that knows its processor says which path must be taken.
    const char* must = std::getenv("DULVAN_EXPECT_CRC32_PATH");
    // Unset or empty, the variable demands nothing.
    if (must != nullptr && must[0] != '\0') {
        EXPECT_STREQ(path_name(crc32_path()), must);
    }
    std::printf("the CRC-32 takes the %s path here\n", path_name(crc32_path()));
}

// Every path against the table path, on many lengths and alignments.
TEST(Crc32Test, FastPathsAgreeWithTheTable) {
    // The dispatched path first (no kernel of its own), then each kernel called alone.
    std::vector<Crc32Kernel> paths = {{Crc32Path::portable, nullptr, 0, 1, true}};
    for (const Crc32Kernel& kernel : crc32_kernels())
        paths.push_back(kernel);
    Bytes data = random_bytes(70000, 3);
    for (const Crc32Kernel& path : paths) {
        const char* name = path.step == nullptr ? "dispatched" : path_name(path.path);
        if (!path.available) {
            std::printf("the %s path is not available on this processor\n", name);
            continue;
        }
        std::mt19937 random(4);
        for (int i = 0; i < 3000; ++i) {
            std::size_t offset = random() % 64;
            std::size_t length =
                i < 600 ? static_cast<std::size_t>(i) : random() % (data.size() - 64);
            std::uint32_t seed = random();
            std::uint32_t expected = crc32_extend_portable(seed, data.data() + offset, length);
            if (path.step == nullptr) {
                EXPECT_EQ(crc32_extend(seed, data.data() + offset, length), expected)
                    << name << " offset " << offset << " length " << length;
                continue;
            }
            std::size_t folded = length - length % path.multiple;
            if (folded < path.least_length) continue;
            std::uint32_t reg = path.step(~seed, data.data() + offset, folded);
            std::uint32_t crc =
                crc32_extend_portable(~reg, data.data() + offset + folded, length - folded);
            EXPECT_EQ(crc, expected) << name << " offset " << offset << " length " << length;
        }
    }
}

#ifdef DULVAN_CRC32_CLMUL
// The widest folds on every length to 600 at 64 alignments, and the dispatched path with each
// width barred, as on a processor that lacks it.
TEST(Crc32Test, WidestFoldsAgreeWithTheTableOnEveryLengthAndAlignment) {
    Bytes data = random_bytes(600 + 64, 5);
    std::mt19937 random(6);
    for (std::size_t offset = 0; offset < 64; ++offset) {
        for (std::size_t length = 0; length <= 600; ++length) {
            std::uint32_t seed = random();
            const unsigned char* at = data.data() + offset;
            std::uint32_t expected = crc32_extend_portable(seed, at, length);
            std::size_t folded = length & ~static_cast<std::size_t>(15);
            if (host_cpu_has_avx512_vpclmul() && folded >= 256) {
                std::uint32_t reg = crc32_avx512_fold(~seed, at, folded);
                EXPECT_EQ(crc32_extend_portable(~reg, at + folded, length - folded), expected)
                    << "512-bit fold, offset " << offset << " length " << length;
            }
            for (int barred = 0; barred < 3; ++barred) {
                crc32_bar_512_bit_folds(barred >= 1);
                crc32_bar_wide_folds(barred == 2);
                EXPECT_EQ(crc32_extend(seed, at, length), expected)
                    << "barred " << barred << ", offset " << offset << " length " << length;
            }
            crc32_bar_512_bit_folds(false);
            crc32_bar_wide_folds(false);
            if (HasFailure()) return;
        }
    }
    // Long enough for every fold the dispatch takes, each barred in turn.
    Bytes big = random_bytes(70000, 7);
    for (int barred = 0; barred < 3; ++barred) {
        crc32_bar_512_bit_folds(barred >= 1);
        crc32_bar_wide_folds(barred == 2);
        for (std::size_t length : {1023u, 1024u, 1025u, 4096u, 65536u, 69999u})
            EXPECT_EQ(crc32(big.data() + 1, length),
                      crc32_extend_portable(0, big.data() + 1, length))
                << "barred " << barred << " length " << length;
    }
    crc32_bar_512_bit_folds(false);
    crc32_bar_wide_folds(false);
}
#endif

TEST(Crc32Test, UpperCaseVariantAgreesWithFoldingFirst) {
    // Every byte value, the letters and their neighbours most often.
    const unsigned char edges[] = {'@',  'A',  'Z',  '[',  '`',  'a',  'z', '{', 0x00, 0x7F,
                                   0x80, 0xC1, 0xDA, 0xE1, 0xFA, 0xFF, ' ', 'm', 'M'};
    std::mt19937 random(9);
    // Room for the largest offset and length, 7 + 191 = 198.
    Bytes text(200);
    for (std::size_t length = 0; length <= 191; ++length) {
        for (std::size_t offset = 0; offset < 8; ++offset) {
            // About two bytes in three come from the edges. '@', '[', '`' and '{' lie just outside
            // the letters, and 0xE1 and 0xFA are 'a' and 'z' with the top bit set; all must stay
            // as they are.
            for (std::size_t i = 0; i < length; ++i)
                text[offset + i] = random() % 3 == 0 ? static_cast<unsigned char>(random())
                                                     : edges[random() % sizeof edges];
            Bytes folded(text.begin() + offset, text.begin() + offset + length);
            // Folds by the ASCII range and not with toupper, so the locale cannot change the
            // reference.
            for (unsigned char& c : folded)
                if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
            std::uint32_t seed = random();
            EXPECT_EQ(crc32_extend_upper_case(seed, text.data() + offset, length),
                      crc32_extend_portable(seed, folded.data(), folded.size()))
                << "length " << length << " offset " << offset;
        }
    }
}

class FileCrc32Test : public TempDirTest {};

// Around the edges of the chunks a file is folded in, and of the size from which more threads
// fold them, with each fold the processor has.
TEST_F(FileCrc32Test, AgreesWithTheBufferCrc) {
    const std::size_t chunk = 256 * 1024;
    // Four chunks make 1 MiB. The last size, 5505041 bytes, ends in a partial chunk of 17.
    const std::size_t sizes[] = {
        0,         1,       255,           65536,     chunk - 1,     chunk,
        chunk + 1, 1000003, 4 * chunk - 1, 4 * chunk, 4 * chunk + 1, 21 * chunk + 17};
#ifdef DULVAN_CRC32_CLMUL
    const bool barred_wide_folds[] = {false, true};
#else
    const bool barred_wide_folds[] = {false};
#endif
    for (bool barred : barred_wide_folds) {
#ifdef DULVAN_CRC32_CLMUL
        crc32_bar_wide_folds(barred);
#endif
        for (std::size_t size : sizes) {
            Bytes data = random_bytes(size, static_cast<unsigned>(size));
            write_file(dir / "DATA.BIN", data);
            // Not 0, which is the right answer for the empty file: a call that wrote nothing would
            // otherwise pass there.
            std::uint32_t crc = 12345;
            // Asked for in lower case although written in capitals, so the name must be found
            // regardless of case.
            ASSERT_EQ(file_crc32("data.bin", &crc), 0) << size;
            EXPECT_EQ(crc, crc32(data.data(), data.size())) << size << (barred ? " narrow" : "");
        }
    }
#ifdef DULVAN_CRC32_CLMUL
    crc32_bar_wide_folds(false);
#endif
    write_file(dir / "FF.BIN", Bytes(3000, 0xFF));
    std::uint32_t crc = 0;
    ASSERT_EQ(file_crc32("FF.BIN", &crc), 0);
    Bytes ff(3000, 0xFF);
    EXPECT_EQ(crc, crc32(ff.data(), ff.size()));
}

TEST_F(FileCrc32Test, FailuresLeaveOutAlone) {
    // A value to recognise afterwards: a failed call must leave it as it was.
    std::uint32_t crc = 0xDEADBEEF;
    EXPECT_EQ(file_crc32("MISSING.BIN", &crc), -1);
    EXPECT_EQ(crc, 0xDEADBEEFu);
    fs::create_directories(dir / "FOLDER");
    EXPECT_EQ(file_crc32("FOLDER", &crc), -1); // no regular file
    EXPECT_EQ(crc, 0xDEADBEEFu);
#ifndef _WIN32
    // Not waited on for a writer, and not read as a file.
    ASSERT_EQ(mkfifo((dir / "PIPE.BIN").c_str(), 0600), 0);
    // Opening a pipe to read normally blocks until a writer comes, so a call that waited would
    // hang the test here.
    EXPECT_EQ(file_crc32("PIPE.BIN", &crc), -1);
    EXPECT_EQ(crc, 0xDEADBEEFu);
#endif
}

// The file changes under the first read, as another program may change it: a file that shrank
// has no checksum, and what was appended is read on to the end.
fs::path changing_file;
std::uintmax_t changed_size = 0;
// Atomic because reads may come from several threads at once; the exchange lets only one of them
// change the file.
std::atomic<bool> changed{false};

void change_at_first_read(const char* event, const char*) {
    // The event is compared first, so that other events do not use up the single change.
    if (std::strcmp(event, "read-at") != 0 || changed.exchange(true)) return;
    // A smaller target cuts the file; a larger one is reached by appending exactly the difference.
    if (changed_size < fs::file_size(changing_file)) {
        fs::resize_file(changing_file, changed_size);
        return;
    }
    Bytes more =
        random_bytes(static_cast<std::size_t>(changed_size - fs::file_size(changing_file)), 9);
    std::FILE* file = std::fopen(changing_file.string().c_str(), "ab");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::fwrite(more.data(), 1, more.size(), file), more.size());
    EXPECT_EQ(std::fclose(file), 0);
}

// Cut once every chunk was read, on however many threads, and before the call returns: the
// reads alone all succeeded, but the file shrank while it was read.
std::atomic<int> reads_before_cut{0};

void cut_after_the_reads(const char* event, const char*) {
    if (std::strcmp(event, "read-at") != 0 || --reads_before_cut != 0) return;
    fs::resize_file(changing_file, changed_size);
    changed = true;
}

TEST_F(FileCrc32Test, AFileCutAfterItsChunksWereReadHasNoChecksum) {
    changing_file = dir / "CHANGES.BIN";
    for (std::size_t size : {std::size_t{100000}, std::size_t{3 * 1024 * 1024 + 5}}) {
        write_file(changing_file, random_bytes(size, 4));
        changed_size = size / 2;
        changed = false;
        // The chunks' reads, then the first read past the end, which looks for more.
        reads_before_cut = static_cast<int>((size + 256 * 1024 - 1) / (256 * 1024)) + 1;
        host_set_trace(cut_after_the_reads);
        std::uint32_t crc = 0xDEADBEEF;
        int result = file_crc32("CHANGES.BIN", &crc);
        host_set_trace(nullptr);
        ASSERT_TRUE(changed) << size;
        EXPECT_EQ(result, -1) << size;
        EXPECT_EQ(crc, 0xDEADBEEFu) << size;
    }
}

TEST_F(FileCrc32Test, AFileThatShrinksWhileReadFailsAndOneThatGrowsIsReadToItsEnd) {
    changing_file = dir / "CHANGES.BIN";
    // One size lies below and one above the 1 MiB edge tried in the test before. For 100000 the
    // targets are 50000, 99999, 100001 and 200003.
    for (std::size_t size : {std::size_t{100000}, std::size_t{3 * 1024 * 1024 + 5}})
        for (std::uintmax_t to : {size / 2, size - 1, size + 1, 2 * size + 3}) {
            write_file(changing_file, random_bytes(size, 4));
            // Target and flag are set before the hook is installed, as the first read may use them
            // at once.
            changed_size = to;
            changed = false;
            host_set_trace(change_at_first_read);
            std::uint32_t crc = 0xDEADBEEF;
            int result = file_crc32("CHANGES.BIN", &crc);
            // Removed before the checks, so that neither a failed assertion nor the reading below
            // runs with the hook in place.
            host_set_trace(nullptr);
            // Without a change during the read, the results below would prove nothing.
            ASSERT_TRUE(changed) << to;
            if (to < size) {
                EXPECT_EQ(result, -1) << to;
                EXPECT_EQ(crc, 0xDEADBEEFu) << to;
            } else {
                // The checksum wanted is that of the file as it stands now, appended bytes
                // included.
                Bytes now = read_file(changing_file);
                ASSERT_EQ(now.size(), to);
                EXPECT_EQ(result, 0) << to;
                EXPECT_EQ(crc, crc32(now.data(), now.size())) << to;
            }
        }
}

} // namespace
