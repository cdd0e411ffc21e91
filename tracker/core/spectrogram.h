// spectrogram.h: short-time magnitude spectra at 100 frames/s, the one
// transform that the network's input and the onsets both read.
//
// Method: Hann windows of 46 ms centred on every frame (zeros before the
// first and after the last sample), magnitudes scaled so that a full-scale
// sine reads 1, in bins 21.5 Hz apart: 2048-point transforms at the full
// rate, 1024-point ones at half of it. At half the rate every other frame
// is centred between two samples; its window is then the full-rate
// window's odd samples (the even ones' otherwise), so that both rates
// weigh the same stretch of the signal alike.
//
// The network's input (NetworkBands): the magnitudes averaged over
// triangular bands 12 to the octave from 30 Hz to 17 kHz (81 bands),
// compressed as log10(1 + 1000 x). train/features.py computes the same for
// training, at the full rate.
#ifndef BEATCORE_SPECTROGRAM_H
#define BEATCORE_SPECTROGRAM_H

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "aligned_vector.h"
#include "analysis.h"
#include "filterbank.h"

namespace beatcore {

/// The window at the full rate; the transforms' bins, whatever the rate.
inline constexpr size_t spectrogram_window = 2048;
inline constexpr size_t spectrum_bins = spectrogram_window / 2 + 1;
/// The first frame whose window starts at or after the first sample.
inline constexpr size_t first_whole_frame = (spectrogram_window / 2 + hop_samples - 1) / hop_samples;
/// The network's bands reach up to this.
inline constexpr double spectrogram_highest_band_hz = 17000.0;

/// Streams mono samples into magnitude spectra, one frame per hop.
class Spectrogram {
public:
    /// Receives each frame's spectrum_bins magnitudes (zero above the
    /// rate's Nyquist frequency), valid only during the call; past_end:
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
    void emitFrame(bool past_end);

    FrameConsumer consume_;
    std::unique_ptr<Transform> transform_;
    std::vector<float> pending_;  // samples that later windows still need
    long long pending_origin_;    // sample index of pending_[0]; negative: zeros before the start
    long long samples_seen_ = 0;
    long long frames_done_ = 0;
};

/// The network's input: each frame's compressed levels in its 81 bands.
class NetworkBands {
public:
    NetworkBands();
    size_t size() const { return bands_.size(); }
    /// The levels of one frame's magnitudes, valid until the next call.
    std::span<const float> of(std::span<const float> magnitudes);

private:
    std::vector<Band> bands_;
    AlignedVector<float> levels_;  // the log below runs over it
};

}  // namespace beatcore

#endif
