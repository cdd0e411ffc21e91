// spectrum_passes.h: the spectrogram's passes over each frame, once in
// portable vectors (spectrum_passes.cpp) and once for AVX2
// (spectrum_passes_avx2.cpp); spectrogram.cpp picks what the CPU runs.
// Both give the same floats: each lane's operations are the same, and
// neither build fuses a multiply and an add.
#ifndef BEATCORE_SPECTRUM_PASSES_H
#define BEATCORE_SPECTRUM_PASSES_H

#include <cstddef>

namespace beatcore {

struct SpectrumPasses {
    /// windowed[n] = samples[n] * window[n], n < length (a multiple of 8).
    void (*window)(const float *samples, const float *window, float *windowed, size_t length);
    /// |2 X[k]|^2 for k < bins from Z, the half-length transform of a
    /// window (half + 1 values, Z[half] = Z[0], as (real, imaginary) pairs),
    /// and the twiddles' real and imaginary parts.
    void (*unpackSquares)(const float *z, size_t half, const float *twiddle_re, const float *twiddle_im,
                          float *squares, size_t bins);
};

namespace portable {
extern const SpectrumPasses spectrum_passes;
}
namespace avx2 {
extern const SpectrumPasses spectrum_passes;
}

/// The fastest passes this CPU runs.
const SpectrumPasses &fastestSpectrumPasses();

}  // namespace beatcore

#endif
