// Byte-level helpers shared by the modules: ASCII case, little-endian fields and bit tricks.
#pragma once

#include <cstdint>

namespace dulvan {

// Case folding is ASCII only: the user index and the messages fold "A" to "Z" and nothing else.
inline char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
inline char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline void lower_case_in_place(char* text) {
    for (; *text != '\0'; ++text)
        *text = ascii_lower(*text);
}

// Upper-cases the ASCII letters among four bytes at once: a byte's top bit marks where its
// low seven bits reach "a", and where they pass "z", without a carry into the next byte.
inline std::uint32_t upper_case_4(std::uint32_t x) {
    constexpr std::uint32_t ones = 0x01010101;
    std::uint32_t low7 = x & (0x7F * ones);
    std::uint32_t from_a = low7 + (0x80 - 'a') * ones;
    std::uint32_t past_z = low7 + (0x80 - 'z' - 1) * ones;
    std::uint32_t lower = from_a & ~past_z & ~x & (0x80 * ones);
    return x ^ (lower >> 2); // 0x80 >> 2 is the case bit
}

inline std::uint32_t load_le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void store_le32(unsigned char* p, std::uint32_t value) {
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
    p[2] = static_cast<unsigned char>(value >> 16);
    p[3] = static_cast<unsigned char>(value >> 24);
}

// Bit tricks and cache hints, where the compiler has them; portable forms elsewhere.

// Asks the processor to fetch the cache line holding address; a hint that may do nothing.
inline void prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

// The index of the lowest set bit of bits, which must not be 0.
inline unsigned lowest_set_bit(unsigned bits) {
#if defined(__GNUC__) || defined(__clang__)
    return static_cast<unsigned>(__builtin_ctz(bits));
#else
    unsigned index = 0;
    for (; (bits & 1u) == 0; bits >>= 1)
        ++index;
    return index;
#endif
}

} // namespace dulvan
