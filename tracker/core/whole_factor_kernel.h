// whole_factor_kernel.h: upsampling by a whole factor with the sums formed
// as libswresample's AVX2 kernel forms them, eight output samples at once
// instead of one (whole_factor_kernel_avx2.cpp); resample.cpp checks on
// each CPU that both give the same floats before it runs this one.
#ifndef BEATCORE_WHOLE_FACTOR_KERNEL_H
#define BEATCORE_WHOLE_FACTOR_KERNEL_H

#include <cstddef>

namespace beatcore {

/// Output k * phases + p, k < count, p < phases: the sum over i < taps (a
/// multiple of 8) of input[k + i] * filters[p * taps + i], as eight lanes
/// j summing i = j, j + 8, ... by fused multiply-adds from zero, then
/// ((s0 + s4) + (s2 + s6)) + ((s1 + s5) + (s3 + s7)).
using WholeFactorKernel = void (*)(const float *input, size_t count, const float *filters, size_t phases,
                                   size_t taps, float *output);

namespace avx2 {
void upsampleWholeFactor(const float *input, size_t count, const float *filters, size_t phases, size_t taps,
                         float *output);
}

/// The kernel where this build and CPU have one (AVX2 with FMA), else nullptr.
WholeFactorKernel wholeFactorKernel();

}  // namespace beatcore

#endif
