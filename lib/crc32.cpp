#include <dulvan/crc32.h>

#include <cstring>

#include "bytes.h"
#include "host.h"
#include "name_field.h"

#ifdef DULVAN_CRC32_CLMUL
#include "crc32_clmul.h"
#endif
#ifdef DULVAN_CRC32_ARM
#include "crc32_arm.h"
#endif

namespace dulvan {

namespace {

using Table = std::array<std::uint32_t, 256>;

// tables[0] is the standard table; tables[k] steps a byte followed by k zero bytes, so that
// eight bytes are folded in one round (slicing by 8).
constexpr std::array<Table, 8> make_tables() {
    std::array<Table, 8> tables{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t reg = i;
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 1) != 0 ? (reg >> 1) ^ crc32_polynomial : reg >> 1;
        tables[0][i] = reg;
    }
    for (std::size_t k = 1; k < tables.size(); ++k)
        for (std::size_t i = 0; i < 256; ++i)
            tables[k][i] = (tables[k - 1][i] >> 8) ^ tables[0][tables[k - 1][i] & 0xFF];
    return tables;
}

constexpr std::array<Table, 8> tables = make_tables();
static_assert(tables[0][1] == 0x77073096 && tables[0][255] == 0x2D02EF8D, "standard table");

// Eight bytes, the first in the low byte of low.
std::uint32_t step_8(std::uint32_t reg, std::uint32_t low, std::uint32_t high) {
    low ^= reg;
    return tables[7][low & 0xFF] ^ tables[6][(low >> 8) & 0xFF] ^ tables[5][(low >> 16) & 0xFF] ^
           tables[4][low >> 24] ^ tables[3][high & 0xFF] ^ tables[2][(high >> 8) & 0xFF] ^
           tables[1][(high >> 16) & 0xFF] ^ tables[0][high >> 24];
}

std::uint32_t step_portable(std::uint32_t reg, const unsigned char* p, std::size_t length) {
    for (; length >= 8; p += 8, length -= 8)
        reg = step_8(reg, load_le32(p), load_le32(p + 4));
    for (; length > 0; ++p, --length)
        reg = tables[0][(reg ^ *p) & 0xFF] ^ (reg >> 8);
    return reg;
}

bool use_clmul() {
#ifdef DULVAN_CRC32_CLMUL
    static const bool available = host_cpu_has_clmul();
    return available;
#else
    return false;
#endif
}

bool use_vpclmul() {
#ifdef DULVAN_CRC32_CLMUL
    static const bool available = host_cpu_has_vpclmul();
    return available;
#else
    return false;
#endif
}

bool use_arm() {
#ifdef DULVAN_CRC32_ARM
    static const bool available = host_cpu_has_arm_crc32();
    return available;
#else
    return false;
#endif
}

// Below these lengths the set-up of a fold costs more than it saves.
constexpr std::size_t clmul_min_length = 64;
constexpr std::size_t vpclmul_min_length = 256;

constexpr std::size_t file_buffer_size = 128 * 1024;

} // namespace

const std::array<std::uint32_t, 256> crc32_table = tables[0];

std::uint32_t crc32(const void* data, std::size_t length) {
    return crc32_extend(0, data, length);
}

std::uint32_t crc32_extend_portable(std::uint32_t crc, const void* data, std::size_t length) {
    return ~step_portable(~crc, static_cast<const unsigned char*>(data), length);
}

std::uint32_t crc32_extend(std::uint32_t crc, const void* data, std::size_t length) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    std::uint32_t reg = ~crc;
#ifdef DULVAN_CRC32_ARM
    if (use_arm()) return ~crc32_arm_step(reg, p, length);
#endif
#ifdef DULVAN_CRC32_CLMUL
    if (length >= clmul_min_length && use_clmul()) {
        std::size_t folded = length & ~static_cast<std::size_t>(15);
        reg = length >= vpclmul_min_length && use_vpclmul() ? crc32_vpclmul_fold(reg, p, folded)
                                                            : crc32_clmul_fold(reg, p, folded);
        p += folded;
        length -= folded;
    }
#endif
    return ~step_portable(reg, p, length);
}

std::uint32_t crc32_extend_upper_case(std::uint32_t crc, const void* data, std::size_t length) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    std::uint32_t reg = ~crc;
#ifdef DULVAN_CRC32_ARM
    if (use_arm()) return ~crc32_arm_step_upper_case(reg, p, length);
#endif
    for (; length >= 8; p += 8, length -= 8)
        reg = step_8(reg, upper_case_4(load_le32(p)), upper_case_4(load_le32(p + 4)));
    if (length >= 4) {
        std::uint32_t four = upper_case_4(load_le32(p)) ^ reg;
        reg = tables[3][four & 0xFF] ^ tables[2][(four >> 8) & 0xFF] ^
              tables[1][(four >> 16) & 0xFF] ^ tables[0][four >> 24];
        p += 4;
        length -= 4;
    }
    for (; length > 0; ++p, --length)
        reg = tables[0][(reg ^ static_cast<unsigned char>(ascii_upper(static_cast<char>(*p)))) &
                        0xFF] ^
              (reg >> 8);
    return ~reg;
}

std::uint32_t crc32_extend_upper_case_field(std::uint32_t crc, const void* field, std::size_t room,
                                            std::size_t* length) {
    const unsigned char* p = static_cast<const unsigned char*>(field);
#ifdef DULVAN_CRC32_CLMUL
    std::uint32_t reg = ~crc;
    if (room >= 16 && use_clmul() && crc32_clmul_short_upper_case(&reg, p, length)) return ~reg;
#endif
    const void* nul = std::memchr(p, '\0', room);
    *length = nul != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - p)
                             : room;
    return crc32_extend_upper_case(crc, p, *length);
}

Crc32Path crc32_path() {
    if (use_arm()) return Crc32Path::armv8;
    if (use_vpclmul()) return Crc32Path::vpclmul;
    if (use_clmul()) return Crc32Path::clmul;
    return Crc32Path::portable;
}

int file_crc32(const char* path, std::uint32_t* out) {
    File file = host_open(path, "rb");
    if (!file) return -1;
    PageBuffer buffer = host_page_buffer(file_buffer_size);
    if (!buffer) return -1;
    std::uint32_t crc = 0;
    std::size_t got;
    while ((got = std::fread(buffer.get(), 1, file_buffer_size, file.get())) > 0)
        crc = crc32_extend(crc, buffer.get(), got);
    if (std::ferror(file.get())) return -1;
    *out = crc;
    return 0;
}

} // namespace dulvan
