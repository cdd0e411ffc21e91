// whole_factor_kernel_avx2.cpp: whole_factor_kernel.h's sums, compiled for
// AVX2 with FMA alone (resample.cpp runs it only where the CPU has both).
#include <immintrin.h>

#include "whole_factor_kernel.h"

namespace beatcore::avx2 {
namespace {

float oneSum(const float *input, const float *filter, size_t taps) {
    float s[8] = {};
    for (size_t i = 0; i < taps; i += 8)
        for (size_t j = 0; j < 8; ++j) s[j] = __builtin_fmaf(input[i + j], filter[i + j], s[j]);
    return ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]));
}

/// Outputs k .. k + 7 of one phase with its filter in registers, up to
/// four packets of taps: one load of the input for each multiply-add.
/// Their lanes are summed all at once: pairs of halves, then pairs within
/// them, the results in the order 0, 2, 4, 6, 1, 3, 5, 7.
template <size_t Packets>
void eightOutputs(const float *input, const __m256 (&filter)[Packets], float *output, size_t phases) {
    __m256 s[8];
    for (size_t o = 0; o < 8; ++o) {
        s[o] = _mm256_setzero_ps();
        for (size_t c = 0; c < Packets; ++c) s[o] = _mm256_fmadd_ps(_mm256_loadu_ps(input + o + 8 * c), filter[c], s[o]);
    }
    __m256 halves[4];  // s_j + s_(j+4) of outputs 2q (low half) and 2q + 1 (high half)
    for (size_t q = 0; q < 4; ++q)
        halves[q] = _mm256_add_ps(_mm256_permute2f128_ps(s[2 * q], s[2 * q + 1], 0x20),
                                  _mm256_permute2f128_ps(s[2 * q], s[2 * q + 1], 0x31));
    __m256 pairs[2];  // (s0 + s2, s1 + s3) of outputs 4h, 4h + 2 (low half) and 4h + 1, 4h + 3 (high)
    for (size_t h = 0; h < 2; ++h)
        pairs[h] = _mm256_add_ps(_mm256_shuffle_ps(halves[2 * h], halves[2 * h + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                                 _mm256_shuffle_ps(halves[2 * h], halves[2 * h + 1], _MM_SHUFFLE(3, 2, 3, 2)));
    const __m256 sums = _mm256_add_ps(_mm256_shuffle_ps(pairs[0], pairs[1], _MM_SHUFFLE(2, 0, 2, 0)),
                                      _mm256_shuffle_ps(pairs[0], pairs[1], _MM_SHUFFLE(3, 1, 3, 1)));
    float values[8];
    _mm256_storeu_ps(values, sums);
    constexpr size_t order[8] = {0, 2, 4, 6, 1, 3, 5, 7};
    for (size_t l = 0; l < 8; ++l) output[order[l] * phases] = values[l];
}

template <size_t Packets>
void upsampleHeld(const float *input, size_t count, const float *filters, size_t phases, float *output) {
    for (size_t p = 0; p < phases; ++p) {
        __m256 filter[Packets];
        for (size_t c = 0; c < Packets; ++c) filter[c] = _mm256_loadu_ps(filters + p * Packets * 8 + 8 * c);
        for (size_t k = 0; k + 8 <= count; k += 8) eightOutputs(input + k, filter, output + k * phases + p, phases);
    }
}

}  // namespace

void upsampleWholeFactor(const float *input, size_t count, const float *filters, size_t phases, size_t taps,
                         float *output) {
    size_t k = 0;
    if (taps <= 32) {
        switch (taps / 8) {
            case 1: upsampleHeld<1>(input, count, filters, phases, output); break;
            case 2: upsampleHeld<2>(input, count, filters, phases, output); break;
            case 3: upsampleHeld<3>(input, count, filters, phases, output); break;
            default: upsampleHeld<4>(input, count, filters, phases, output); break;
        }
        k = count / 8 * 8;
    }
    for (; k < count; ++k)
        for (size_t p = 0; p < phases; ++p) output[k * phases + p] = oneSum(input + k, filters + p * taps, taps);
}

}  // namespace beatcore::avx2
