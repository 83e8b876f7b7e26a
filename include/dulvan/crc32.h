// CRC-32 as in IEEE 802.3 (CRC-32/ISO-HDLC), the checksum under the user index's name keys.
// The fastest path the processor has is chosen once, at the first call; every call may then
// be made from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace dulvan {

// Reflected polynomial: bits are taken least significant first.
constexpr std::uint32_t crc32_polynomial = 0xEDB88320;

// Entry i is the register after eight shift steps of i; table[1] is 0x77073096.
extern const std::array<std::uint32_t, 256> crc32_table;

// The CRC-32 of length bytes.
std::uint32_t crc32(const void* data, std::size_t length);

// Continues a finished CRC over more bytes: crc32_extend(crc32(a), b) is the CRC of a then b.
std::uint32_t crc32_extend(std::uint32_t crc, const void* data, std::size_t length);

// The same over the bytes with ASCII letters upper-cased, as the user index keys names.
std::uint32_t crc32_extend_upper_case(std::uint32_t crc, const void* data, std::size_t length);

// Stores the CRC-32 of the bytes of the file at the DOS path in out; 0, or -1 when the file
// cannot be opened or read, or shrank while it was read (out is then untouched). Bytes
// appended meanwhile are read too. A file of a megabyte or more is read and folded on two more
// threads beside the caller's, which have ended when it returns; they take no signals.
int file_crc32(const char* path, std::uint32_t* out);

} // namespace dulvan
