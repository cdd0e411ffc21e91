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

/// One triangular band: weights for consecutive FFT bins from first_bin.
struct Band {
    double centre_hz;
    size_t first_bin;
    AlignedVector<float> weights;  // sum to 1, so a band reads as a mean magnitude
};

/// Bands from lowest_band_hz to highest_hz, bands_per_octave apart, for an
/// fft_length-point FFT at rate_hz. Band centres are mapped
/// to FFT bins; bins that coincide (low bands of short windows) are merged,
/// so every band is at least one bin apart.
std::vector<Band> makeFilterbank(size_t fft_length, double rate_hz, double highest_hz);

/// Fills window with a periodic Hann window; returns the factor that makes a
/// full-scale sine read 1 in its bin's magnitude.
float hannWindow(std::span<float> window);

/// Each band's level over magnitudes (bins as the bands were made for),
/// compressed: log10(1 + log_compression_gain * level), into levels (one a band).
void compressedLevels(std::span<const Band> bands, std::span<const float> magnitudes, std::span<float> levels);

}  // namespace beatcore

#endif
