// The bar model: positions decoded from downbeat evidence, meter changes only
// at bar ends, the evidence of the audio's own features, and how the
// network's downbeat activation joins it.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "bar_model.h"

namespace beatcore {
namespace {

constexpr float downbeat_evidence = 0.8f, other_evidence = 0.2f;

/// Positions of bars of the given lengths, the first bar entered at first_position.
std::vector<BarPosition> barsOf(std::vector<unsigned> lengths, unsigned first_position = 1) {
    std::vector<BarPosition> positions;
    for (size_t bar = 0; bar < lengths.size(); ++bar)
        for (unsigned beat = bar == 0 ? first_position : 1; beat <= lengths[bar]; ++beat)
            positions.push_back({beat, lengths[bar]});
    return positions;
}

std::vector<float> evidenceOf(const std::vector<BarPosition> &positions) {
    std::vector<float> evidence;
    for (const BarPosition &position : positions)
        evidence.push_back(position.beat_in_bar == 1 ? downbeat_evidence : other_evidence);
    return evidence;
}

/// Each beat follows the one before in its bar, and a bar begins only after
/// the last beat of the one before, whatever the evidence.
void expectWholeBars(const std::vector<BarPosition> &positions) {
    for (size_t k = 1; k < positions.size(); ++k) {
        const BarPosition &before = positions[k - 1], &now = positions[k];
        if (before.beat_in_bar == before.beats_per_bar) {
            EXPECT_EQ(now.beat_in_bar, 1u) << "beat " << k;
        } else {
            EXPECT_EQ(now.beat_in_bar, before.beat_in_bar + 1) << "beat " << k;
            EXPECT_EQ(now.beats_per_bar, before.beats_per_bar) << "beat " << k;
        }
    }
}

TEST(BarModel, DecodesTheBarsTheEvidenceMarks) {
    const std::vector<unsigned> usual = {2, 3, 4};
    struct Case {
        const char *name;
        std::vector<BarPosition> truth;
    };
    const std::vector<Case> cases = {
        {"4/4 after a pickup of one beat", barsOf(std::vector<unsigned>(8, 4), 4)},
        {"3/4", barsOf(std::vector<unsigned>(10, 3))},
        {"2/4", barsOf(std::vector<unsigned>(12, 2))},
        {"4/4, then 3/4", barsOf({4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3, 3, 3})},
    };
    for (const Case &c : cases) {
        const std::vector<BarPosition> decoded = decodeBars(evidenceOf(c.truth), usual);
        EXPECT_EQ(decoded, c.truth) << c.name;
        expectWholeBars(decoded);
    }
}

TEST(BarModel, TheNetworkJoinsTheEvidence) {
    const std::vector<float> evidence = {0.8f, 0.2f, 0.5f, 0.3f};
    // An undecided network leaves the evidence as it is.
    const std::vector<float> undecided = combinedDownbeatProbability(evidence, std::vector<float>(4, 0.5f));
    for (size_t k = 0; k < evidence.size(); ++k) EXPECT_NEAR(undecided[k], evidence[k], 1e-6f) << k;
    // Agreement strengthens, disagreement weakens, and a sure network moves
    // the odds by its own raised to its weight.
    const std::vector<float> sure = {0.9f, 0.9f, 0.5f}, heard = {0.9f, 0.1f, 0.98f};
    const std::vector<float> combined = combinedDownbeatProbability(sure, heard);
    EXPECT_GT(combined[0], 0.9f);
    EXPECT_LT(combined[1], 0.9f);
    const double moved = std::pow(49.0, network_downbeat_weight);  // 0.98 is odds of 49
    EXPECT_NEAR(combined[2], moved / (1.0 + moved), 1e-3);
}

TEST(BarModel, OneMissingDownbeatDoesNotChangeTheMeter) {
    const std::vector<BarPosition> truth = barsOf(std::vector<unsigned>(8, 4));
    std::vector<float> evidence = evidenceOf(truth);
    evidence[12] = other_evidence;  // the downbeat of the fourth bar unheard
    const unsigned lengths[] = {2, 3, 4};
    EXPECT_EQ(decodeBars(evidence, lengths), truth);
}

TEST(BarModel, OnlyTheAllowedLengths) {
    const std::vector<BarPosition> truth = barsOf(std::vector<unsigned>(8, 4));
    const unsigned three[] = {3};
    const std::vector<BarPosition> decoded = decodeBars(evidenceOf(truth), three);
    ASSERT_EQ(decoded.size(), truth.size());
    for (const BarPosition &position : decoded) EXPECT_EQ(position.beats_per_bar, 3u);
    expectWholeBars(decoded);
    EXPECT_TRUE(decodeBars({}, three).empty());
}

TEST(BarModel, EvidenceIsStrongestWhereTheHarmonyAndBassChange) {
    // Beats every 50 frames; a new chord (one pitch class) and bass note
    // every third beat; the bass onsets the same on every beat.
    constexpr size_t period = 50, beats = 12, bar = 3, bass_bands = 4;
    BarFeatures features;
    features.bass_bands = bass_bands;
    std::vector<size_t> beat_frames;
    for (size_t frame = 0; frame < beats * period; ++frame) {
        const size_t chord = frame / (bar * period);
        for (size_t pitch = 0; pitch < BarFeatures::pitch_classes; ++pitch)
            features.harmony.push_back(pitch == (chord * 5) % BarFeatures::pitch_classes ? 1.0f : 0.1f);
        for (size_t band = 0; band < bass_bands; ++band)
            features.bass.push_back(band == chord % bass_bands ? 1.0f : 0.0f);
        features.bass_onsets.push_back(frame % period == 0 ? 0.8f : 0.0f);
        if (frame % period == 0) beat_frames.push_back(frame);
    }
    const std::vector<float> evidence = downbeatEvidence(features, beat_frames);
    ASSERT_EQ(evidence.size(), beats);
    for (size_t k = bar; k < beats; k += bar)
        for (size_t other = 1; other < bar; ++other) EXPECT_GT(evidence[k], evidence[k + other]) << "beat " << k;
    const unsigned lengths[] = {2, 3, 4};
    EXPECT_EQ(decodeBars(evidence, lengths), barsOf(std::vector<unsigned>(4, 3)));
}

}  // namespace
}  // namespace beatcore
