// spectrum_passes.cpp: the spectrogram's passes in vectors of four floats,
// or of eight where spectrum_passes_avx2.cpp compiles this file for AVX2.
#include "spectrum_passes.h"

#include <cstring>

#include "cpu_features.h"

#ifndef BEATCORE_SPECTRUM_NAMESPACE
#define BEATCORE_SPECTRUM_NAMESPACE portable
#endif

namespace beatcore::BEATCORE_SPECTRUM_NAMESPACE {
namespace {

#if defined(__AVX2__)
constexpr size_t width = 8;
#else
constexpr size_t width = 4;
#endif
using Floats = float __attribute__((vector_size(width * sizeof(float))));

Floats load(const float *from) {
    Floats values;
    std::memcpy(&values, from, sizeof values);
    return values;
}

void store(float *to, Floats values) { std::memcpy(to, &values, sizeof values); }

/// The real parts of the pairs in low, high (and their imaginary parts);
/// backwards: those of the last pair first.
#if defined(__AVX2__)
Floats reals(Floats low, Floats high) { return __builtin_shufflevector(low, high, 0, 2, 4, 6, 8, 10, 12, 14); }
Floats imaginaries(Floats low, Floats high) { return __builtin_shufflevector(low, high, 1, 3, 5, 7, 9, 11, 13, 15); }
Floats realsBackwards(Floats low, Floats high) {
    return __builtin_shufflevector(low, high, 14, 12, 10, 8, 6, 4, 2, 0);
}
Floats imaginariesBackwards(Floats low, Floats high) {
    return __builtin_shufflevector(low, high, 15, 13, 11, 9, 7, 5, 3, 1);
}
#else
Floats reals(Floats low, Floats high) { return __builtin_shufflevector(low, high, 0, 2, 4, 6); }
Floats imaginaries(Floats low, Floats high) { return __builtin_shufflevector(low, high, 1, 3, 5, 7); }
Floats realsBackwards(Floats low, Floats high) { return __builtin_shufflevector(low, high, 6, 4, 2, 0); }
Floats imaginariesBackwards(Floats low, Floats high) { return __builtin_shufflevector(low, high, 7, 5, 3, 1); }
#endif

void window(const float *samples, const float *window, float *windowed, size_t length) {
    for (size_t n = 0; n < length; n += width) store(windowed + n, load(samples + n) * load(window + n));
}

// 2 X[k] = Z[k] + conj Z[n/2 - k] + twiddle[k] (Z[k] - conj Z[n/2 - k]),
// each sum and product's terms in the order they had as Eigen complex
// arrays, which set the magnitudes' rounding. (The compiler leaves the
// plain loop scalar: Z is read both ways, in pairs.)
void unpackSquares(const float *z, size_t half, const float *twiddle_re, const float *twiddle_im, float *squares,
                   size_t bins) {
    const size_t whole = bins - bins % width;
    for (size_t k = 0; k < whole; k += width) {
        const float *ahead = z + 2 * k, *back = z + 2 * (half - k - (width - 1));  // Z[n/2 - k - width + 1 ..]
        const Floats zr = reals(load(ahead), load(ahead + width)), zi = imaginaries(load(ahead), load(ahead + width));
        const Floats mr = realsBackwards(load(back), load(back + width));
        const Floats mi = -imaginariesBackwards(load(back), load(back + width));
        const Floats tr = load(twiddle_re + k), ti = load(twiddle_im + k);
        const Floats dr = zr - mr, di = zi - mi;
        const Floats re = (zr + mr) + (tr * dr - ti * di), im = (zi + mi) + (tr * di + ti * dr);
        store(squares + k, re * re + im * im);
    }
    for (size_t k = whole; k < bins; ++k) {
        const float zr = z[2 * k], zi = z[2 * k + 1];
        const float mr = z[2 * (half - k)], mi = -z[2 * (half - k) + 1];
        const float tr = twiddle_re[k], ti = twiddle_im[k];
        const float dr = zr - mr, di = zi - mi;
        const float re = (zr + mr) + (tr * dr - ti * di), im = (zi + mi) + (tr * di + ti * dr);
        squares[k] = re * re + im * im;
    }
}

}  // namespace

const SpectrumPasses spectrum_passes = {window, unpackSquares};

}  // namespace beatcore::BEATCORE_SPECTRUM_NAMESPACE

#ifndef BEATCORE_SPECTRUM_AVX2
namespace beatcore {

const SpectrumPasses &fastestSpectrumPasses() {
#if BEATCORE_AVX2_LAYERS
    if (cpuHasAvx2()) return avx2::spectrum_passes;
#endif
    return portable::spectrum_passes;
}

}  // namespace beatcore
#endif
