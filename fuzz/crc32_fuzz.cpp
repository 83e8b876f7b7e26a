// The CRC-32 in every path this processor has, against zlib's: the dispatched crc32 and
// crc32_extend (with the wider folds barred in turn), the table path, each fold kernel called
// on its own, the upper-casing form, the CRC continued over every split of the input, and
// file_crc32 of a file of the input.
#include <dulvan/crc32.h>

#include <string>
#include <vector>

#include "crc32_paths.h"
#include "fuzz_support.h"
#ifdef DULVAN_CRC32_CLMUL
#include "crc32_clmul.h"
#endif

using namespace dulvan;

namespace {

std::uint32_t zlib_extend(std::uint32_t crc, const unsigned char* data, std::size_t length) {
    // zlib continues a finished CRC as crc32_extend does: the register is its complement.
    std::uint32_t reg = ~crc;
    for (std::size_t i = 0; i < length; ++i) {
        reg ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg >> 1) ^ (crc32_polynomial & (0u - (reg & 1u)));
    }
    return ~reg;
}

void check_splits(const std::string& bytes, std::uint32_t expected, std::uint32_t upper_expected,
                  const std::vector<std::size_t>& splits) {
    const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t split : splits) {
        std::string context =
            std::to_string(bytes.size()) + " bytes split at " + std::to_string(split);
        std::uint32_t head = crc32(data, split);
        fuzz::expect(crc32_extend(head, data + split, bytes.size() - split) == expected,
                     "crc32_extend over a split", context);
        fuzz::expect(crc32_extend_portable(crc32_extend_portable(0, data, split), data + split,
                                           bytes.size() - split) == expected,
                     "the table path over a split", context);
        std::uint32_t upper_head = crc32_extend_upper_case(0, data, split);
        fuzz::expect(crc32_extend_upper_case(upper_head, data + split, bytes.size() - split) ==
                         upper_expected,
                     "crc32_extend_upper_case over a split", context);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size > (1u << 16)) size = 1u << 16;
    std::string bytes(reinterpret_cast<const char*>(input), size);
    const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::uint32_t expected = fuzz::zlib_crc32(data, size);
    std::string upper = bytes;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    std::uint32_t upper_expected = fuzz::zlib_crc32(upper.data(), upper.size());
    std::string context = std::to_string(size) + " bytes";
    if (size <= 64)
        fuzz::expect(zlib_extend(0, data, size) == expected, "the bitwise model and zlib");

    // The dispatched path, and the narrower ones it falls back to.
    for (int barred = 0; barred < 3; ++barred) {
#ifdef DULVAN_CRC32_CLMUL
        crc32_bar_512_bit_folds(barred >= 1);
        crc32_bar_wide_folds(barred >= 2);
#endif
        fuzz::expect(crc32(data, size) == expected, "crc32", context);
        fuzz::expect(crc32_extend(0, data, size) == expected, "crc32_extend from 0", context);
        fuzz::expect(crc32_extend_upper_case(0, data, size) == upper_expected,
                     "crc32_extend_upper_case", context);
    }
#ifdef DULVAN_CRC32_CLMUL
    crc32_bar_512_bit_folds(false);
    crc32_bar_wide_folds(false);
#endif
    fuzz::expect(crc32_extend_portable(0, data, size) == expected, "the table path", context);

    // Each kernel on its own, over the longest part it takes, at each alignment the input's
    // first byte picks; the table path does the rest.
    std::size_t offset = size > 0 ? data[0] % 16 : 0;
    for (const Crc32Kernel& kernel : crc32_kernels()) {
        if (!kernel.available || size < offset + kernel.least_length) continue;
        std::size_t length = size - offset;
        length -= length % kernel.multiple;
        std::uint32_t head = crc32_extend_portable(0, data, offset);
        std::uint32_t folded = ~kernel.step(~head, data + offset, length);
        std::uint32_t whole =
            crc32_extend_portable(folded, data + offset + length, size - offset - length);
        fuzz::expect(whole == expected, "a kernel called alone",
                     context + ", path " + std::to_string(static_cast<int>(kernel.path)));
    }

    std::vector<std::size_t> splits;
    if (size <= 300) {
        for (std::size_t split = 0; split <= size; ++split)
            splits.push_back(split);
    } else {
        for (std::size_t i = 0; i < 16; ++i)
            splits.push_back((static_cast<std::size_t>(data[i]) * 257 + data[i + 16]) % (size + 1));
        splits.push_back(size);
    }
    check_splits(bytes, expected, upper_expected, splits);

    static const std::filesystem::path folder = fuzz::fresh_folder("crc32");
    if (size > 0 && data[size - 1] % 8 == 0) { // a file now and then: it costs a write
        fuzz::write_file(folder / "FILE.DAT", bytes);
        std::uint32_t from_file = 0;
        std::string path = (folder / "FILE.DAT").string();
        fuzz::expect(file_crc32(path.c_str(), &from_file) == 0 && from_file == expected,
                     "file_crc32", context);
    }
    return 0;
}
