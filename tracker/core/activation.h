// activation.h: the beat activation, a spectral-flux onset curve at 100 frames/s.
//
// Method: short-time magnitude spectra through a logarithmically spaced
// triangular filterbank, logarithmic compression, and positive spectral flux
// against an earlier frame that is first maximum-filtered across neighbouring
// bands (so that vibrato and slow glides do not count as onsets); the flux of
// several window lengths is averaged, so that both sharp and soft onsets show.
#ifndef BEATCORE_ACTIVATION_H
#define BEATCORE_ACTIVATION_H

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace beatcore {

/// Activation frames per second; frame i is centred on time i / frame_rate_hz.
inline constexpr double frame_rate_hz = 100.0;
/// Samples between frames at the analysis rate (44100 / 100).
inline constexpr size_t hop_samples = 441;

/// Analysis windows, in samples at the analysis rate (23, 46 and 93 ms).
inline constexpr std::array<size_t, 3> window_lengths = {1024, 2048, 4096};
inline constexpr double bands_per_octave = 12.0;
inline constexpr double lowest_band_hz = 30.0;
inline constexpr double highest_band_hz = 17000.0;
/// Compression log10(1 + gain * magnitude), magnitudes scaled so that a
/// full-scale sine reads 1: above the knee at 1 / gain (-60 dBFS) the flux
/// depends on level ratios only, so it hardly changes with the playback
/// gain; below it, faint noise and silence give almost nothing.
inline constexpr float log_compression_gain = 1000.0f;
/// Bands on each side of a band that the earlier frame's maximum covers.
inline constexpr size_t flux_max_filter_radius_bands = 1;
/// Mean positive flux per band (log10 units) that reads as activation 1.
/// Fixed rather than the file's own maximum, so that silence, a steady tone
/// or steady noise stay near 0 instead of being stretched up to 1.
inline constexpr float flux_reference = 0.5f;

/// Turns mono samples at the analysis rate into the activation, block by
/// block, in bounded memory; allocates nothing per frame.
class ActivationAnalyser {
public:
    ActivationAnalyser();
    ~ActivationAnalyser();
    ActivationAnalyser(const ActivationAnalyser &) = delete;
    ActivationAnalyser &operator=(const ActivationAnalyser &) = delete;

    /// Adds the next samples; computes every frame whose windows are complete.
    void push(std::span<const float> samples);
    /// Ends the input and returns the activation,
    /// one value in 0..1 per frame, frames centred on 0, hop, 2 hop, ... up to
    /// the last sample.
    std::vector<float> finish();

private:
    struct Spectrum;
    void computeFrame();

    std::vector<std::unique_ptr<Spectrum>> spectra_;  // one per window length
    std::vector<float> pending_;   // samples not yet fully used by frames
    long long pending_origin_;     // sample index of pending_[0] (negative: padding)
    long long samples_seen_ = 0;
    long long next_frame_ = 0;
    std::vector<float> activation_;
};

/// The whole activation of a sample array (tests and tools).
std::vector<float> computeActivation(std::span<const float> samples);

}  // namespace beatcore

#endif
