// cpu_features.cpp: the CPU asked through the compiler's built-ins, on the
// x86-64 builds that hold AVX2 code (BEATCORE_AVX2_LAYERS).
#include "cpu_features.h"

namespace beatcore {

bool cpuHasAvx2() {
#if BEATCORE_AVX2_LAYERS
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

bool cpuHasAvx2AndFma() {
#if BEATCORE_AVX2_LAYERS
    return cpuHasAvx2() && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

}  // namespace beatcore
