// The tempo model on synthetic activations: pulses at known frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>

#include "analysis.h"
#include "cpu_share.h"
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

/// The Viterbi decoding written plainly, for comparison: every state
/// (interval, position) kept and every interval change within the cutoff
/// compared, with the same arithmetic in the same order as the model's.
std::vector<size_t> plainViterbi(const TempoModel &model, double lambda, const std::vector<float> &activation) {
    const auto &tau = model.intervals();
    const size_t count = tau.size(), frames = activation.size();
    std::vector<std::vector<double>> score(count);
    for (size_t i = 0; i < count; ++i) score[i].assign(tau[i], 0.0);
    std::vector<std::vector<size_t>> source(frames, std::vector<size_t>(count));
    for (size_t t = 0; t < frames; ++t) {
        if (t > 0) {
            auto previous = score;
            for (size_t to = 0; to < count; ++to) {
                std::rotate(score[to].rbegin(), score[to].rbegin() + 1, score[to].rend());  // position + 1
                double best = -std::numeric_limits<double>::infinity();
                for (size_t from = 0; from < count; ++from) {
                    const double weight = -lambda * std::abs(static_cast<double>(tau[to]) / static_cast<double>(tau[from]) - 1.0);
                    if (weight < std::log(transition_cutoff)) continue;
                    if (previous[from].back() + weight > best) {
                        best = previous[from].back() + weight;
                        source[t][to] = from;
                    }
                }
                score[to][0] = best;
            }
        }
        const double a = std::clamp(static_cast<double>(activation[t]), static_cast<double>(observation_floor),
                                    1.0 - static_cast<double>(observation_floor));
        const double gain = std::log(a) - std::log(1.0 - a) + std::log(static_cast<double>(beat_zone_divisor - 1));
        for (size_t i = 0; i < count; ++i)
            for (size_t phi = 0; phi < (tau[i] + beat_zone_divisor - 1) / beat_zone_divisor; ++phi) score[i][phi] += gain;
    }
    size_t interval = 0, position = 0;
    for (size_t i = 0; i < count; ++i)
        for (size_t phi = 0; phi < tau[i]; ++phi)
            if (score[i][phi] > score[interval][position]) interval = i, position = phi;
    std::vector<size_t> beats;
    auto start = static_cast<long long>(frames - 1) - static_cast<long long>(position);
    while (start > 0) {
        beats.insert(beats.begin(), static_cast<size_t>(start));
        interval = source[static_cast<size_t>(start)][interval];
        start -= static_cast<long long>(tau[interval]);
    }
    if (start + static_cast<long long>((tau[interval] + beat_zone_divisor - 1) / beat_zone_divisor) > 0)
        beats.insert(beats.begin(), 0);
    return beats;
}

struct PlainCase {
    double min_bpm, max_bpm, lambda;
    size_t frames;
};

class SameAsPlainViterbi : public testing::TestWithParam<PlainCase> {};

TEST_P(SameAsPlainViterbi, OnNoisyPulses) {
    // The model leaves out interval changes that cannot win and keeps its
    // back-pointers in a byte when they fit (in two when they do not, as
    // with the slowest tempi here): the beats must not move for either.
    const auto [min_bpm, max_bpm, lambda, frames] = GetParam();
    const TempoModel model(min_bpm, max_bpm, frame_rate_hz, lambda);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(0.0f, 0.3f);
    std::vector<float> activation(frames);
    for (size_t t = 0; t < frames; ++t) activation[t] = noise(random) + (t % 47 < 2 || t % 71 == 0 ? 0.6f : 0.0f);
    const std::atomic<bool> cancel{false};
    EXPECT_EQ(model.beatFrames(activation, cancel), plainViterbi(model, lambda, activation));
}

INSTANTIATE_TEST_SUITE_P(Table, SameAsPlainViterbi,
                         testing::Values(PlainCase{default_min_bpm, default_max_bpm, onset_transition_lambda, 1500},
                                         PlainCase{default_min_bpm, default_max_bpm, network_transition_lambda, 1500},
                                         PlainCase{150.0, 160.0, network_transition_lambda, 600},
                                         PlainCase{10.0, 215.0, network_transition_lambda, 400}));

TEST(TempoModel, FirstOfEqualSourcesAsPlainViterbi) {
    // Without a cost for tempo changes every interval is a source of every
    // other, and over a faint even activation the beats begun before the
    // first frame that end in the same frame score the same: the first
    // source reaching the best must win wherever its block is compared.
    const TempoModel model(default_min_bpm, default_max_bpm, frame_rate_hz, 0.0);
    for (size_t pulse : {0u, 30u, 61u, 97u}) {
        std::vector<float> activation(300, 0.02f);
        for (size_t t = pulse; t < activation.size(); t += 83) activation[t] = 0.9f;
        const std::atomic<bool> cancel{false};
        EXPECT_EQ(model.beatFrames(activation, cancel), plainViterbi(model, 0.0, activation)) << "pulse at " << pulse;
    }
}

TEST(TempoModel, SameWhateverTheThreads) {
    // The decoding's intervals are shared among the analysis's CPUs: as
    // many analyses running as there are CPUs leave it one thread.
    const TempoModel model(default_min_bpm, default_max_bpm, frame_rate_hz, network_transition_lambda);
    std::mt19937 random(11);
    std::uniform_real_distribution<float> noise(0.0f, 0.4f);
    std::vector<float> activation(6000);
    for (size_t t = 0; t < activation.size(); ++t) activation[t] = noise(random) + (t % 53 == 0 ? 0.5f : 0.0f);
    const std::atomic<bool> cancel{false};
    double shared_score = 0.0, alone_score = 0.0;
    const auto shared = model.beatFrames(activation, cancel, &shared_score);
    std::vector<std::unique_ptr<RunningAnalysis>> others;
    for (size_t cpu = 0; cpu < usableCpus(); ++cpu) others.push_back(std::make_unique<RunningAnalysis>());
    ASSERT_EQ(analysisCpus(), 1u);
    EXPECT_EQ(model.beatFrames(activation, cancel, &alone_score), shared);
    EXPECT_EQ(alone_score, shared_score);
}

TEST(TempoModel, CancelledWhileDecoding) {
    const TempoModel model(default_min_bpm, default_max_bpm, frame_rate_hz);
    const std::atomic<bool> cancel{true};
    EXPECT_THROW(model.beatFrames(std::vector<float>(5000, 0.5f), cancel), Cancelled);
}

}  // namespace
}  // namespace beatcore
