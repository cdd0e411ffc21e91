// The learned activation: the core reproduces the training code's output on
// the exported fixture, whatever the block size and however long the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <vector>

#include "activation.h"
#include "decode.h"
#include "network.h"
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

std::vector<float> fixtureActivation() {
    std::ifstream file(fixtures / "network_clip.activation");
    std::vector<float> values;
    for (float value; file >> value;) values.push_back(value);
    return values;
}

float largestDifference(std::span<const float> a, std::span<const float> b) {
    float largest = 0.0f;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
    return largest;
}

TEST(Network, ReproducesTheTrainingCode) {
    const auto expected = fixtureActivation();
    ASSERT_GT(expected.size(), 100u);
    const auto samples = fixtureSamples();
    for (size_t block : {size_t{1000}, samples.size()}) {
        NetworkActivation analyser;
        for (size_t start = 0; start < samples.size(); start += block)
            analyser.push(std::span(samples).subspan(start, std::min(block, samples.size() - start)));
        const auto activation = analyser.finish();
        ASSERT_EQ(activation.size(), expected.size()) << block;
        EXPECT_LT(largestDifference(activation, expected), 1e-4f) << block;
    }
}

std::vector<float> activationInChunks(std::span<const float> samples, size_t chunk_frames) {
    NetworkActivation analyser(chunk_frames);
    analyser.push(samples);
    return analyser.finish();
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

TEST(Network, EmptyAndTinyInputs) {
    for (size_t samples : {size_t{0}, size_t{1}, hop_samples, hop_samples + 1, size_t{3000}}) {
        const std::vector<float> silence(samples, 0.0f);
        EXPECT_EQ(computeNetworkActivation(silence).size(), (samples + hop_samples - 1) / hop_samples) << samples;
    }
}

}  // namespace
}  // namespace beatcore
