// What the tests and the benchmarks ask of the CRC-32 beside its public interface: the table
// path alone, and which path the processor takes.
#pragma once

#include <cstddef>
#include <cstdint>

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

} // namespace dulvan
