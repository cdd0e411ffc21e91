// The activation: peaks on onsets, near zero without them, independent of how
// the samples are split into blocks, and of the playback gain.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <random>

#include "activation.h"
#include "beats.h"
#include "decode.h"
#include "test_audio.h"

namespace beatcore {
namespace {

const std::array<double, 5> onsets = {0.3, 0.8, 1.55, 2.0, 3.333};
constexpr double clip_seconds = 4.0;

TEST(Activation, PeaksAtOnsets) {
    const auto activation = computeActivation(test::clickTrain(analysis_rate_hz, clip_seconds, onsets));
    const auto peaks = test::peakFrames(activation, 0.3f);
    ASSERT_EQ(peaks.size(), onsets.size());
    for (size_t i = 0; i < onsets.size(); ++i) EXPECT_EQ(peaks[i], test::frameOf(onsets[i])) << onsets[i];
}

TEST(Activation, OneFramePerHopStartingAtTimeZero) {
    // Frames are centred on 0, hop, 2 hop, ... up to the last sample.
    for (size_t samples : {size_t{1}, hop_samples, hop_samples + 1, size_t{44100}}) {
        const std::vector<float> silence(samples, 0.0f);
        EXPECT_EQ(computeActivation(silence).size(), (samples + hop_samples - 1) / hop_samples) << samples;
    }
    EXPECT_TRUE(computeActivation(std::vector<float>{}).empty());
}

TEST(Activation, BlockSizeDoesNotMatter) {
    const auto samples = test::clickTrain(analysis_rate_hz, clip_seconds, onsets);
    const auto whole = computeActivation(samples);
    for (size_t block : {size_t{1}, size_t{440}, size_t{441}, size_t{5000}}) {
        ActivationAnalyser analyser;
        for (size_t start = 0; start < samples.size(); start += block)
            analyser.push(std::span<const float>(samples).subspan(start, std::min(block, samples.size() - start)));
        EXPECT_EQ(analyser.finish(), whole) << "blocks of " << block;
    }
}

TEST(Activation, CompressedAgainstGain) {
    // Logarithmic compression: 12 dB quieter (a quarter of the amplitude)
    // leaves the peaks where they were and keeps over half their height,
    // where a linear measure would keep a quarter.
    constexpr float quieter = 0.25f;
    const auto loud = computeActivation(test::clickTrain(analysis_rate_hz, clip_seconds, onsets));
    const auto soft = computeActivation(test::clickTrain(analysis_rate_hz, clip_seconds, onsets, 0.5f * quieter));
    EXPECT_EQ(test::peakFrames(soft, 0.1f), test::peakFrames(loud, 0.1f));
    for (double onset : onsets) {
        const size_t frame = test::frameOf(onset);
        EXPECT_GT(soft[frame], 2.0f * quieter * loud[frame]) << onset;
    }
}

/// Activation of one second or more of a steady signal, its first 0.2 s
/// (the signal's own start) left out.
float steadyMaximum(const std::vector<float> &samples) {
    const auto activation = computeActivation(samples);
    return *std::max_element(activation.begin() + static_cast<std::ptrdiff_t>(test::frameOf(0.2)), activation.end());
}

TEST(Activation, StaysLowForSteadySounds) {
    const auto length = static_cast<size_t>(5 * analysis_rate_hz);
    std::vector<float> silence(length, 0.0f), tone(length), noise(length);
    std::mt19937 random(1);
    std::normal_distribution<float> gaussian(0.0f, 0.1f);
    for (size_t n = 0; n < length; ++n) {
        const double t = static_cast<double>(n) / analysis_rate_hz;
        tone[n] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * t));
        noise[n] = gaussian(random);
    }
    EXPECT_EQ(steadyMaximum(silence), 0.0f);
    EXPECT_LT(steadyMaximum(tone), 0.01f);
    // Noise flickers, but stays well below a click's peak.
    EXPECT_LT(steadyMaximum(noise), 0.15f);
}

}  // namespace
}  // namespace beatcore
