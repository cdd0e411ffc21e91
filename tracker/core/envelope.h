// envelope.h: the audio's level over time, for drawing its waveform.
#ifndef BEATCORE_ENVELOPE_H
#define BEATCORE_ENVELOPE_H

#include <cstddef>
#include <span>
#include <vector>

namespace beatcore {

/// Envelope points per second: 10 ms apart, so that a 3-minute song's
/// waveform is 18,000 points, small in a vector drawing yet finer than its
/// beats.
inline constexpr double envelope_rate_hz = 100.0;

/// The peak magnitude of mono samples over each 1 / envelope_rate_hz
/// seconds, block by block: point k covers samples
/// floor(k * rate / envelope_rate_hz) up to the next point's first.
class Envelope {
public:
    explicit Envelope(int rate_hz) : rate_hz_(rate_hz) {}

    void push(std::span<const float> block);
    /// Ends the input: the points, the last one over what is left.
    std::vector<float> finish();

private:
    /// The first sample of point k.
    size_t pointStart(size_t k) const;

    int rate_hz_;
    size_t samples_seen_ = 0;
    size_t point_end_ = 0;  // the first sample past the current point
    float peak_ = 0.0f;
    std::vector<float> points_;
};

}  // namespace beatcore

#endif
