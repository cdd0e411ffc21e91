// activation.h: the beat activation, a spectral-flux onset curve at 100 frames/s.
//
// Method: short-time magnitude spectra through a logarithmically spaced
// triangular filterbank, logarithmic compression, and positive spectral flux
// against an earlier frame that is first maximum-filtered across neighbouring
// bands (so that vibrato and slow glides do not count as onsets), over all
// bands and over the bass bands, each scaled to its peak level and summed
// with the bass weighted up. The flux is moved to the onset it anticipates,
// so that the curve peaks on the onset's frame.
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
/// 46 ms at 22.05 kHz, bands up to 10 kHz: drums, attacks and pitched
/// onsets alike; longer windows (93 and 186 ms, at lower rates) blurred the
/// beat's timing and drew the tempo model to the off-beat more often than
/// they helped soft onsets.
inline constexpr WindowSpec analysis_windows[] = {{1024, 2}};
/// Bands of decimated windows end this far below their Nyquist frequency,
/// clear of the decimation filter's transition band.
inline constexpr double decimated_band_limit = 0.9;
inline constexpr double bands_per_octave = 12.0;
inline constexpr double lowest_band_hz = 30.0;
/// Top band of a window at the full analysis rate.
inline constexpr double highest_band_hz = 17000.0;
/// Compression log10(1 + gain * magnitude), magnitudes scaled so that a
/// full-scale sine reads 1: above the knee at 1 / gain (-60 dBFS) the flux
/// depends mostly on level ratios; below it, faint noise, a steady tone's
/// spectral leakage and silence give almost nothing.
inline constexpr float log_compression_gain = 1000.0f;
/// Bands on each side of a band that the earlier frame's maximum covers.
inline constexpr size_t flux_max_filter_radius_bands = 1;
/// One onset curve: the mean positive flux of the bands centred below
/// top_band_hz. Each curve is scaled to its own peak level; the activation
/// is their weighted sum, scaled to its peak level in turn.
struct OnsetCurve {
    double top_band_hz;
    float weight;
};
/// Every band; and the bass bands, where bass notes and kick drums mark the
/// beat more often than anything above them, weighted up so that the beat,
/// not the busier subdivisions above it, leads the tempo model.
inline constexpr OnsetCurve onset_curves[] = {{highest_band_hz, 1.0f}, {220.0, 3.0f}};
/// A curve's peak level is the value that only the strongest peak_share of
/// its frames exceed: the loudest onsets are the file's own reference,
/// whatever its mix and loudness...
inline constexpr double peak_share = 0.005;
/// ...but no less than this mean positive flux per band (log10 units), so
/// that silence, a steady tone or faint noise stay near 0 instead of being
/// stretched up to 1.
inline constexpr float quiet_peak_flux = 0.3f;

/// Turns mono samples at the analysis rate into the activation, block by
/// block, holding only the samples that the next frames need and one value
/// per frame and curve.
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
    std::vector<std::vector<float>> curves_;          // per onset curve, one value per frame
};

/// The whole activation of a sample array (tests and tools).
std::vector<float> computeActivation(std::span<const float> samples);

}  // namespace beatcore

#endif
