#include "envelope.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace beatcore {
namespace {

/// The largest of `peak` and the samples' magnitudes, a NaN passed over
/// (as by the comparison magnitude > peak).
float peakOf(std::span<const float> samples, float peak) {
    size_t i = 0;
#if defined(__SSE2__)
    // Eight at a time in two running maxima: maxps(a, b) gives b unless
    // a > b, so a NaN magnitude in a passes over there too.
    const __m128 sign = _mm_set1_ps(-0.0f);
    __m128 even = _mm_set1_ps(peak), odd = even;
    for (; i + 8 <= samples.size(); i += 8) {
        even = _mm_max_ps(_mm_andnot_ps(sign, _mm_loadu_ps(samples.data() + i)), even);
        odd = _mm_max_ps(_mm_andnot_ps(sign, _mm_loadu_ps(samples.data() + i + 4)), odd);
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, _mm_max_ps(even, odd));
    for (const float lane : lanes) peak = std::max(peak, lane);
#endif
    for (; i < samples.size(); ++i) {
        const float magnitude = std::fabs(samples[i]);
        if (magnitude > peak) peak = magnitude;
    }
    return peak;
}

}  // namespace

size_t Envelope::pointStart(size_t k) const {
    return static_cast<size_t>(static_cast<unsigned long long>(k) * static_cast<unsigned long long>(rate_hz_) /
                               static_cast<unsigned long long>(envelope_rate_hz));
}

void Envelope::push(std::span<const float> block) {
    while (!block.empty()) {
        if (samples_seen_ == point_end_) {
            if (samples_seen_ > 0) points_.push_back(peak_);
            peak_ = 0.0f;
            point_end_ = pointStart(points_.size() + 1);
        }
        // The rest of the point, or of the block (all of it past an empty point,
        // as at rates under envelope_rate_hz).
        const size_t take =
            point_end_ > samples_seen_ ? std::min(block.size(), point_end_ - samples_seen_) : block.size();
        peak_ = peakOf(block.first(take), peak_);
        samples_seen_ += take;
        block = block.subspan(take);
    }
}

std::vector<float> Envelope::finish() {
    if (samples_seen_ > 0) points_.push_back(peak_);
    samples_seen_ = point_end_ = 0;
    peak_ = 0.0f;
    return std::move(points_);
}

}  // namespace beatcore
