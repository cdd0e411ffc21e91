// activation.h: the beat activation, a spectral-flux onset curve at 100 frames/s.
//
// Method: short-time magnitude spectra through a logarithmically spaced
// triangular filterbank, logarithmic compression, and positive spectral flux
// against an earlier frame that is first maximum-filtered across neighbouring
// bands (so that vibrato and slow glides do not count as onsets); the flux of
// a shorter and a longer window is averaged, so that both sharp onsets and
// soft ones (piano, strings) show. Each window's flux is moved to the onset
// it anticipates, so that the combined curve peaks on the onset's frame.
#ifndef BEATCORE_ACTIVATION_H
#define BEATCORE_ACTIVATION_H

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace beatcore {

/// Activation frames per second; frame i is centred on time i / frame_rate_hz.
inline constexpr double frame_rate_hz = 100.0;
/// Samples between frames at the analysis rate (44100 / 100).
inline constexpr size_t hop_samples = 441;

/// One analysis window: its length in samples at the analysis rate divided
/// by rate_divisor. The windows see the signal decimated by rate_divisor:
/// beat-relevant onsets show below 10 kHz, and the transforms cost a
/// fraction of what they would at the full rate.
struct WindowSpec {
    size_t length;
    size_t rate_divisor;
};
/// 46 ms at 22.05 kHz (bands up to 10 kHz: drums, attacks) and 186 ms at
/// 5.5 kHz (bands up to 2.5 kHz: the pitched onsets of piano and voices,
/// which longer windows than usual resolve best); the short window keeps
/// the timing of sharp onsets.
inline constexpr WindowSpec analysis_windows[] = {{1024, 2}, {1024, 8}};
/// Bands of decimated windows end this far below their Nyquist frequency,
/// clear of the decimation filter's transition band.
inline constexpr double decimated_band_limit = 0.9;
inline constexpr double bands_per_octave = 12.0;
inline constexpr double lowest_band_hz = 30.0;
/// Top band of a window at the full analysis rate.
inline constexpr double highest_band_hz = 17000.0;
/// Compression log10(1 + gain * magnitude), magnitudes scaled so that a
/// full-scale sine reads 1: above the knee at 1 / gain (-80 dBFS) the flux
/// depends mostly on level ratios, so it changes little with the playback
/// gain (a quarter of the amplitude keeps over half of the activation);
/// below it, faint noise and silence give almost nothing.
inline constexpr float log_compression_gain = 10000.0f;
/// Bands on each side of a band that the earlier frame's maximum covers.
inline constexpr size_t flux_max_filter_radius_bands = 1;
/// Mean positive flux per band (log10 units) that reads as activation 1.
/// Fixed rather than the file's own maximum, so that silence, a steady tone
/// or steady noise stay near 0 instead of being stretched up to 1.
inline constexpr float flux_reference = 1.0f;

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
    struct Stream;
    struct Spectrum;
    bool frameReady() const;
    void computeReadyFrames();

    std::vector<std::unique_ptr<Stream>> streams_;    // one per rate divisor in use
    std::vector<std::unique_ptr<Spectrum>> spectra_;  // one per analysis window
    long long samples_seen_ = 0;                        // at the analysis rate
    long long next_frame_ = 0;                        // next frame to compute
    std::vector<float> flux_sums_;                    // per frame, over the windows
};

/// The whole activation of a sample array (tests and tools).
std::vector<float> computeActivation(std::span<const float> samples);

}  // namespace beatcore

#endif
