// The processor's features and pages on POSIX hosts.
#include "host/cpu.h"

#include <cstdint>

#include <sys/mman.h>

#if defined(__linux__) && (defined(__aarch64__) || defined(__arm__))
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace dulvan {

// Narrows an array to the whole 2 MiB pages inside it before advising huge pages, and reads the
// ARM CRC32 feature from the hardware capabilities that Linux reports.
void host_advise_huge_pages(void* address, std::size_t size) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
    std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(address);
    // An array from 1 MiB to 6 MiB gives first 2 MiB and last 6 MiB, so 4 MiB is advised.
    std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
    std::uintptr_t last = (begin + size) & ~(huge_page - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)address;
    (void)size;
#endif
}

bool host_cpu_has_arm_crc32() {
#if defined(__linux__) && defined(__aarch64__)
    return (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0;
#elif defined(__linux__) && defined(__arm__)
    return (getauxval(AT_HWCAP2) & HWCAP2_CRC32) != 0;
#else
    return false;
#endif
}

} // namespace dulvan
