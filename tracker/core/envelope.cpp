#include "envelope.h"

#include <cmath>

namespace beatcore {

size_t Envelope::pointStart(size_t k) const {
    return static_cast<size_t>(static_cast<unsigned long long>(k) * static_cast<unsigned long long>(rate_hz_) /
                               static_cast<unsigned long long>(envelope_rate_hz));
}

void Envelope::push(std::span<const float> block) {
    for (const float sample : block) {
        if (samples_seen_ == point_end_) {
            if (samples_seen_ > 0) points_.push_back(peak_);
            peak_ = 0.0f;
            point_end_ = pointStart(points_.size() + 1);
        }
        const float magnitude = std::fabs(sample);
        if (magnitude > peak_) peak_ = magnitude;
        ++samples_seen_;
    }
}

std::vector<float> Envelope::finish() {
    if (samples_seen_ > 0) points_.push_back(peak_);
    samples_seen_ = point_end_ = 0;
    peak_ = 0.0f;
    return std::move(points_);
}

}  // namespace beatcore
