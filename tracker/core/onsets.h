// onsets.h: the onset curve, positive spectral flux at 100 frames/s: where
// the music sounds and where its onsets are (beats.h), and the beat
// activation when the network does not run.
//
// Method: short-time magnitude spectra through a logarithmically spaced
// triangular filterbank, logarithmic compression, and positive spectral flux
// against an earlier frame that is first maximum-filtered across neighbouring
// bands (so that vibrato and slow glides do not count as onsets), over all
// bands and over the bass bands, each scaled to its peak level and summed
// with the bass weighted up. The flux is moved to the onset it anticipates,
// so that the curve peaks on the onset's frame.
#ifndef BEATCORE_ONSETS_H
#define BEATCORE_ONSETS_H

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "analysis.h"
#include "bar_model.h"

namespace beatcore {

/// The onsets read the spectrogram's 46 ms windows (spectrogram.h), at
/// either rate: drums, attacks and pitched onsets alike; longer windows (93
/// and 186 ms) blurred the beat's timing and drew the tempo model to the
/// off-beat more often than they helped soft onsets. Their bands end this
/// far below the onset rate's Nyquist frequency, clear of the resampler's
/// transition band where the audio was resampled to it, and the same at
/// the full rate.
inline constexpr double onset_highest_band_hz = 0.9 * onset_rate_hz / 2.0;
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
inline constexpr OnsetCurve onset_curves[] = {{onset_rate_hz / 2.0, 1.0f}, {220.0, 3.0f}};
/// A curve's peak level is the value that only the strongest peak_share of
/// its frames exceed: the loudest onsets are the file's own reference,
/// whatever its mix and loudness...
inline constexpr double peak_share = 0.005;
/// ...but no less than this mean positive flux per band (log10 units), so
/// that silence, a steady tone or faint noise stay near 0 instead of being
/// stretched up to 1.
inline constexpr float quiet_peak_flux = 0.3f;

/// The bands whose levels make up the harmony of BarFeatures, by pitch
/// class: above the bass, whose semitones the window cannot resolve, and
/// below the partials of cymbals and noise.
inline constexpr double harmony_lowest_hz = 110.0;
inline constexpr double harmony_highest_hz = 5000.0;
/// BarFeatures' bass bands: those of the bass onset curve.
inline constexpr size_t bass_curve = 1;

/// Turns the spectrogram's band levels into the activation, frame by frame,
/// holding one value per frame and curve (and, when asked for, the bar
/// features: about 20 values per frame).
class OnsetAnalyser {
public:
    OnsetAnalyser();
    ~OnsetAnalyser();
    OnsetAnalyser(const OnsetAnalyser &) = delete;
    OnsetAnalyser &operator=(const OnsetAnalyser &) = delete;

    /// Keeps the bar features of every frame from now on (call before push).
    void keepBarFeatures();
    /// Adds the next frame: the spectrogram's band levels (BandLevels), of
    /// which the onsets read the bands up to onset_highest_band_hz, the
    /// first; past_end as Spectrogram hands it on.
    void push(std::span<const float> levels, bool past_end);
    /// Ends the input and returns the activation, one value in 0..1 per
    /// frame, frames centred on 0, 1 / frame_rate_hz, ... up to the last sample.
    std::vector<float> finish();
    /// After finish: the bar features, if kept (otherwise empty).
    BarFeatures takeBarFeatures();

private:
    struct Spectrum;

    std::unique_ptr<Spectrum> spectrum_;
    long long next_frame_ = 0;                // the next frame pushed
    std::vector<std::vector<float>> curves_;  // per onset curve, one value per frame
    bool keep_bar_features_ = false;
    BarFeatures bar_features_;
};

/// The whole activation of a sample array at onset_rate_hz (tests and tools).
std::vector<float> computeOnsets(std::span<const float> samples);

}  // namespace beatcore

#endif
