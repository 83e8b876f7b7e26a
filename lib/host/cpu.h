// The processor: its features, chosen at run time, and the pages its look-ups miss.
#pragma once

#include <cstddef>

namespace dulvan {

// Whether the processor has carry-less multiplication and SSE4.1.
bool host_cpu_has_clmul();

// Whether it also has the 256-bit carry-less multiplication of VPCLMULQDQ, with AVX2.
bool host_cpu_has_vpclmul();

// Whether it also has AVX-512, so that VPCLMULQDQ multiplies 512 bits at once, and the system
// keeps the 512-bit registers.
bool host_cpu_has_avx512_vpclmul();

// Whether the processor is an ARM one with the ARMv8 CRC32 instructions.
bool host_cpu_has_arm_crc32();

// Asks that the whole 2 MiB pages inside a large array be backed by huge pages, where the host
// has them on request: the random look-ups into a key set of many users then miss the TLB far
// less often, and the array faults in a page a 2 MiB. A hint that may do nothing.
void host_advise_huge_pages(void* address, std::size_t size);

} // namespace dulvan
