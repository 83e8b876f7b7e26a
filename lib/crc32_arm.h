// The CRC-32 by the ARMv8 CRC32 instructions (crc32b/h/w/x, not the crc32c ones), which step
// this very CRC; built for ARM processors only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dulvan {

// Steps the register (not complemented) over length bytes. Only to be called where
// host_cpu_has_arm_crc32() holds.
std::uint32_t crc32_arm_step(std::uint32_t reg, const unsigned char* data, std::size_t length);

// The same over the bytes with ASCII letters upper-cased.
std::uint32_t crc32_arm_step_upper_case(std::uint32_t reg, const unsigned char* data,
                                        std::size_t length);

} // namespace dulvan
