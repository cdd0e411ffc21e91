// The tempo's metrical levels weighed by the tempo model, one level per
// thread where the CPUs allow.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "analysis.h"
#include "cpu_share.h"
#include "tempo_candidates.h"

namespace beatcore {
namespace {

TEST(TempoCandidates, TheTempoFirstAndTheSameOnOneThread) {
    // Pulses at 120 BPM over noise, for a minute.
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(0.0f, 0.2f);
    std::vector<float> activation(6000);
    for (size_t t = 0; t < activation.size(); ++t) activation[t] = noise(random) + (t % 50 == 0 ? 0.7f : 0.0f);
    const TempoModel model(55.0, 215.0, frame_rate_hz, network_transition_lambda);
    const std::atomic<bool> cancel{false};
    const auto weigh = [&] { return tempoCandidates(model, activation, 120.0, 120, 55.0, 215.0, cancel); };
    const auto shared = weigh();
    ASSERT_EQ(shared.size(), 4u);  // 120, 60, 180 and 80 (240 lies beyond the range)
    EXPECT_EQ(shared.front().bpm, 120.0);

    std::vector<std::unique_ptr<RunningAnalysis>> others;  // as many analyses as CPUs: one thread each
    for (size_t cpu = 0; cpu < usableCpus(); ++cpu) others.push_back(std::make_unique<RunningAnalysis>());
    const auto alone = weigh();
    ASSERT_EQ(alone.size(), shared.size());
    for (size_t i = 0; i < alone.size(); ++i) {
        EXPECT_EQ(alone[i].bpm, shared[i].bpm);
        EXPECT_EQ(alone[i].weight, shared[i].weight);
    }
}

}  // namespace
}  // namespace beatcore
