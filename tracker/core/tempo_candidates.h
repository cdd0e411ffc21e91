// tempo_candidates.h: how likely each metrical level of the tempo is, by the
// tempo model's own evidence.
#ifndef BEATCORE_TEMPO_CANDIDATES_H
#define BEATCORE_TEMPO_CANDIDATES_H

#include <atomic>
#include <span>
#include <vector>

#include "beat_core.h"
#include "tempo_model.h"

namespace beatcore {

/// The levels a listener may tap: the tempo, double, half, and the
/// three-against-two levels either side.
inline constexpr double candidate_levels[] = {1.0, 2.0, 0.5, 1.5, 2.0 / 3.0};
/// Each level's path is held within this share of the level's tempo.
inline constexpr double candidate_tempo_share = 0.15;

/// The levels of tempo_bpm that lie within model's range, weighted by the
/// softmax of the best path's log score per beat (beats: how many the
/// analysis found), the most likely first; empty without a tempo.
std::vector<beatcore_tempo_candidate> tempoCandidates(const TempoModel &model, std::span<const float> activation,
                                                      double tempo_bpm, size_t beats, double min_bpm,
                                                      double max_bpm, const std::atomic<bool> &cancel);

}  // namespace beatcore

#endif
