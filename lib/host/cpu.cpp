// The x86 processor features, which the compiler reads the same way on every host.
#include "host/cpu.h"

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define HOST_X86_GNU 1
#endif

namespace dulvan {

bool host_cpu_has_clmul() {
#ifdef HOST_X86_GNU
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
#else
    return false;
#endif
}

bool host_cpu_has_vpclmul() {
#ifdef HOST_X86_GNU
    return host_cpu_has_clmul() && __builtin_cpu_supports("avx2") &&
           __builtin_cpu_supports("vpclmulqdq");
#else
    return false;
#endif
}

bool host_cpu_has_avx512_vpclmul() {
#ifdef HOST_X86_GNU
    return host_cpu_has_vpclmul() && __builtin_cpu_supports("avx512f");
#else
    return false;
#endif
}

} // namespace dulvan
