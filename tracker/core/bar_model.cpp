// bar_model.cpp: Viterbi decoding of bar positions over beats, and the
// beat-synchronous evidence of downbeats.
#include "bar_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace beatcore {

namespace {

/// One state of the bar model: a bar length and a position in such a bar.
struct BarState {
    unsigned beats_per_bar;
    unsigned position;  // 0 = the downbeat
};

std::vector<BarState> barStates(std::span<const unsigned> beats_per_bar) {
    std::vector<unsigned> lengths(beats_per_bar.begin(), beats_per_bar.end());
    std::sort(lengths.begin(), lengths.end());
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
    std::vector<BarState> states;
    for (unsigned length : lengths)
        for (unsigned position = 0; position < length; ++position) states.push_back({length, position});
    return states;
}

}  // namespace

std::vector<BarPosition> decodeBars(std::span<const float> downbeat_probability,
                                    std::span<const unsigned> beats_per_bar) {
    const size_t beats = downbeat_probability.size();
    if (beats == 0) return {};
    const std::vector<BarState> states = barStates(beats_per_bar);
    const size_t count = states.size();
    const size_t lengths = static_cast<size_t>(std::count_if(states.begin(), states.end(),
                                                             [](const BarState &s) { return s.position == 0; }));
    const double log_stay = lengths > 1 ? std::log1p(-meter_change_probability) : 0.0;
    const double log_change = lengths > 1 ? std::log(meter_change_probability / static_cast<double>(lengths - 1)) : 0.0;

    const auto emission = [&](size_t beat, const BarState &state) {
        const double p = std::clamp(static_cast<double>(downbeat_probability[beat]),
                                    static_cast<double>(downbeat_probability_floor),
                                    1.0 - static_cast<double>(downbeat_probability_floor));
        return state.position == 0 ? std::log(p) : std::log1p(-p);
    };
    std::vector<double> score(count), next(count);
    std::vector<size_t> back_pointer(beats * count);  // row k: the state before each state at beat k
    for (size_t s = 0; s < count; ++s) score[s] = emission(0, states[s]);  // any start: a bar may begin mid-way
    for (size_t k = 1; k < beats; ++k) {
        for (size_t to = 0; to < count; ++to) {
            double best = -std::numeric_limits<double>::infinity();
            size_t best_from = 0;
            if (states[to].position > 0) {
                best_from = to - 1;  // the previous position of the same bar length
                best = score[best_from];
            } else {
                // A bar begins: after the last beat of a bar of any length.
                for (size_t from = 0; from < count; ++from) {
                    if (states[from].position + 1 != states[from].beats_per_bar) continue;
                    const bool same = states[from].beats_per_bar == states[to].beats_per_bar;
                    const double candidate = score[from] + (same ? log_stay : log_change);
                    if (candidate > best) {
                        best = candidate;
                        best_from = from;
                    }
                }
            }
            next[to] = best + emission(k, states[to]);
            back_pointer[k * count + to] = best_from;
        }
        std::swap(score, next);
    }
    size_t state = static_cast<size_t>(std::max_element(score.begin(), score.end()) - score.begin());
    std::vector<BarPosition> positions(beats);
    for (size_t k = beats; k-- > 0;) {
        positions[k] = {states[state].position + 1, states[state].beats_per_bar};
        if (k > 0) state = back_pointer[k * count + state];
    }
    return positions;
}

namespace {

float median(std::vector<float> values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

/// Scores on a scale set by the values themselves: 0 at the median, 1 at
/// the top tenth. The few downbeats among many beats then score about 1
/// whatever the evidence's units, the other beats about 0.
std::vector<float> relativeScores(std::vector<float> values) {
    constexpr double top_share = 0.9;
    constexpr float smallest_spread = 1e-6f;  // of evidence that does not vary
    std::vector<float> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const float middle = sorted[sorted.size() / 2];
    const float top = sorted[static_cast<size_t>(top_share * static_cast<double>(sorted.size() - 1))];
    const float spread = std::max(smallest_spread, top - middle);
    for (float &value : values) value = (value - middle) / spread;
    return values;
}

/// The mean of rows [first, end) of a table of `width` values per frame.
std::vector<float> meanRow(std::span<const float> table, size_t width, size_t first, size_t end) {
    std::vector<float> mean(width, 0.0f);
    for (size_t frame = first; frame < end; ++frame)
        for (size_t i = 0; i < width; ++i) mean[i] += table[frame * width + i];
    for (float &value : mean) value /= static_cast<float>(std::max<size_t>(1, end - first));
    return mean;
}

/// 1 - the cosine of the angle between two vectors: 0 for the same
/// direction (the same chord, louder or softer), up to 1; 0 when either is silent.
float cosineDistance(const std::vector<float> &a, const std::vector<float> &b) {
    double dot = 0.0, norm_a = 0.0, norm_b = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        dot += static_cast<double>(a[i]) * static_cast<double>(b[i]);
        norm_a += static_cast<double>(a[i]) * static_cast<double>(a[i]);
        norm_b += static_cast<double>(b[i]) * static_cast<double>(b[i]);
    }
    if (norm_a <= 0.0 || norm_b <= 0.0) return 0.0f;
    return static_cast<float>(1.0 - dot / std::sqrt(norm_a * norm_b));
}

/// Where each beat ends: at the next; the last as long as the one before it.
std::vector<size_t> beatEnds(std::span<const size_t> beat_frames, size_t frames) {
    std::vector<size_t> ends;
    for (size_t k = 0; k < beat_frames.size(); ++k) {
        const size_t end = k + 1 < beat_frames.size() ? beat_frames[k + 1]
                           : k > 0 ? std::min(frames, 2 * beat_frames[k] - beat_frames[k - 1])
                                   : frames;
        ends.push_back(std::max(end, beat_frames[k] + 1));
    }
    return ends;
}

/// How much a table's mean over the beats from each beat on differs from
/// its mean over the beats before: over one beat each side (a change on the
/// beat) and over two (a change that lasts, not a passing note), averaged.
/// The first beat changes as much as the median one.
std::vector<float> beatChanges(std::span<const float> table, size_t width, std::span<const size_t> beat_frames,
                               size_t frames) {
    const size_t beats = beat_frames.size();
    std::vector<float> changes(beats, 0.0f);
    if (width == 0 || beats < 2) return changes;
    const std::vector<size_t> ends = beatEnds(beat_frames, frames);
    const auto change = [&](size_t beat, size_t span) {
        span = std::min({span, beat, beats - beat});
        return cosineDistance(meanRow(table, width, beat_frames[beat - span], ends[beat - 1]),
                              meanRow(table, width, beat_frames[beat], ends[beat + span - 1]));
    };
    for (size_t k = 1; k < beats; ++k) changes[k] = 0.5f * (change(k, 1) + change(k, change_context_beats));
    changes[0] = median(std::vector<float>(changes.begin() + 1, changes.end()));
    return changes;
}

}  // namespace

std::vector<float> downbeatEvidence(const BarFeatures &features, std::span<const size_t> beat_frames) {
    const size_t frames = features.frames();
    if (beat_frames.empty()) return {};
    const std::vector<float> harmony =
        relativeScores(beatChanges(features.harmony, BarFeatures::pitch_classes, beat_frames, frames));
    const std::vector<float> bass =
        relativeScores(beatChanges(features.bass, features.bass_bands, beat_frames, frames));
    const std::vector<float> accent =
        relativeScores(downbeatActivationAt(features.bass_onsets, beat_frames, accent_radius_frames));
    std::vector<float> probability;
    for (size_t k = 0; k < beat_frames.size(); ++k) {
        const float z = harmony_change_weight * harmony[k] + bass_change_weight * bass[k] +
                        bass_accent_weight * accent[k];
        probability.push_back(1.0f / (1.0f + std::exp(-(evidence_slope * z - evidence_offset))));
    }
    return probability;
}

std::vector<float> combinedDownbeatProbability(std::span<const float> evidence, std::span<const float> heard) {
    const auto odds = [](float p) {
        const double clamped = std::clamp(static_cast<double>(p), static_cast<double>(downbeat_probability_floor),
                                          1.0 - static_cast<double>(downbeat_probability_floor));
        return clamped / (1.0 - clamped);
    };
    std::vector<float> combined;
    for (size_t k = 0; k < evidence.size(); ++k) {
        const double both = odds(evidence[k]) * std::pow(odds(heard[k]), network_downbeat_weight);
        combined.push_back(static_cast<float>(both / (1.0 + both)));
    }
    return combined;
}

std::vector<float> downbeatActivationAt(std::span<const float> downbeat, std::span<const size_t> beat_frames,
                                        size_t radius) {
    std::vector<float> values;
    for (size_t frame : beat_frames) {
        const size_t first = frame >= radius ? frame - radius : 0;
        const size_t end = std::min(downbeat.size(), frame + radius + 1);
        values.push_back(first < end ? *std::max_element(downbeat.begin() + static_cast<std::ptrdiff_t>(first),
                                                         downbeat.begin() + static_cast<std::ptrdiff_t>(end))
                                     : 0.0f);
    }
    return values;
}

}  // namespace beatcore
