// filterbank.h: the analysis window, logarithmically spaced triangular
// bands over FFT bins and their compressed levels, for the onsets and the
// network's input.
#ifndef BEATCORE_FILTERBANK_H
#define BEATCORE_FILTERBANK_H

#include <cstddef>
#include <span>
#include <vector>

#include "aligned_vector.h"

namespace beatcore {

/// The onsets and the network's spectrogram share their bands' spacing and
/// the compression of their levels.
inline constexpr double bands_per_octave = 12.0;
inline constexpr double lowest_band_hz = 30.0;
/// Compression log10(1 + gain * magnitude), magnitudes scaled so that a
/// full-scale sine reads 1: above the knee at 1 / gain (-60 dBFS) the flux
/// depends mostly on level ratios; below it, faint noise, a steady tone's
/// spectral leakage and silence give almost nothing.
inline constexpr float log_compression_gain = 1000.0f;

/// One triangular band: weights for consecutive FFT bins from first_bin,
/// padded with zeros to whole SIMD packets from a packet boundary, so that
/// a band's level is a few packet products.
struct Band {
    double centre_hz;
    size_t first_bin;
    AlignedVector<float> weights;  // sum to 1, so a band reads as a mean magnitude
};

/// Bands from lowest_band_hz to highest_hz, bands_per_octave apart, for an
/// fft_length-point FFT at rate_hz. Band centres are mapped
/// to FFT bins; bins that coincide (low bands of short windows) are merged,
/// so every band is at least one bin apart. The magnitudes a level is
/// taken of must reach a packet past the highest band.
std::vector<Band> makeFilterbank(size_t fft_length, double rate_hz, double highest_hz);

/// Fills window with a periodic Hann window; returns the factor that makes a
/// full-scale sine read 1 in its bin's magnitude.
float hannWindow(std::span<float> window);

/// The compressed levels of bands up to a frequency over the magnitudes of
/// a spectrogram's frame (spectrogram.h): log10(1 + log_compression_gain *
/// level). Bands up to a lower frequency are the first of those up to a
/// higher one, so the onsets read the first of the network's levels.
class BandLevels {
public:
    explicit BandLevels(double highest_hz);
    size_t size() const { return bands_.size(); }
    /// The levels of one frame's magnitudes, valid until the next call.
    std::span<const float> of(std::span<const float> magnitudes);

private:
    std::vector<Band> bands_;
    AlignedVector<float> levels_;  // the log below runs over it
};

}  // namespace beatcore

#endif
