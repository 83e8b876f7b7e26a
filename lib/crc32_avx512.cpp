// Folds 256 bytes at a time in four 512-bit lanes, each of four 128-bit quarters, then hands the
// sixteen quarters to the 128-bit path; the constants are x^(2048 + 32) and x^(2048 - 32) modulo
// the bit-reflected CRC-32 polynomial.
#include "crc32_clmul.h"

#include <immintrin.h>

namespace dulvan {

namespace {

__m512i load(const unsigned char* p) {
    return _mm512_loadu_si512(p);
}

// The two products and next in one three-way exclusive or (truth table 0x96).
__m512i fold(__m512i a, __m512i k, __m512i next) {
    __m512i low = _mm512_clmulepi64_epi128(a, k, 0x00);
    __m512i high = _mm512_clmulepi64_epi128(a, k, 0x11);
    return _mm512_ternarylogic_epi64(high, low, next, 0x96);
}

} // namespace

std::uint32_t crc32_avx512_fold(std::uint32_t reg, const unsigned char* data, std::size_t length) {
    __m512i x0 = _mm512_xor_si512(load(data),
                                  _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(reg))));
    __m512i x1 = load(data + 64);
    __m512i x2 = load(data + 128);
    __m512i x3 = load(data + 192);
    data += 256;
    length -= 256;
    const __m512i k = _mm512_set_epi64(0x01322d1430, 0x011542778a, 0x01322d1430, 0x011542778a,
                                       0x01322d1430, 0x011542778a, 0x01322d1430, 0x011542778a);
    for (; length >= 256; data += 256, length -= 256) {
        x0 = fold(x0, k, load(data));
        x1 = fold(x1, k, load(data + 64));
        x2 = fold(x2, k, load(data + 128));
        x3 = fold(x3, k, load(data + 192));
    }
    // Stored as they stand in memory, the lanes are the sixteen quarters in the order of their
    // bytes. Unaligned stores: a Windows stack keeps 16-byte alignment only.
    __m128i lanes[16];
    _mm512_storeu_si512(lanes, x0);
    _mm512_storeu_si512(lanes + 4, x1);
    _mm512_storeu_si512(lanes + 8, x2);
    _mm512_storeu_si512(lanes + 12, x3);
    __m128i state = crc32_clmul_fold_lanes(lanes, 16);
    _mm256_zeroupper();
    return crc32_clmul_finish(state, data, length);
}

} // namespace dulvan
