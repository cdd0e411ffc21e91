#include "downmix.h"

#include <algorithm>
#include <cmath>

namespace beatcore {
namespace {

/// Copies samples, non-finite ones as silence.
void copyFinite(const float *samples, std::span<float> out) {
    for (size_t n = 0; n < out.size(); ++n) out[n] = std::isfinite(samples[n]) ? samples[n] : 0.0f;
}

double dot(std::span<const float> a, std::span<const float> b) {
    double sum = 0.0;
    for (size_t n = 0; n < a.size(); ++n) sum += static_cast<double>(a[n]) * static_cast<double>(b[n]);
    return sum;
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
    copyFinite(channels[0], mono_);
    for (size_t c = 1; c < channels.size(); ++c) addChannel(channels[c], signs_[c]);
    if (channels.size() > 1) {
        const float scale = 1.0f / static_cast<float>(channels.size());
        for (float &sample : mono_) sample *= scale;
    }
    return mono_;
}

void Downmix::addChannel(const float *samples, ChannelSign &sign) {
    copyFinite(samples, channel_);
    const double together = dot(mono_, channel_);
    const double energies = std::sqrt(dot(mono_, mono_) * dot(channel_, channel_));
    if (energies > 0.0) {
        if (static_cast<double>(sign.target) * together < -opposite_phase_correlation * energies)
            sign.target = -sign.target;
        if (!sign.decided) sign.current = sign.target;
        sign.decided = true;
    }
    for (size_t n = 0; n < mono_.size(); ++n) {
        sign.current = std::clamp(sign.target, sign.current - sign_step_, sign.current + sign_step_);
        mono_[n] += sign.current * channel_[n];
    }
}

}  // namespace beatcore
