// Folds 64 bytes at a time by carry-less multiplication, then reduces to 32 bits by Barrett
// reduction; the constants are powers of x modulo the bit-reflected CRC-32 polynomial.
#include "crc32_clmul.h"

#include <emmintrin.h>
#include <smmintrin.h>
#include <tmmintrin.h>
#include <wmmintrin.h>

#include "bytes.h"

namespace dulvan {

namespace {

alignas(16) const std::uint64_t fold_by_4[2] = {0x0154442bd4, 0x01c6e41596}; // a lane 512 bits on
alignas(16) const std::uint64_t fold_by_1[2] = {0x01751997d0, 0x00ccaa009e}; // a lane 128 bits on
alignas(16) const std::uint64_t fold_to_64[2] = {0x0163cd6124, 0};
alignas(16) const std::uint64_t barrett[2] = {0x01db710641, 0x01f7011641}; // P and its quotient

__m128i load(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

__m128i constants(const std::uint64_t* pair) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(pair));
}

// a times the low and the high constant, folded onto next.
__m128i fold(__m128i a, __m128i k, __m128i next) {
    __m128i low = _mm_clmulepi64_si128(a, k, 0x00);
    __m128i high = _mm_clmulepi64_si128(a, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

} // namespace

std::uint32_t crc32_clmul_finish(__m128i x1, const unsigned char* data, std::size_t length) {
    __m128i k = constants(fold_by_1);
    for (; length >= 16; data += 16, length -= 16)
        x1 = fold(x1, k, load(data));

    // 128 bits to 64.
    __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
    __m128i t = _mm_clmulepi64_si128(x1, k, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(fold_to_64));
    t = _mm_srli_si128(x1, 4);
    x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k, 0x00);
    x1 = _mm_xor_si128(x1, t);

    // 64 bits to 32.
    k = constants(barrett);
    t = _mm_and_si128(x1, mask32);
    t = _mm_clmulepi64_si128(t, k, 0x10);
    t = _mm_and_si128(t, mask32);
    t = _mm_clmulepi64_si128(t, k, 0x00);
    x1 = _mm_xor_si128(x1, t);
    return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

// Loaded at offset n, a shuffle that moves n bytes to the top of a lane and zeroes the rest.
alignas(16) const unsigned char to_the_top[32] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15};

// A short name in one lane: the register goes into its first four bytes, and the name, moved
// to the top of the lane, is preceded by zeros, which a zero register steps over unchanged.
// So the lane's own CRC, with a zero register, is the name's.
bool crc32_clmul_short_upper_case(std::uint32_t* reg, const unsigned char* field,
                                  std::size_t* length) {
    __m128i text = load(field);
    unsigned nul =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(text, _mm_setzero_si128())));
    if (nul == 0) return false;
    unsigned n = lowest_set_bit(nul);
    if (n < 4) return false;
    // Signed compares: bytes from 0x80 up are below 'a' and stay as they are.
    __m128i lower = _mm_and_si128(_mm_cmpgt_epi8(text, _mm_set1_epi8('a' - 1)),
                                  _mm_cmplt_epi8(text, _mm_set1_epi8('z' + 1)));
    text = _mm_sub_epi8(text, _mm_and_si128(lower, _mm_set1_epi8(0x20)));
    text = _mm_xor_si128(text, _mm_cvtsi32_si128(static_cast<int>(*reg)));
    text = _mm_shuffle_epi8(text, load(to_the_top + n));
    *reg = crc32_clmul_finish(text, nullptr, 0);
    *length = n;
    return true;
}

__m128i crc32_clmul_fold_lanes(const __m128i* lanes, std::size_t count) {
    __m128i k = constants(fold_by_1);
    __m128i x = lanes[0];
    for (std::size_t i = 1; i < count; ++i)
        x = fold(x, k, lanes[i]);
    return x;
}

std::uint32_t crc32_clmul_fold(std::uint32_t reg, const unsigned char* data, std::size_t length) {
    __m128i x1 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x2 = load(data + 16);
    __m128i x3 = load(data + 32);
    __m128i x4 = load(data + 48);
    data += 64;
    length -= 64;

    __m128i k = constants(fold_by_4);
    for (; length >= 64; data += 64, length -= 64) {
        x1 = fold(x1, k, load(data));
        x2 = fold(x2, k, load(data + 16));
        x3 = fold(x3, k, load(data + 32));
        x4 = fold(x4, k, load(data + 48));
    }
    const __m128i lanes[] = {x1, x2, x3, x4};
    return crc32_clmul_finish(crc32_clmul_fold_lanes(lanes, 4), data, length);
}

} // namespace dulvan
