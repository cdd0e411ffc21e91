#include "downmix.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace beatcore {
namespace {

/// A sample, or silence where it is not a finite number (NaN compares false).
float finite(float sample) { return std::fabs(sample) <= std::numeric_limits<float>::max() ? sample : 0.0f; }

/// Sums of products over a block, kept in independent lanes so that the
/// compiler can hold them in one vector register each.
constexpr size_t lanes = 8;

struct Correlation {
    double together = 0.0;  // mix . channel
    double mix = 0.0;       // mix . mix
    double channel = 0.0;   // channel . channel
};

/// Copies samples into channel, non-finite ones as silence, and correlates
/// them with the mix.
Correlation copyAndCorrelate(const float *samples, std::span<float> channel, std::span<const float> mix) {
    float together[lanes] = {}, mix_energy[lanes] = {}, channel_energy[lanes] = {};
    const size_t count = channel.size(), whole = count - count % lanes;
    for (size_t n = 0; n < whole; n += lanes)
        for (size_t k = 0; k < lanes; ++k) {
            const float x = finite(samples[n + k]), m = mix[n + k];
            channel[n + k] = x;
            together[k] += m * x;
            mix_energy[k] += m * m;
            channel_energy[k] += x * x;
        }
    for (size_t n = whole; n < count; ++n) {
        const float x = finite(samples[n]), m = mix[n];
        channel[n] = x;
        together[0] += m * x;
        mix_energy[0] += m * m;
        channel_energy[0] += x * x;
    }
    Correlation sums;
    for (size_t k = 0; k < lanes; ++k) {
        sums.together += static_cast<double>(together[k]);
        sums.mix += static_cast<double>(mix_energy[k]);
        sums.channel += static_cast<double>(channel_energy[k]);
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
    for (size_t c = 1; c < channels.size(); ++c) addChannel(channels[c], signs_[c]);
    if (channels.size() > 1) {
        const float scale = 1.0f / static_cast<float>(channels.size());
        for (float &sample : mono_) sample *= scale;
    }
    return mono_;
}

void Downmix::addChannel(const float *samples, ChannelSign &sign) {
    const Correlation sums = copyAndCorrelate(samples, channel_, mono_);
    const double energies = std::sqrt(sums.mix * sums.channel);
    if (energies > 0.0) {
        if (static_cast<double>(sign.target) * sums.together < -opposite_phase_correlation * energies)
            sign.target = -sign.target;
        if (!sign.decided) sign.current = sign.target;
        sign.decided = true;
    }
    size_t n = 0;
    for (; n < mono_.size() && sign.current != sign.target; ++n) {
        sign.current = std::clamp(sign.target, sign.current - sign_step_, sign.current + sign_step_);
        mono_[n] += sign.current * channel_[n];
    }
    for (; n < mono_.size(); ++n) mono_[n] += sign.target * channel_[n];  // settled: the common case
}

}  // namespace beatcore
