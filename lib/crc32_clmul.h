// The carry-less-multiply folding path of the CRC-32, built for x86 processors only.
#pragma once

#include <cstddef>
#include <cstdint>

// Steps the register (not complemented) over length bytes; length is at least 64 and a
// multiple of 16. Only to be called where host_cpu_has_clmul() holds.
std::uint32_t crc32_clmul_fold(std::uint32_t reg, const unsigned char* data, std::size_t length);
