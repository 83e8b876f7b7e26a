// Folds 128 bytes at a time in four 256-bit lanes, each of two 128-bit halves, then hands the
// eight halves to the 128-bit path; the constants are x^(1024 + 32) and x^(1024 - 32) modulo the
// bit-reflected CRC-32 polynomial.
#include "crc32_clmul.h"

#include <immintrin.h>

namespace dulvan {

namespace {

__m256i load(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__m256i fold(__m256i a, __m256i k, __m256i next) {
    __m256i low = _mm256_clmulepi64_epi128(a, k, 0x00);
    __m256i high = _mm256_clmulepi64_epi128(a, k, 0x11);
    return _mm256_xor_si256(_mm256_xor_si256(high, low), next);
}

} // namespace

std::uint32_t crc32_vpclmul_fold(std::uint32_t reg, const unsigned char* data, std::size_t length) {
    __m256i x0 = _mm256_xor_si256(load(data),
                                  _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(reg))));
    __m256i x1 = load(data + 32);
    __m256i x2 = load(data + 64);
    __m256i x3 = load(data + 96);
    data += 128;
    length -= 128;
    const __m256i k = _mm256_set_epi64x(0x014a7fe880, 0x01e88ef372, 0x014a7fe880, 0x01e88ef372);
    for (; length >= 128; data += 128, length -= 128) {
        x0 = fold(x0, k, load(data));
        x1 = fold(x1, k, load(data + 32));
        x2 = fold(x2, k, load(data + 64));
        x3 = fold(x3, k, load(data + 96));
    }
    const __m128i lanes[] = {
        _mm256_castsi256_si128(x0), _mm256_extracti128_si256(x0, 1),
        _mm256_castsi256_si128(x1), _mm256_extracti128_si256(x1, 1),
        _mm256_castsi256_si128(x2), _mm256_extracti128_si256(x2, 1),
        _mm256_castsi256_si128(x3), _mm256_extracti128_si256(x3, 1),
    };
    __m128i state = crc32_clmul_fold_lanes(lanes, 8);
    _mm256_zeroupper();
    return crc32_clmul_finish(state, data, length);
}

} // namespace dulvan
