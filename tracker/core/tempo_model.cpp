// tempo_model.cpp: the state space and its Viterbi decoding.
//
// A beat's positions past its beat zone add nothing but the off-zone
// observation, the same for every state, so a beat is decoded as its
// start: the score on entering position 0 at frame s, plus the zones'
// excess over the off-zone observation for its first frames, is its score
// on leaving its last position at frame s + tau - 1, from which it may
// enter the next beat's start. Per frame the work is the interval changes
// at beat starts and the beat zones' observations, in the same sums in the
// same order as state after state. The interval changes are compared a
// block of sources at a time, passing over blocks that cannot hold the
// best, with the same choice among equal ones (the first) as one source
// after another. Back-pointers are kept for beat starts only, each as the
// source's place among the interval's sources.
#include "tempo_model.h"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "analysis.h"
#include "cpu_share.h"
#include "lockstep.h"

namespace beatcore {
namespace {

constexpr double seconds_per_minute = 60.0;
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
    }
    for (size_t k = 0; k < zone_lengths_.back(); ++k)
        zone_first_.push_back(static_cast<size_t>(
            std::find_if(zone_lengths_.begin(), zone_lengths_.end(), [&](size_t zone) { return zone > k; }) -
            zone_lengths_.begin()));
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
        for (size_t b = first_block_.back(); b < end_block_.back(); ++b)
            weight_top_.push_back(*std::max_element(&weights[b * source_block], &weights[(b + 1) * source_block]));
    }
}

std::pair<size_t, double> TempoModel::bestSource(size_t to, const double *beat_end, const double *end_top) const {
    // The interval's own block of sources first (its tempo held is often
    // the best), then the later blocks and the earlier ones, nearest first.
    // A block whose greatest beat end plus its greatest weight falls short
    // of the best sum so far holds no sum that could reach the best (sums
    // round monotonically) and is passed over. The first source reaching
    // the best is then looked for in the first block whose maximum it is.
    const size_t first = first_block_[to], blocks = end_block_[to] - first;
    const double *weights = &transition_log_weight_[weight_row_[to]];  // from the first block's first source on
    const double *weight_top = &weight_top_[weight_row_[to] / source_block];
    const double *ends = beat_end + first * source_block;
    const double *tops = end_top + first;
    const auto sums = [&](size_t b) { return Block(ends + b * source_block) + Block(weights + b * source_block); };
    const size_t own = to / source_block - first;
    double best = sums(own).maxCoeff();
    size_t best_block = own;
    for (size_t b = own + 1; b < blocks; ++b) {
        if (tops[b] + weight_top[b] < best) continue;
        const double top = sums(b).maxCoeff();
        if (top > best) best = top, best_block = b;
    }
    for (size_t b = own; b-- > 0;) {  // an equal maximum here is an earlier one
        if (tops[b] + weight_top[b] < best) continue;
        const double top = sums(b).maxCoeff();
        if (top >= best) best = top, best_block = b;
    }
    size_t k = best_block * source_block;
    while (ends[k] + weights[k] != best) ++k;
    return {first * source_block + k, best};
}

TempoModel TempoModel::narrowed(double slowest_bpm, double fastest_bpm) const {
    const double low = std::max(min_bpm_, slowest_bpm), high = std::min(max_bpm_, fastest_bpm);
    return low < high ? TempoModel(low, high, frame_rate_fps_, transition_lambda_) : *this;
}

std::vector<size_t> TempoModel::beatFrames(std::span<const float> activation, const std::atomic<bool> &cancel,
                                           double *score, size_t threads) const {
    // A back-pointer is the source's place among its interval's sources,
    // which fits a byte in the usual tempo ranges: an hour at 100 frames a
    // second and 84 intervals keeps 30 MB of them.
    if (max_sources_ <= std::numeric_limits<uint8_t>::max() + size_t{1})
        return decode<uint8_t>(activation, cancel, score, threads);
    return decode<uint16_t>(activation, cancel, score, threads);
}

namespace {

/// Frames below which the decoding is not shared among threads.
constexpr size_t min_frames_for_threads = 1000;

}  // namespace

std::vector<size_t> TempoModel::columnParts(size_t frames, size_t threads) const {
    // Whole blocks of intervals, each of its own cache line in a row of
    // beat ends, weighed by the blocks of sources they compare.
    const size_t count = intervals_.size();
    threads = frames < min_frames_for_threads ? 1 : std::clamp<size_t>(analysisCpus(), 1, threads);
    size_t total = 0;
    for (size_t to = 0; to < count; ++to) total += end_block_[to] - first_block_[to];
    std::vector<size_t> ends;
    size_t done = 0;
    for (size_t first = 0; first < count; first += source_block) {
        const size_t end = std::min(count, first + source_block);
        for (size_t to = first; to < end; ++to) done += end_block_[to] - first_block_[to];
        if (done * threads >= total * (ends.size() + 1)) ends.push_back(end);
    }
    return ends;
}

namespace {

/// The beat-zone observation of each frame, as its excess over the off-zone one.
std::vector<double> zoneGains(std::span<const float> activation) {
    const double off_zone_share = std::log(static_cast<double>(beat_zone_divisor - 1));
    std::vector<double> gains;
    gains.reserve(activation.size());
    for (float value : activation) {
        const double a = std::clamp(static_cast<double>(value), static_cast<double>(observation_floor),
                                    1.0 - static_cast<double>(observation_floor));
        gains.push_back(std::log(a) - std::log(1.0 - a) + off_zone_share);
    }
    return gains;
}

/// A beat's score at a beat start plus the zone gains of frames [first,
/// end), added one frame after another as the frames pass.
double throughZone(double score, const std::vector<double> &gains, long long first, long long end) {
    for (long long t = std::max(first, 0LL); t < end; ++t) score += gains[static_cast<size_t>(t)];
    return score;
}

}  // namespace

template <typename Pointer>
std::vector<size_t> TempoModel::decode(std::span<const float> activation, const std::atomic<bool> &cancel,
                                       double *best_score, size_t threads) const {
    if (cancel.load(std::memory_order_relaxed)) throw Cancelled();
    const size_t frames = activation.size();
    const size_t count = intervals_.size();
    if (frames == 0) return {};
    const std::vector<double> gains = zoneGains(activation);
    const auto end_frame = static_cast<long long>(frames);

    // A beat started at frame s in interval i ends at frame s + tau_i - 1,
    // when it may enter a beat starting at s + tau_i. Both rings hold
    // rows_ frames: a row of beat ends (whole blocks of sources, -inf past
    // the last) and one of beat-start scores, per frame.
    const size_t step_frames = intervals_.front();
    const size_t rows = intervals_.back() + step_frames;
    const size_t width = blockCount(count) * source_block;
    AlignedVector<double> beat_end(rows * width, -std::numeric_limits<double>::infinity());
    std::vector<double> start_score(rows * count, 0.0);
    std::vector<Pointer> back_pointer(frames * count);  // row t: each beat start's source, from first_source_
    const auto endOf = [&](size_t i, long long start) {
        return throughZone(start > 0 ? start_score[static_cast<size_t>(start) % rows * count + i] : 0.0, gains, start,
                           std::min(start + static_cast<long long>(zone_lengths_[i]), end_frame));
    };
    // Uniform start: at frame 0 every position scores 0, as a beat started
    // at frame -position would.
    for (size_t i = 0; i < count; ++i)
        for (long long start = 1 - static_cast<long long>(intervals_[i]); start <= 0; ++start)
            beat_end[static_cast<size_t>(start + static_cast<long long>(intervals_[i])) * width + i] = endOf(i, start);

    // Beats starting at frames closer than the shortest interval enter each
    // other's ends not at all: a step of that many frames, each interval's
    // beat starts at once, depends only on the steps before, and its
    // intervals are shared among the threads in whole blocks of columns.
    const std::vector<size_t> part_ends = columnParts(frames, threads);
    const size_t steps = (frames - 1 + step_frames - 1) / step_frames;
    inLockstep(part_ends.size(), steps, [&](size_t part, size_t step) {
        if (part == 0 && cancel.load(std::memory_order_relaxed)) throw Cancelled();
        const size_t first_to = part == 0 ? 0 : part_ends[part - 1], end_to = part_ends[part];
        const size_t first_frame = 1 + step * step_frames, end = std::min(frames, first_frame + step_frames);
        std::vector<double> end_top(width / source_block);  // each block's greatest beat end
        std::vector<double> beats(count);                   // scores at the end of the zones
        for (size_t t = first_frame; t < end; ++t) {
            const size_t row = t % rows;
            const double *ends = &beat_end[row * width];
            for (size_t b = 0; b < width / source_block; ++b) end_top[b] = Block(ends + b * source_block).maxCoeff();
            Pointer *pointers = &back_pointer[t * count];
            double *starts = &start_score[row * count];
            for (size_t to = first_to; to < end_to; ++to) {
                const auto [source, best] = bestSource(to, ends, end_top.data());
                pointers[to] = static_cast<Pointer>(source - first_source_[to]);
                starts[to] = best;
            }
            // Each beat through its zone; zones lengthen with the interval,
            // so the intervals whose zone reaches frame t + k are the last ones.
            std::copy(starts + first_to, starts + end_to, beats.begin() + static_cast<std::ptrdiff_t>(first_to));
            for (size_t k = 0; k < zone_lengths_.back() && t + k < frames; ++k) {
                const double gain = gains[t + k];
                for (size_t to = std::max(first_to, zone_first_[k]); to < end_to; ++to) beats[to] += gain;
            }
            for (size_t to = first_to; to < end_to; ++to) {
                const size_t end_row = row + intervals_[to];
                beat_end[(end_row < rows ? end_row : end_row - rows) * width + to] = beats[to];
            }
        }
    });

    // The most probable final state, then beat starts back through the
    // pointers. Ties go to the first state in the order the positions
    // would lie in a ring of tau slots whose slot 0 held position 0 at
    // frame 0 and moved one position a frame.
    size_t best_interval = 0, best_position = 0;
    double best = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < count; ++i) {
        const size_t tau = intervals_[i];
        const size_t start_slot = (tau - (frames - 1) % tau) % tau;
        for (size_t slot = 0; slot < tau; ++slot) {
            const size_t position = (slot + tau - start_slot) % tau;
            const double score = endOf(i, end_frame - 1 - static_cast<long long>(position));
            if (score > best) {
                best = score;
                best_interval = i;
                best_position = position;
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
