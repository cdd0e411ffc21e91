/*
 * Scores a few multiples of a found tempo by running the tempo model once per multiple, each
 * confined to a narrow band. Scores are computed in parallel, then turned into weights that sum to
 * 1. Models, scores and candidates share one index until the final sort.
 */
#include "tempo_candidates.h"

#include <algorithm>
#include <cmath>

#include "cpu_share.h"
#include "parallel.h"

namespace beatcore {

std::vector<beatcore_tempo_candidate> tempoCandidates(const TempoModel &model, std::span<const float> activation,
                                                      double tempo_bpm, size_t beats, double min_bpm,
                                                      double max_bpm, const std::atomic<bool> &cancel) {
    std::vector<beatcore_tempo_candidate> candidates;
    // A NaN tempo would pass both range comparisons below, since each is false for NaN.
    if (!std::isfinite(tempo_bpm) || beats < 2 || activation.empty()) return candidates;
    std::vector<TempoModel> held;
    for (double level : candidate_levels) {
        const double bpm = tempo_bpm * level;
        if (bpm < min_bpm || bpm > max_bpm) continue;
        held.push_back(model.narrowed(bpm * (1.0 - candidate_tempo_share), bpm * (1.0 + candidate_tempo_share)));
        candidates.push_back({std::round(bpm * 100.0) / 100.0, 0.0});
    }
    if (held.empty()) return candidates;
    // The levels at once, each on one thread as the CPUs allow: a level's
    // few intervals are not worth sharing.
    std::vector<double> scores(held.size());
    const size_t parts = std::min(analysisCpus(), held.size());
    // Each index is handled by one part, which writes only its own score, so no lock is needed.
    inParallel(parts, held.size(), [&](size_t, size_t first, size_t end) {
        for (size_t i = first; i < end; ++i) {
            held[i].beatFrames(activation, cancel, &scores[i], 1);
            // Per beat, so that a long song does not turn every difference into certainty.
            scores[i] /= static_cast<double>(beats);
        }
    });
    const double best = *std::max_element(scores.begin(), scores.end());
    double total = 0.0;
    // Subtracting the best keeps exp from underflowing to zero throughout: scores -1000 and -1001
    // give 1 and 0.37, then weights 0.73 and 0.27.
    for (size_t i = 0; i < scores.size(); ++i) total += candidates[i].weight = std::exp(scores[i] - best);
    for (auto &candidate : candidates) candidate.weight /= total;
    // Equal weights keep the order of candidate_levels.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto &a, const auto &b) { return a.weight > b.weight; });
    return candidates;
}

}  // namespace beatcore
