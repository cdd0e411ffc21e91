// downmix.h: several channels to one that they cannot cancel in.
#ifndef BEATCORE_DOWNMIX_H
#define BEATCORE_DOWNMIX_H

#include <cstddef>
#include <span>
#include <vector>

namespace beatcore {

/// A channel whose correlation with the mix of the channels before it falls
/// below minus this is added with its sign turned: two channels in
/// opposite phase (R = -L) would otherwise sum to silence.
inline constexpr double opposite_phase_correlation = 0.5;
/// Time over which a channel's sign turns once it has been set, so that the
/// turn adds no click of its own.
inline constexpr double sign_turn_seconds = 0.02;

/// Mixes blocks of planar channels to mono: the mean of the channels, each
/// with the sign that adds it to the others rather than cancels it, decided
/// block by block. Samples that are not finite (NaN, infinity) count as
/// silence.
class Downmix {
public:
    explicit Downmix(double rate_hz);

    /// The mix of `frames` samples of each channel; valid until the next call.
    std::span<const float> mix(std::span<const float *const> channels, size_t frames);

private:
    struct ChannelSign {
        bool decided = false;  // set by the first block where the channel and the mix both sound
        float target = 1.0f;
        float current = 1.0f;
    };
    /// Adds a channel to the mix with its sign, scaling the sums by scale.
    void addChannel(const float *samples, ChannelSign &sign, float scale);

    float sign_step_;  // the most a sign moves per sample
    std::vector<ChannelSign> signs_;
    std::vector<float> mono_;
    std::vector<float> channel_;  // one channel, non-finite samples zeroed
};

}  // namespace beatcore

#endif
