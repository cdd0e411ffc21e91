// spectrogram.h: the beat network's input, log-compressed band spectra at 100 frames/s.
//
// Method: 2048-sample Hann windows at 44.1 kHz centred on every hop_samples-th
// sample (zeros before the first and after the last sample), magnitudes
// scaled so that a full-scale sine reads 1, averaged over triangular bands
// 12 to the octave from 30 Hz to 17 kHz (81 bands), compressed as
// log10(1 + 1000 x). train/features.py computes the same for training.
#ifndef BEATCORE_SPECTROGRAM_H
#define BEATCORE_SPECTROGRAM_H

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace beatcore {

inline constexpr size_t spectrogram_window = 2048;
/// The spectrogram reads the full rate (analysis.h), bands up to this.
inline constexpr double spectrogram_highest_band_hz = 17000.0;

/// Streams samples at the full rate into band spectra, one frame per hop.
class Spectrogram {
public:
    /// Receives each frame's band values, valid only during the call.
    using FrameConsumer = std::function<void(std::span<const float>)>;

    explicit Spectrogram(FrameConsumer consume);
    ~Spectrogram();
    Spectrogram(const Spectrogram &) = delete;
    Spectrogram &operator=(const Spectrogram &) = delete;

    /// Bands per frame.
    size_t bandCount() const;
    /// Adds the next samples (mono, full_rate_hz); hands on every frame whose
    /// window is complete.
    void push(std::span<const float> samples);
    /// Ends the input: hands on the remaining frames, up to the one that
    /// holds the last sample (frames centred on 0, hop, 2 hop, ...).
    void finish();

private:
    void emitFrame();
    void emitReadyFrames();
    struct Transform;
    FrameConsumer consume_;
    std::unique_ptr<Transform> transform_;
    std::vector<float> pending_;  // samples not yet dropped; zeros before the first
    size_t window_start_ = 0;     // where in pending_ the next frame's window starts
    long long samples_seen_ = 0;
    long long frames_done_ = 0;
};

}  // namespace beatcore

#endif
