// tempo_model.cpp: the state space and its Viterbi decoding.
//
// Each interval's positions live in a ring of tau scores: slot (phi - t) mod
// tau holds position phi at frame t, so advancing every position by one frame
// costs nothing, and the slot a beat ends in at frame t - 1 is the slot the
// next beat starts in at frame t. Per frame the work is the interval changes
// at beat starts and the beat zones' observations: the off-zone observation
// is the same for every state outside the zones, so only the zones' excess
// over it is added. Back-pointers are kept for beat starts only.
#include "tempo_model.h"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "analysis.h"

namespace beatcore {
namespace {

constexpr double seconds_per_minute = 60.0;
/// Frames between checks of the cancel flag.
constexpr size_t cancel_check_frames = 4096;

}  // namespace

TempoModel::TempoModel(double min_bpm, double max_bpm, double frame_rate_fps, double transition_lambda)
    : min_bpm_(min_bpm), max_bpm_(max_bpm), frame_rate_fps_(frame_rate_fps), transition_lambda_(transition_lambda) {
    const auto shortest = static_cast<size_t>(std::max(1.0, std::floor(seconds_per_minute * frame_rate_fps / max_bpm)));
    const auto longest = static_cast<size_t>(std::ceil(seconds_per_minute * frame_rate_fps / min_bpm));
    if (longest - shortest + 1 > std::numeric_limits<uint16_t>::max())
        throw std::invalid_argument("tempo range too wide");
    for (size_t tau = shortest; tau <= longest; ++tau) {
        intervals_.push_back(tau);
        zone_lengths_.push_back((tau + beat_zone_divisor - 1) / beat_zone_divisor);
        state_offsets_.push_back(state_count_);
        state_count_ += tau;
    }
    // Interval changes are weighted, not normalised over each source's
    // destinations: a slow tempo has more intervals within reach, so
    // normalising would charge every one of its beats more than a fast
    // tempo's, and tilt the decoding toward doubled tempi. The weight falls
    // with the distance of the ratio from 1 on either side of `to`, so the
    // sources within the cutoff are a contiguous run of intervals.
    const size_t count = intervals_.size();
    const double log_cutoff = std::log(transition_cutoff);
    transition_begin_.push_back(0);
    for (size_t to = 0; to < count; ++to) {
        first_source_.push_back(count);
        for (size_t from = 0; from < count; ++from) {
            const double ratio = static_cast<double>(intervals_[to]) / static_cast<double>(intervals_[from]);
            const double log_weight = -transition_lambda * std::abs(ratio - 1.0);
            if (log_weight < log_cutoff) continue;
            first_source_.back() = std::min(first_source_.back(), from);
            transition_log_weight_.push_back(log_weight);
        }
        transition_begin_.push_back(transition_log_weight_.size());
    }
}

namespace {

/// The first k maximising ends[k] + weights[k], k < n (n > 0): the maximum
/// by Eigen's vectorised reduction, then the first k reaching it, computed
/// by the same addition.
size_t bestSource(const double *ends, const double *weights, size_t n) {
    const auto length = static_cast<Eigen::Index>(n);
    const double best =
        (Eigen::Map<const Eigen::ArrayXd>(ends, length) + Eigen::Map<const Eigen::ArrayXd>(weights, length)).maxCoeff();
    size_t first = 0;
    while (ends[first] + weights[first] != best) ++first;
    return first;
}

}  // namespace

TempoModel TempoModel::narrowed(double slowest_bpm, double fastest_bpm) const {
    const double low = std::max(min_bpm_, slowest_bpm), high = std::min(max_bpm_, fastest_bpm);
    return low < high ? TempoModel(low, high, frame_rate_fps_, transition_lambda_) : *this;
}

std::vector<size_t> TempoModel::beatFrames(std::span<const float> activation, const std::atomic<bool> &cancel) const {
    const size_t frames = activation.size();
    const size_t count = intervals_.size();
    if (frames == 0) return {};

    std::vector<double> score(state_count_, 0.0);  // uniform start
    std::vector<size_t> rotation(count, 0);        // t mod tau, per interval
    std::vector<double> beat_end(count);
    std::vector<uint16_t> back_pointer(frames * count);  // row t: source interval of each beat start at t
    const double off_zone_share = std::log(static_cast<double>(beat_zone_divisor - 1));

    for (size_t t = 0; t < frames; ++t) {
        if (t % cancel_check_frames == 0 && cancel.load(std::memory_order_relaxed)) throw Cancelled();
        if (t > 0) {
            for (size_t i = 0; i < count; ++i) {
                if (++rotation[i] == intervals_[i]) rotation[i] = 0;
                const size_t start_slot = rotation[i] == 0 ? 0 : intervals_[i] - rotation[i];
                beat_end[i] = score[state_offsets_[i] + start_slot];
            }
            uint16_t *pointers = &back_pointer[t * count];
            for (size_t to = 0; to < count; ++to) {
                const size_t begin = transition_begin_[to];
                const double *weights = &transition_log_weight_[begin];
                const size_t source = bestSource(&beat_end[first_source_[to]], weights, transition_begin_[to + 1] - begin);
                const size_t start_slot = rotation[to] == 0 ? 0 : intervals_[to] - rotation[to];
                score[state_offsets_[to] + start_slot] = beat_end[first_source_[to] + source] + weights[source];
                pointers[to] = static_cast<uint16_t>(first_source_[to] + source);
            }
        }
        // Beat-zone observation, as its excess over the off-zone one.
        const double a = std::clamp(static_cast<double>(activation[t]), static_cast<double>(observation_floor),
                                    1.0 - static_cast<double>(observation_floor));
        const double zone_gain = std::log(a) - std::log(1.0 - a) + off_zone_share;
        for (size_t i = 0; i < count; ++i) {
            const size_t tau = intervals_[i];
            size_t slot = rotation[i] == 0 ? 0 : tau - rotation[i];
            double *ring = &score[state_offsets_[i]];
            for (size_t phi = 0; phi < zone_lengths_[i]; ++phi) {
                ring[slot] += zone_gain;
                if (++slot == tau) slot = 0;
            }
        }
    }

    // The most probable final state, then beat starts back through the pointers.
    size_t best_interval = 0, best_position = 0;
    double best = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < count; ++i) {
        for (size_t slot = 0; slot < intervals_[i]; ++slot) {
            if (score[state_offsets_[i] + slot] > best) {
                best = score[state_offsets_[i] + slot];
                best_interval = i;
                best_position = (slot + rotation[i]) % intervals_[i];
            }
        }
    }
    std::vector<size_t> beats;
    auto beat_start = static_cast<long long>(frames - 1) - static_cast<long long>(best_position);
    size_t interval = best_interval;
    while (beat_start > 0) {
        beats.push_back(static_cast<size_t>(beat_start));
        interval = back_pointer[static_cast<size_t>(beat_start) * count + interval];
        beat_start -= static_cast<long long>(intervals_[interval]);
    }
    // The path may start inside a beat; if frame 0 is in that beat's zone,
    // the beat is heard at the start.
    if (beat_start + static_cast<long long>(zone_lengths_[interval]) > 0) beats.push_back(0);
    std::reverse(beats.begin(), beats.end());
    return beats;
}

}  // namespace beatcore
