// The learned activation: the core reproduces the training code's output on
// the exported fixture, whatever the block size and however long the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "activation.h"
#include "decode.h"
#include "network.h"
#include "network_weights.h"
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
        const auto activations = analyser.finish();
        ASSERT_EQ(activations.beat.size(), expected.size()) << block;
        EXPECT_LT(largestDifference(activations.beat, expected), 1e-4f) << block;
        EXPECT_TRUE(activations.downbeat.empty()) << block;
    }
}

/// The built-in one-output weights as a two-output file whose downbeat
/// output is the beat output negated: its downbeat activation is then one
/// minus the beat activation, and swapped or interleaved outputs show.
std::vector<unsigned char> withNegatedSecondOutput() {
    constexpr size_t out_floats = 32 + 1;  // the beat output's weights, then its bias
    std::vector<float> out(out_floats);
    const size_t head = beat_network_weights_size - sizeof(float) * out_floats;
    std::memcpy(out.data(), beat_network_weights + head, sizeof(float) * out_floats);
    const float bias = out.back();
    out.pop_back();
    for (size_t i = 0; i < 32; ++i) out.push_back(-out[i]);
    out.insert(out.end(), {bias, -bias});
    std::vector<unsigned char> two(beat_network_weights, beat_network_weights + head);
    std::memcpy(two.data(), "BEATNET2", 8);
    const auto *bytes = reinterpret_cast<const unsigned char *>(out.data());
    two.insert(two.end(), bytes, bytes + sizeof(float) * out.size());
    return two;
}

TEST(Network, ReadsADownbeatOutput) {
    const auto expected = fixtureActivation();
    const auto weights = readNetworkWeights(withNegatedSecondOutput());
    const auto activations = computeNetworkActivation(fixtureSamples(), *weights);
    ASSERT_EQ(activations.beat.size(), expected.size());
    ASSERT_EQ(activations.downbeat.size(), expected.size());
    EXPECT_LT(largestDifference(activations.beat, expected), 1e-4f);
    std::vector<float> complement(expected.size());
    std::transform(expected.begin(), expected.end(), complement.begin(), [](float p) { return 1.0f - p; });
    EXPECT_LT(largestDifference(activations.downbeat, complement), 1e-4f);
}

TEST(Network, RejectsMalformedWeights) {
    const std::span<const unsigned char> good(beat_network_weights, beat_network_weights_size);
    std::vector<unsigned char> unknown_magic(good.begin(), good.end());
    unknown_magic[7] = '3';
    std::vector<unsigned char> one_output_read_as_two(good.begin(), good.end());
    one_output_read_as_two[7] = '2';
    std::vector<unsigned char> trailing(good.begin(), good.end());
    trailing.push_back(0);
    const std::vector<std::pair<const char *, std::vector<unsigned char>>> cases = {
        {"empty", {}},
        {"magic only", {good.begin(), good.begin() + 8}},
        {"unknown magic", unknown_magic},
        {"one output read as two", one_output_read_as_two},
        {"truncated", {good.begin(), good.end() - 1}},
        {"trailing byte", trailing},
    };
    for (const auto &[name, file] : cases) EXPECT_THROW(readNetworkWeights(file), std::runtime_error) << name;
}

std::vector<float> activationInChunks(std::span<const float> samples, size_t chunk_frames) {
    NetworkActivation analyser(chunk_frames);
    analyser.push(samples);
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

TEST(Network, EmptyAndTinyInputs) {
    for (size_t samples : {size_t{0}, size_t{1}, hop_samples, hop_samples + 1, size_t{3000}}) {
        const std::vector<float> silence(samples, 0.0f);
        EXPECT_EQ(computeNetworkActivation(silence).beat.size(), (samples + hop_samples - 1) / hop_samples) << samples;
    }
}

}  // namespace
}  // namespace beatcore
