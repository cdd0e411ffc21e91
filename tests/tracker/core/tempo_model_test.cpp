// The tempo model on synthetic activations: pulses at known frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "analysis.h"
#include "tempo_model.h"

namespace beatcore {
namespace {

constexpr float pulse_level = 0.8f;
constexpr float floor_level = 0.02f;
constexpr double default_min_bpm = 55.0;
constexpr double default_max_bpm = 215.0;

/// An activation of floor_level with pulse_level at each of pulses.
std::vector<float> pulseActivation(size_t frames, const std::vector<size_t> &pulses) {
    std::vector<float> activation(frames, floor_level);
    for (size_t pulse : pulses) activation[pulse] = pulse_level;
    return activation;
}

std::vector<size_t> steadyPulses(size_t first, size_t period, size_t end) {
    std::vector<size_t> pulses;
    for (size_t frame = first; frame < end; frame += period) pulses.push_back(frame);
    return pulses;
}

/// Beat starts lie at most one beat zone before their pulse (the pulse is in the zone).
void expectBeatsOnPulses(const std::vector<size_t> &beats, const std::vector<size_t> &pulses, size_t zone) {
    ASSERT_EQ(beats.size(), pulses.size());
    for (size_t i = 0; i < beats.size(); ++i) {
        EXPECT_LE(beats[i], pulses[i]) << "beat " << i;
        EXPECT_LT(pulses[i] - beats[i], zone) << "beat " << i;
    }
}

TEST(TempoModel, IntervalsCoverTheTempoRange) {
    const TempoModel model(default_min_bpm, default_max_bpm, frame_rate_hz);
    const auto &intervals = model.intervals();
    EXPECT_EQ(intervals.front(), 27u);  // 6000 / 215 = 27.9 frames
    EXPECT_EQ(intervals.back(), 110u);  // 6000 / 55 = 109.1 frames
    for (size_t i = 1; i < intervals.size(); ++i) EXPECT_EQ(intervals[i], intervals[i - 1] + 1);
}

struct SteadyCase {
    size_t period_frames;
    size_t first_pulse;
};

class SteadyTempo : public testing::TestWithParam<SteadyCase> {};

TEST_P(SteadyTempo, BeatsAtPeriodAndPhase) {
    // From the slowest to the fastest default tempo, none halved or doubled.
    const auto [period, first] = GetParam();
    constexpr size_t frames = 3000;
    const auto pulses = steadyPulses(first, period, frames);
    const TempoModel model(default_min_bpm, default_max_bpm, frame_rate_hz);
    const std::atomic<bool> cancel{false};
    const auto beats = model.beatFrames(pulseActivation(frames, pulses), cancel);
    expectBeatsOnPulses(beats, pulses, (period + beat_zone_divisor - 1) / beat_zone_divisor);
}

INSTANTIATE_TEST_SUITE_P(Table, SteadyTempo,
                         testing::Values(SteadyCase{109, 40}, SteadyCase{100, 17}, SteadyCase{60, 0},
                                         SteadyCase{43, 29}, SteadyCase{33, 5}, SteadyCase{28, 11}));

TEST(TempoModel, FollowsATempoChange) {
    // 120 BPM, then 150 BPM from frame 1200.
    auto pulses = steadyPulses(10, 50, 1200);
    for (size_t frame : steadyPulses(pulses.back() + 40, 40, 2400)) pulses.push_back(frame);
    const TempoModel model(default_min_bpm, default_max_bpm, frame_rate_hz);
    const std::atomic<bool> cancel{false};
    const auto beats = model.beatFrames(pulseActivation(2400, pulses), cancel);
    expectBeatsOnPulses(beats, pulses, 3);
}

TEST(TempoModel, HoldsTempoThroughMissingPulses) {
    // A rest of three beats inside steady music keeps its beats on the grid.
    auto pulses = steadyPulses(20, 50, 2000);
    auto with_rest = pulses;
    with_rest.erase(with_rest.begin() + 15, with_rest.begin() + 18);
    const TempoModel model(default_min_bpm, default_max_bpm, frame_rate_hz);
    const std::atomic<bool> cancel{false};
    const auto beats = model.beatFrames(pulseActivation(2000, with_rest), cancel);
    expectBeatsOnPulses(beats, pulses, 4);
}

TEST(TempoModel, EmptyActivationHasNoBeats) {
    const TempoModel model(default_min_bpm, default_max_bpm, frame_rate_hz);
    const std::atomic<bool> cancel{false};
    EXPECT_TRUE(model.beatFrames({}, cancel).empty());
}

}  // namespace
}  // namespace beatcore
