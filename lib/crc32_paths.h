// What the tests and the benchmarks ask of the CRC-32 beside its public interface: the table
// path alone, and which path the processor takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dulvan {

// crc32_extend by the portable table path alone.
std::uint32_t crc32_extend_portable(std::uint32_t crc, const void* data, std::size_t length);

enum class Crc32Path {
    portable,   // slicing by 8
    clmul,      // 128-bit carry-less-multiply folds
    vpclmul,    // 256-bit carry-less-multiply folds
    armv8,      // the ARMv8 CRC32 instructions
    vpclmul512, // 512-bit carry-less-multiply folds (VPCLMULQDQ with AVX-512)
};

// The path crc32_extend takes for long buffers on this processor.
Crc32Path crc32_path();

// A kernel of this build that steps the register itself (not complemented), to be called on
// its own where available holds, over a length of at least least_length that is a multiple of
// multiple.
struct Crc32Kernel {
    Crc32Path path;
    std::uint32_t (*step)(std::uint32_t reg, const unsigned char* data, std::size_t length);
    std::size_t least_length;
    std::size_t multiple;
    bool available; // on this processor
};

// This build's kernels, most preferred first; the table path is crc32_extend_portable.
std::vector<Crc32Kernel> crc32_kernels();

} // namespace dulvan
