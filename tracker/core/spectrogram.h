// spectrogram.h: short-time magnitude spectra at 100 frames/s, the one
// transform that the network's input and the onsets both read.
//
// Method: Hann windows of 46 ms centred on every frame (zeros before the
// first and after the last sample), magnitudes scaled so that a full-scale
// sine reads 1, in bins 21.5 Hz apart: 2048-point transforms at the full
// rate, 1024-point ones at half of it (real transforms taken as complex
// ones of half the length, unpacked here), computed up to the highest bin
// a band reads. At half the rate every other frame
// is centred between two samples; its window is then the full-rate
// window's odd samples (the even ones' otherwise), so that both rates
// weigh the same stretch of the signal alike.
//
// The network's input: the magnitudes averaged over triangular bands 12 to
// the octave from 30 Hz to spectrogram_highest_band_hz (81 bands),
// compressed as log10(1 + 1000 x) (filterbank.h's BandLevels).
// train/features.py computes the same for training, at the full rate.
#ifndef BEATCORE_SPECTROGRAM_H
#define BEATCORE_SPECTROGRAM_H

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "analysis.h"

namespace beatcore {

/// The window at the full rate; the transforms' bins, whatever the rate.
inline constexpr size_t spectrogram_window = 2048;
inline constexpr size_t spectrum_bins = spectrogram_window / 2 + 1;
/// The first frame whose window starts at or after the first sample.
inline constexpr size_t first_whole_frame = (spectrogram_window / 2 + hop_samples - 1) / hop_samples;
/// The network's bands reach up to this; no band reads a bin above it, so
/// the magnitudes there are not computed.
inline constexpr double spectrogram_highest_band_hz = 17000.0;
inline constexpr size_t spectrum_bins_read =
    static_cast<size_t>(spectrogram_highest_band_hz / (full_rate_hz / spectrogram_window) + 0.5) + 1;

/// Streams mono samples into magnitude spectra, one frame per hop.
class Spectrogram {
public:
    /// Receives each frame's spectrum_bins magnitudes (zero from
    /// spectrum_bins_read or the rate's Nyquist frequency on), valid only
    /// during the call; past_end:
    /// the frame's window reaches beyond the last sample.
    using FrameConsumer = std::function<void(std::span<const float> magnitudes, bool past_end)>;

    /// Samples come at full_rate_hz / rate_divisor (1 or 2).
    Spectrogram(size_t rate_divisor, FrameConsumer consume);
    ~Spectrogram();
    Spectrogram(const Spectrogram &) = delete;
    Spectrogram &operator=(const Spectrogram &) = delete;

    /// Adds the next samples; hands on every frame whose window is complete.
    void push(std::span<const float> samples);
    /// Ends the input: hands on the remaining frames, up to the one that
    /// holds the last sample (frames centred on 0, 10 ms, 20 ms, ...).
    void finish();

private:
    struct Transform;
    /// Where frame `frame`'s window starts, in samples, and which of the
    /// full-rate window's phases it takes.
    long long windowStart(long long frame) const;
    /// Hands on the next frame, whose window's samples start at window_samples.
    void emitFrame(const float *window_samples, bool past_end);

    FrameConsumer consume_;
    std::unique_ptr<Transform> transform_;
    std::vector<float> pending_;  // samples that later windows still need
    long long pending_origin_;    // sample index of pending_[0]; negative: zeros before the start
    long long samples_seen_ = 0;
    long long frames_done_ = 0;
};

}  // namespace beatcore

#endif
