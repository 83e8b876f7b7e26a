// The processor's features and pages on Windows.
#include "host/cpu.h"

#include <cstddef>

namespace dulvan {

void host_advise_huge_pages(void*, std::size_t) {} // large pages need a privilege

bool host_cpu_has_arm_crc32() {
    return false; // the Windows build is for x86-64
}

} // namespace dulvan
