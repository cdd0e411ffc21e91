// tempo_model.h: beat interval and beat phase from the activation.
//
// Method: a dynamic Bayesian network (a hidden Markov model) whose state is
// (beat interval tau in frames, position phi in the beat). The position
// advances one frame per frame; only when a beat ends may the interval change,
// from tau to tau' with weight exp(-transition_lambda * |tau' / tau - 1|). The first 1 / beat_zone_divisor
// of each beat's positions is the beat zone, where the activation a is the
// observation likelihood; elsewhere it is (1 - a) / (beat_zone_divisor - 1).
// The best state sequence is found by Viterbi decoding in the log domain.
#ifndef BEATCORE_TEMPO_MODEL_H
#define BEATCORE_TEMPO_MODEL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "aligned_vector.h"
#include "source_search.h"

namespace beatcore {

/// Stiffness of tempo changes between consecutive beats: at 100, a 1 %
/// change of interval is e (2.7) times less likely than none. The onsets
/// peak on every note, so their path is held stiff...
inline constexpr double onset_transition_lambda = 100.0;
/// ...the network's beat activation peaks on the beats alone and follows
/// rubato, so its tempo may bend more (the stiffnesses compared:
/// train/EXPERIMENTS.md).
inline constexpr double network_transition_lambda = 45.0;
/// The beat zone is the first 1 / beat_zone_divisor of a beat.
inline constexpr size_t beat_zone_divisor = 16;
/// Threads a decoding is shared among, at most: its intervals are split in
/// blocks of 8, 11 blocks over the default tempo range.
inline constexpr size_t decode_threads = 4;
/// Interval changes weighted less than this are left out of the model.
inline constexpr double transition_cutoff = 1e-12;
/// Activations are clamped to [observation_floor, 1 - observation_floor]:
/// a beat may fall on a frame without an onset (a rest, a held chord), so
/// a beat zone over silence costs a bounded amount instead of ruling the
/// beat out, and one missing onset does not push the path to the
/// subdivisions around it.
inline constexpr float observation_floor = 0.01f;

class TempoModel {
public:
    /// Intervals cover min_bpm..max_bpm at frame_rate_fps; the caller has
    /// checked that 0 < min_bpm < max_bpm. transition_lambda: the stiffness
    /// for the activation decoded (onset_ or network_transition_lambda).
    TempoModel(double min_bpm, double max_bpm, double frame_rate_fps,
               double transition_lambda = onset_transition_lambda);

    /// Frames at which the most probable state sequence starts a beat
    /// (enters position 0), increasing. Stops early with Cancelled when
    /// cancel is raised.
    /// score, when given, receives the path's log score. The decoding is
    /// shared among at most `threads` threads, fewer when the analysis has
    /// fewer CPUs (cpu_share.h); the result is the same whatever their number.
    std::vector<size_t> beatFrames(std::span<const float> activation, const std::atomic<bool> &cancel,
                                   double *score = nullptr, size_t threads = decode_threads) const;

    /// The beat intervals in frames, increasing.
    const std::vector<size_t> &intervals() const { return intervals_; }

    /// The same model over the tempi from slowest_bpm to fastest_bpm that
    /// lie within its own range, over its whole range when none do. With
    /// transition_lambda, at that stiffness instead.
    TempoModel narrowed(double slowest_bpm, double fastest_bpm) const;
    TempoModel narrowed(double slowest_bpm, double fastest_bpm, double transition_lambda) const;

private:
    template <typename Pointer>
    std::vector<size_t> decode(std::span<const float> activation, const std::atomic<bool> &cancel,
                               double *best_score, size_t threads) const;

    double min_bpm_, max_bpm_, frame_rate_fps_, transition_lambda_;
    std::vector<size_t> intervals_;
    std::vector<size_t> zone_lengths_;  // beat-zone positions per interval
    std::vector<size_t> zone_first_;    // [k]: the first interval whose zone is longer than k
    // Transitions into interval d come from the contiguous intervals
    // first_source_[d], ...; into the block of intervals b (source_block b
    // ..), from the blocks of sources sources_of_[b].first .. .end, whose
    // weights into the block's intervals (source_search.h) start at
    // transition_log_weight_[sources_of_[b].row].
    struct SourceBlocks {
        size_t first, end, row;
    };
    std::vector<size_t> first_source_;
    std::vector<SourceBlocks> sources_of_;
    AlignedVector<double> transition_log_weight_;
    size_t max_sources_ = 0;  // the most sources of any interval

    /// The end of each part of the intervals that threads share in
    /// decoding an activation of `frames`, at most one part per thread.
    std::vector<size_t> columnParts(size_t frames, size_t threads) const;
};

}  // namespace beatcore

#endif
