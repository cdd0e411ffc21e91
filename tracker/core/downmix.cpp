#include "downmix.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "floats4.h"

namespace beatcore {
namespace {

/// A sample, or silence where it is not a finite number (NaN compares false).
float finite(float sample) { return std::fabs(sample) <= std::numeric_limits<float>::max() ? sample : 0.0f; }
Floats4 finite(Floats4 samples) {
    const Ints4 magnitude = reinterpret_cast<Ints4>(samples) & 0x7fffffff;
    const Ints4 keep = reinterpret_cast<Floats4>(magnitude) <= std::numeric_limits<float>::max();
    return reinterpret_cast<Floats4>(reinterpret_cast<Ints4>(samples) & keep);
}

/// Sums of products over a block, kept in independent lanes (two vectors
/// of four), in the order of the samples within each lane.
constexpr size_t lanes = 8;

struct Correlation {
    double together = 0.0;  // mix . channel
    double mix = 0.0;       // mix . mix
    double channel = 0.0;   // channel . channel
};

/// Copies samples into channel, non-finite ones as silence, and correlates
/// them with the mix.
Correlation copyAndCorrelate(const float *samples, std::span<float> channel, std::span<const float> mix) {
    Floats4 together[2] = {}, mix_energy[2] = {}, channel_energy[2] = {};
    const size_t count = channel.size(), whole = count - count % lanes;
    for (size_t n = 0; n < whole; n += lanes)
        for (size_t half = 0; half < 2; ++half) {
            const size_t at = n + 4 * half;
            const Floats4 x = finite(load4(samples + at)), m = load4(mix.data() + at);
            store4(channel.data() + at, x);
            together[half] += m * x;
            mix_energy[half] += m * m;
            channel_energy[half] += x * x;
        }
    float lane_sums[3][lanes];
    for (size_t half = 0; half < 2; ++half) {
        store4(lane_sums[0] + 4 * half, together[half]);
        store4(lane_sums[1] + 4 * half, mix_energy[half]);
        store4(lane_sums[2] + 4 * half, channel_energy[half]);
    }
    for (size_t n = whole; n < count; ++n) {
        const float x = finite(samples[n]), m = mix[n];
        channel[n] = x;
        lane_sums[0][0] += m * x;
        lane_sums[1][0] += m * m;
        lane_sums[2][0] += x * x;
    }
    Correlation sums;
    for (size_t k = 0; k < lanes; ++k) {
        sums.together += static_cast<double>(lane_sums[0][k]);
        sums.mix += static_cast<double>(lane_sums[1][k]);
        sums.channel += static_cast<double>(lane_sums[2][k]);
    }
    return sums;
}

}  // namespace

Downmix::Downmix(double rate_hz)
    : sign_step_(static_cast<float>(2.0 / std::max(1.0, sign_turn_seconds * rate_hz))) {}

std::span<const float> Downmix::mix(std::span<const float *const> channels, size_t frames) {
    mono_.resize(frames);
    channel_.resize(frames);
    signs_.resize(channels.size());
    if (channels.empty()) {
        std::fill(mono_.begin(), mono_.end(), 0.0f);
        return mono_;
    }
    for (size_t n = 0; n < frames; ++n) mono_[n] = finite(channels[0][n]);
    // The mean's scale goes with the last channel's sum, in the same pass.
    const float scale = 1.0f / static_cast<float>(channels.size());
    for (size_t c = 1; c < channels.size(); ++c)
        addChannel(channels[c], signs_[c], c + 1 == channels.size() ? scale : 1.0f);
    return mono_;
}

void Downmix::addChannel(const float *samples, ChannelSign &sign, float scale) {
    const Correlation sums = copyAndCorrelate(samples, channel_, mono_);
    const double energies = std::sqrt(sums.mix * sums.channel);
    if (energies > 0.0) {
        if (static_cast<double>(sign.target) * sums.together < -opposite_phase_correlation * energies)
            sign.target = -sign.target;
        if (!sign.decided) sign.current = sign.target;
        sign.decided = true;
    }
    // Scaling by 1 rounds nothing, so the sums are the same as scaled apart.
    size_t n = 0;
    for (; n < mono_.size() && sign.current != sign.target; ++n) {
        sign.current = std::clamp(sign.target, sign.current - sign_step_, sign.current + sign_step_);
        mono_[n] = (mono_[n] + sign.current * channel_[n]) * scale;
    }
    const float target = sign.target;  // settled: the common case
    float *mono = mono_.data();
    const float *channel = channel_.data();
    for (const size_t count = mono_.size(); n < count; ++n) mono[n] = (mono[n] + target * channel[n]) * scale;
}

}  // namespace beatcore
