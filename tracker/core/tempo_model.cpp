// tempo_model.cpp: the state space and its Viterbi decoding.
//
// Each interval's positions live in a ring of tau scores: slot (phi - t) mod
// tau holds position phi at frame t, so advancing every position by one frame
// costs nothing, and the slot a beat ends in at frame t - 1 is the slot the
// next beat starts in at frame t. Per frame the work is the interval changes
// at beat starts and the beat zones' observations: the off-zone observation
// is the same for every state outside the zones, so only the zones' excess
// over it is added. The interval changes are compared a block of sources at
// a time, with the same sums and the same choice among equal ones (the
// first) as one source after another. Back-pointers are kept for beat starts only, each as
// the source's place among the interval's sources.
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
/// Sources compared together, as whole vectors of doubles.
constexpr size_t source_block = 8;
using BlockArray = Eigen::Array<double, source_block, 1>;
// Blocks start on a cache line: their arrays are AlignedVectors, and a
// block is one line long.
static_assert(source_block * sizeof(double) == cache_line_bytes);
using Block = Eigen::Map<const BlockArray, Eigen::Aligned64>;

size_t blockCount(size_t intervals) { return (intervals + source_block - 1) / source_block; }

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
    // sources within the cutoff are a contiguous run of intervals. Each
    // run is widened to whole blocks with weights of -inf, which never win.
    const size_t count = intervals_.size();
    const double log_cutoff = std::log(transition_cutoff);
    for (size_t to = 0; to < count; ++to) {
        std::vector<double> weights(blockCount(count) * source_block, -std::numeric_limits<double>::infinity());
        size_t first = count, end = 0;
        for (size_t from = 0; from < count; ++from) {
            const double ratio = static_cast<double>(intervals_[to]) / static_cast<double>(intervals_[from]);
            const double log_weight = -transition_lambda * std::abs(ratio - 1.0);
            if (log_weight < log_cutoff) continue;
            first = std::min(first, from);
            end = from + 1;
            weights[from] = log_weight;
        }
        first_source_.push_back(first);
        max_sources_ = std::max(max_sources_, end - first);
        first_block_.push_back(first / source_block);
        end_block_.push_back(blockCount(end));
        weight_row_.push_back(transition_log_weight_.size());
        for (size_t k = first_block_.back() * source_block; k < end_block_.back() * source_block; ++k)
            transition_log_weight_.push_back(weights[k]);
    }
}

std::pair<size_t, double> TempoModel::bestSource(size_t to, const double *beat_end) const {
    // The best sum by a running maximum over whole blocks, in vectors
    // without a branch; then the first source reaching it, looked for
    // among the sums only in the first block whose maximum it is.
    const double *weights = &transition_log_weight_[weight_row_[to]];  // from the first block's first source on
    const double *ends = beat_end + first_block_[to] * source_block;
    const size_t blocks = end_block_[to] - first_block_[to];
    BlockArray top = Block(ends) + Block(weights);
    for (size_t b = 1; b < blocks; ++b)
        top = (Block(ends + b * source_block) + Block(weights + b * source_block)).max(top);
    const double best = top.maxCoeff();
    size_t b = 0;
    while ((Block(ends + b * source_block) + Block(weights + b * source_block)).maxCoeff() != best) ++b;
    size_t k = b * source_block;
    while (ends[k] + weights[k] != best) ++k;
    return {first_block_[to] * source_block + k, best};
}

namespace {

/// Adds gain to the count slots of a ring of tau from slot on, wrapping
/// once: two contiguous runs the compiler vectorises.
void addToRing(double *ring, size_t tau, size_t slot, size_t count, double gain) {
    const size_t before_wrap = std::min(count, tau - slot);
    for (size_t k = 0; k < before_wrap; ++k) ring[slot + k] += gain;
    for (size_t k = 0; k < count - before_wrap; ++k) ring[k] += gain;
}

}  // namespace

TempoModel TempoModel::narrowed(double slowest_bpm, double fastest_bpm) const {
    const double low = std::max(min_bpm_, slowest_bpm), high = std::min(max_bpm_, fastest_bpm);
    return low < high ? TempoModel(low, high, frame_rate_fps_, transition_lambda_) : *this;
}

std::vector<size_t> TempoModel::beatFrames(std::span<const float> activation, const std::atomic<bool> &cancel,
                                           double *score) const {
    // A back-pointer is the source's place among its interval's sources,
    // which fits a byte in the usual tempo ranges: an hour at 100 frames a
    // second and 84 intervals keeps 30 MB of them.
    if (max_sources_ <= std::numeric_limits<uint8_t>::max() + size_t{1})
        return decode<uint8_t>(activation, cancel, score);
    return decode<uint16_t>(activation, cancel, score);
}

template <typename Pointer>
std::vector<size_t> TempoModel::decode(std::span<const float> activation, const std::atomic<bool> &cancel,
                                       double *best_score) const {
    const size_t frames = activation.size();
    const size_t count = intervals_.size();
    if (frames == 0) return {};

    std::vector<double> score(state_count_, 0.0);  // uniform start
    std::vector<size_t> start_slot(count, 0);      // the slot of position 0 at this frame, per interval
    // Beat ends of whole blocks of intervals, the ones past the last -inf.
    AlignedVector<double> beat_end(blockCount(count) * source_block, -std::numeric_limits<double>::infinity());
    std::vector<Pointer> back_pointer(frames * count);  // row t: each beat start's source, from first_source_
    const double off_zone_share = std::log(static_cast<double>(beat_zone_divisor - 1));

    for (size_t t = 0; t < frames; ++t) {
        if (t % cancel_check_frames == 0 && cancel.load(std::memory_order_relaxed)) throw Cancelled();
        if (t > 0) {
            for (size_t i = 0; i < count; ++i) {
                // Position 0 moves back one slot a frame, onto the slot the last position held.
                start_slot[i] = start_slot[i] == 0 ? intervals_[i] - 1 : start_slot[i] - 1;
                beat_end[i] = score[state_offsets_[i] + start_slot[i]];
            }
            Pointer *pointers = &back_pointer[t * count];
            for (size_t to = 0; to < count; ++to) {
                const auto [source, best] = bestSource(to, beat_end.data());
                score[state_offsets_[to] + start_slot[to]] = best;
                pointers[to] = static_cast<Pointer>(source - first_source_[to]);
            }
        }
        // Beat-zone observation, as its excess over the off-zone one.
        const double a = std::clamp(static_cast<double>(activation[t]), static_cast<double>(observation_floor),
                                    1.0 - static_cast<double>(observation_floor));
        const double zone_gain = std::log(a) - std::log(1.0 - a) + off_zone_share;
        for (size_t i = 0; i < count; ++i)
            addToRing(&score[state_offsets_[i]], intervals_[i], start_slot[i], zone_lengths_[i], zone_gain);
    }

    // The most probable final state, then beat starts back through the pointers.
    size_t best_interval = 0, best_position = 0;
    double best = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < count; ++i) {
        const size_t tau = intervals_[i];
        for (size_t slot = 0; slot < tau; ++slot) {
            if (score[state_offsets_[i] + slot] > best) {
                best = score[state_offsets_[i] + slot];
                best_interval = i;
                best_position = (slot + tau - start_slot[i]) % tau;
            }
        }
    }
    if (best_score != nullptr) *best_score = best;
    std::vector<size_t> beats;
    auto beat_start = static_cast<long long>(frames - 1) - static_cast<long long>(best_position);
    size_t interval = best_interval;
    while (beat_start > 0) {
        beats.push_back(static_cast<size_t>(beat_start));
        interval = first_source_[interval] + back_pointer[static_cast<size_t>(beat_start) * count + interval];
        beat_start -= static_cast<long long>(intervals_[interval]);
    }
    // The path may start inside a beat; if frame 0 is in that beat's zone,
    // the beat is heard at the start.
    if (beat_start + static_cast<long long>(zone_lengths_[interval]) > 0) beats.push_back(0);
    std::reverse(beats.begin(), beats.end());
    return beats;
}

}  // namespace beatcore
