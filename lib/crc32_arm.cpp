// Eight bytes an instruction where the processor is 64-bit, four where it is 32-bit, then
// the rest a byte at a time. The bytes are assembled low byte first, as the instructions take
// them, whatever the order of the processor's own loads.
#include "crc32_arm.h"

#include <arm_acle.h>

#include "bytes.h"

namespace dulvan {

namespace {

template <bool fold_case>
std::uint32_t step(std::uint32_t reg, const unsigned char* p, std::size_t length) {
    auto four = [](const unsigned char* q) {
        std::uint32_t word = load_le32(q);
        return fold_case ? upper_case_4(word) : word;
    };
#ifdef __aarch64__
    for (; length >= 8; p += 8, length -= 8)
        reg = __crc32d(reg, static_cast<std::uint64_t>(four(p + 4)) << 32 | four(p));
#endif
    for (; length >= 4; p += 4, length -= 4)
        reg = __crc32w(reg, four(p));
    for (; length > 0; ++p, --length) {
        char c = static_cast<char>(*p);
        reg = __crc32b(reg, static_cast<std::uint8_t>(fold_case ? ascii_upper(c) : c));
    }
    return reg;
}

} // namespace

std::uint32_t crc32_arm_step(std::uint32_t reg, const unsigned char* data, std::size_t length) {
    return step<false>(reg, data, length);
}

std::uint32_t crc32_arm_step_upper_case(std::uint32_t reg, const unsigned char* data,
                                        std::size_t length) {
    return step<true>(reg, data, length);
}

} // namespace dulvan
