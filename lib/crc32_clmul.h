// The carry-less-multiply folding paths of the CRC-32, built for x86 processors only: 128-bit
// folds (PCLMULQDQ), 256-bit folds (VPCLMULQDQ with AVX2) and 512-bit folds (VPCLMULQDQ with
// AVX-512).
#pragma once

#include <cstddef>
#include <cstdint>

#include <emmintrin.h>

namespace dulvan {

// Steps the register (not complemented) over length bytes; length is at least 64 and a
// multiple of 16. Only to be called where host_cpu_has_clmul() holds.
std::uint32_t crc32_clmul_fold(std::uint32_t reg, const unsigned char* data, std::size_t length);

// The same with 256-bit folds; length is at least 256 and a multiple of 16. Only to be called
// where host_cpu_has_vpclmul() holds.
std::uint32_t crc32_vpclmul_fold(std::uint32_t reg, const unsigned char* data, std::size_t length);

// The same with 512-bit folds; length is at least 256 and a multiple of 16. Only to be called
// where host_cpu_has_avx512_vpclmul() holds.
std::uint32_t crc32_avx512_fold(std::uint32_t reg, const unsigned char* data, std::size_t length);

// Keeps crc32_extend to the 128-bit folds while barred, as on a processor without VPCLMULQDQ,
// so that the paths can be measured and tested on one machine.
void crc32_bar_wide_folds(bool barred);

// Keeps crc32_extend to folds of 256 bits at most while barred, as on a processor with
// VPCLMULQDQ but without AVX-512.
void crc32_bar_512_bit_folds(bool barred);

// For a text field of which 16 bytes may be read: when the text ends with a NUL within them
// and is 4 bytes long or more, steps the register over it with ASCII letters upper-cased, sets
// length to its length and returns true; else changes nothing and returns false.
bool crc32_clmul_short_upper_case(std::uint32_t* reg, const unsigned char* field,
                                  std::size_t* length);

// Folds count 128-bit lanes, in the order of their bytes, into one.
__m128i crc32_clmul_fold_lanes(const __m128i* lanes, std::size_t count);

// Folds the 128-bit state over the remaining bytes (a multiple of 16) and reduces it to the
// register.
std::uint32_t crc32_clmul_finish(__m128i state, const unsigned char* data, std::size_t length);

} // namespace dulvan
