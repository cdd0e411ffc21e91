// tempo_model.cpp: the state space and its Viterbi decoding.
//
// A beat's positions past its beat zone add nothing but the off-zone
// observation, the same for every state, so a beat is decoded as its
// start: the score on entering position 0 at frame s, plus the zones'
// excess over the off-zone observation for its first frames, is its score
// on leaving its last position at frame s + tau - 1, from which it may
// enter the next beat's start. Per frame the work is the interval changes
// at beat starts and the beat zones' observations, in the same sums in the
// same order as state after state. The interval changes into a block of
// intervals are compared side by side, a block of sources at a time, with
// the same choice among equal ones (the first) as one source after another
// (source_search.h). Back-pointers are kept for beat starts only, each as
// the source's place among the interval's sources.
#include "tempo_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "analysis.h"
#include "cpu_share.h"
#include "lockstep.h"
#include "source_search.h"

namespace beatcore {
namespace {

constexpr double seconds_per_minute = 60.0;
// Blocks start on a cache line: their arrays are AlignedVectors, and a
// block is one line long.
static_assert(source_block * sizeof(double) == cache_line_bytes);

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
    // sources within the cutoff are a contiguous run of intervals.
    const size_t count = intervals_.size();
    const double log_cutoff = std::log(transition_cutoff);
    const auto logWeight = [&](size_t to, size_t from) {
        const double ratio = static_cast<double>(intervals_[to]) / static_cast<double>(intervals_[from]);
        return -transition_lambda * std::abs(ratio - 1.0);
    };
    std::vector<size_t> end_source;
    for (size_t to = 0; to < count; ++to) {
        size_t first = count, end = 0;
        for (size_t from = 0; from < count; ++from) {
            if (logWeight(to, from) < log_cutoff) continue;
            first = std::min(first, from);
            end = from + 1;
        }
        first_source_.push_back(first);
        end_source.push_back(end);
        max_sources_ = std::max(max_sources_, end - first);
    }
    // The runs into a block of intervals are joined and widened to whole
    // blocks of sources, with weights of -inf, which never win; each
    // source's weights into the block's intervals lie side by side.
    for (size_t first_to = 0; first_to < count; first_to += source_block) {
        const size_t end_to = std::min(count, first_to + source_block);
        const size_t first = *std::min_element(&first_source_[first_to], &first_source_[end_to - 1] + 1);
        const size_t end = *std::max_element(&end_source[first_to], &end_source[end_to - 1] + 1);
        const SourceBlocks sources = {first / source_block, blockCount(end), transition_log_weight_.size()};
        sources_of_.push_back(sources);
        for (size_t from = sources.first * source_block; from < sources.end * source_block; ++from) {
            for (size_t to = first_to; to < first_to + source_block; ++to) {
                const double log_weight =
                    to < count && from < count ? logWeight(to, from) : -std::numeric_limits<double>::infinity();
                transition_log_weight_.push_back(log_weight < log_cutoff ? -std::numeric_limits<double>::infinity()
                                                                         : log_weight);
            }
        }
    }
}

TempoModel TempoModel::narrowed(double slowest_bpm, double fastest_bpm) const {
    return narrowed(slowest_bpm, fastest_bpm, transition_lambda_);
}

TempoModel TempoModel::narrowed(double slowest_bpm, double fastest_bpm, double transition_lambda) const {
    const double low = std::max(min_bpm_, slowest_bpm), high = std::min(max_bpm_, fastest_bpm);
    if (low < high) return TempoModel(low, high, frame_rate_fps_, transition_lambda);
    return TempoModel(min_bpm_, max_bpm_, frame_rate_fps_, transition_lambda);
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
/// Blocks of sources a thread compares, at least, for each frame: a step
/// of a narrow tempo range is too little work to share, and its threads
/// would spend it waiting for each other.
constexpr size_t min_blocks_per_thread = 12;

}  // namespace

std::vector<size_t> TempoModel::columnParts(size_t frames, size_t threads) const {
    // Whole blocks of intervals, each of its own cache line in a row of
    // beat ends, weighed by the blocks of sources they compare.
    const size_t count = intervals_.size();
    size_t total = 0;
    for (const SourceBlocks &sources : sources_of_) total += sources.end - sources.first;
    threads = frames < min_frames_for_threads
                  ? 1
                  : std::clamp<size_t>(std::min(analysisCpus(), total / min_blocks_per_thread), 1, threads);
    std::vector<size_t> ends;
    size_t done = 0;
    for (size_t first = 0; first < count; first += source_block) {
        const SourceBlocks &sources = sources_of_[first / source_block];
        done += sources.end - sources.first;
        if (done * threads >= total * (ends.size() + 1)) ends.push_back(std::min(count, first + source_block));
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
    const SourceSearch &search = fastestSourceSearch();
    const size_t steps = (frames - 1 + step_frames - 1) / step_frames;
    inLockstep(part_ends.size(), steps, [&](size_t part, size_t step) {
        if (part == 0 && cancel.load(std::memory_order_relaxed)) throw Cancelled();
        const size_t first_to = part == 0 ? 0 : part_ends[part - 1], end_to = part_ends[part];
        const size_t first_frame = 1 + step * step_frames, end = std::min(frames, first_frame + step_frames);
        std::vector<double> beats(count);  // scores at the end of the zones
        for (size_t t = first_frame; t < end; ++t) {
            const size_t row = t % rows;
            const double *ends = &beat_end[row * width];
            Pointer *pointers = &back_pointer[t * count];
            double *starts = &start_score[row * count];
            for (size_t first = first_to; first < end_to; first += source_block) {
                const SourceBlocks &blocks = sources_of_[first / source_block];
                size_t sources[source_block];
                double sums[source_block];
                search.best({&transition_log_weight_[blocks.row], blocks.first, blocks.end}, ends, sources, sums);
                for (size_t to = first; to < std::min(end_to, first + source_block); ++to) {
                    pointers[to] = static_cast<Pointer>(sources[to - first] - first_source_[to]);
                    starts[to] = sums[to - first];
                }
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
