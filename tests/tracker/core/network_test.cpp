// The learned activation: the core reproduces the training code's output on
// the exported fixture, whatever the block size and however long the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "decode.h"
#include "filterbank.h"
#include "network.h"
#include "network_layers.h"
#include "spectrogram.h"
#include "test_audio.h"

namespace beatcore {
namespace {

const std::filesystem::path fixtures = BEATCORE_TEST_FIXTURES;

std::vector<float> fixtureSamples() {
    std::vector<float> samples;
    const std::atomic<bool> cancel{false};
    decodeMono((fixtures / "network_clip.flac").string(), static_cast<int>(full_rate_hz),
               [&](std::span<const float> block) { samples.insert(samples.end(), block.begin(), block.end()); }, cancel);
    return samples;
}

/// The training code's activations of the fixture clip: a line a frame, the
/// beat's then the downbeat's.
NetworkActivations fixtureActivations() {
    std::ifstream file(fixtures / "network_clip.activation");
    NetworkActivations values;
    for (float beat, downbeat; file >> beat >> downbeat;) {
        values.beat.push_back(beat);
        values.downbeat.push_back(downbeat);
    }
    return values;
}

float largestDifference(std::span<const float> a, std::span<const float> b) {
    float largest = 0.0f;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
    return largest;
}

TEST(Network, ReproducesTheTrainingCode) {
    // With every compilation of the layers this CPU runs (AVX2 or not).
    const auto expected = fixtureActivations();
    ASSERT_GT(expected.beat.size(), 100u);
    const auto samples = fixtureSamples();
    for (const NetworkLayers *layers : runnableNetworkLayers())
        for (size_t block : {size_t{1000}, samples.size()}) {
            NetworkActivation analyser(network_chunk_frames, builtInWeights(), *layers);
            BandLevels input(spectrogram_highest_band_hz);
            Spectrogram spectrogram(1, [&](std::span<const float> magnitudes, bool) { analyser.push(input.of(magnitudes)); });
            for (size_t start = 0; start < samples.size(); start += block)
                spectrogram.push(std::span(samples).subspan(start, std::min(block, samples.size() - start)));
            spectrogram.finish();
            const auto activations = analyser.finish();
            const std::string where = std::string(layers->instruction_set) + " " + std::to_string(block);
            ASSERT_EQ(activations.beat.size(), expected.beat.size()) << where;
            ASSERT_EQ(activations.downbeat.size(), expected.downbeat.size()) << where;
            EXPECT_LT(largestDifference(activations.beat, expected.beat), 1e-4f) << where;
            EXPECT_LT(largestDifference(activations.downbeat, expected.downbeat), 1e-4f) << where;
        }
}

std::vector<float> activationInChunks(std::span<const float> samples, size_t chunk_frames) {
    NetworkActivation analyser(chunk_frames);
    BandLevels input(spectrogram_highest_band_hz);
    Spectrogram spectrogram(1, [&](std::span<const float> magnitudes, bool) { analyser.push(input.of(magnitudes)); });
    spectrogram.push(samples);
    spectrogram.finish();
    return analyser.finish().beat;
}

TEST(Network, ChunksJoinSeamlessly) {
    // Long files go through the dilated layers in overlapping chunks; the
    // result must not show where one chunk ends and the next begins.
    constexpr double seconds = 60.0;
    const auto samples = test::clickTrain(full_rate_hz, seconds, test::steadyOnsets(123.0, 0.5, seconds));
    const auto whole = activationInChunks(samples, 1'000'000);
    ASSERT_EQ(whole.size(), (samples.size() + hop_samples - 1) / hop_samples);
    for (size_t chunk : {size_t{500}, size_t{2100}}) {
        const auto chunked = activationInChunks(samples, chunk);
        ASSERT_EQ(chunked.size(), whole.size()) << chunk;
        EXPECT_LT(largestDifference(chunked, whole), 1e-5f) << chunk;
    }
}

#if defined(__linux__)
TEST(Network, TheSameWhateverTheThreads) {
    // The threads share the work differently by their number; the
    // activation must not change in its last bit (a beat placed on the
    // peak between two near-equal frames would move).
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one CPU";
    constexpr double seconds = 40.0;
    const auto samples = test::clickTrain(full_rate_hz, seconds, test::steadyOnsets(97.0, 0.5, seconds));
    const std::vector<float> threaded = computeNetworkActivation(samples).beat;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (size_t cpu = 0; cpu < static_cast<size_t>(CPU_SETSIZE); ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const std::vector<float> alone = computeNetworkActivation(samples).beat;
    ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
    EXPECT_EQ(alone, threaded);
}
#endif

TEST(Network, EmptyAndTinyInputs) {
    for (size_t samples : {size_t{0}, size_t{1}, hop_samples, hop_samples + 1, size_t{3000}}) {
        const std::vector<float> silence(samples, 0.0f);
        EXPECT_EQ(computeNetworkActivation(silence).beat.size(), (samples + hop_samples - 1) / hop_samples) << samples;
    }
}

}  // namespace
}  // namespace beatcore
