// The onset curve: peaks on onsets, near zero without them, independent of how
// the samples are split into blocks, and of the playback gain.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "onsets.h"
#include "beats.h"
#include "filterbank.h"
#include "spectrogram.h"
#include "test_audio.h"

namespace beatcore {
namespace {

const std::array<double, 5> onsets = {0.3, 0.8, 1.55, 2.0, 3.333};
constexpr double clip_seconds = 4.0;

TEST(Onsets, PeaksAtOnsets) {
    const auto activation = computeOnsets(test::clickTrain(onset_rate_hz, clip_seconds, onsets));
    const auto peaks = test::peakFrames(activation, 0.3f);
    ASSERT_EQ(peaks.size(), onsets.size());
    for (size_t i = 0; i < onsets.size(); ++i) EXPECT_EQ(peaks[i], test::frameOf(onsets[i])) << onsets[i];
}

TEST(Onsets, OneFramePerHopStartingAtTimeZero) {
    // Frames are centred on 0, 10 ms, 20 ms, ... up to the last sample;
    // at the onset rate a frame is 220.5 samples.
    const std::pair<size_t, size_t> frames_of_samples[] = {{1, 1}, {220, 1}, {221, 2}, {441, 2}, {442, 3}, {22050, 100}};
    for (const auto &[samples, frames] : frames_of_samples) {
        const std::vector<float> silence(samples, 0.0f);
        EXPECT_EQ(computeOnsets(silence).size(), frames) << samples;
    }
    EXPECT_TRUE(computeOnsets(std::vector<float>{}).empty());
}

TEST(Onsets, BlockSizeDoesNotMatter) {
    const auto samples = test::clickTrain(onset_rate_hz, clip_seconds, onsets);
    const auto whole = computeOnsets(samples);
    for (size_t block : {size_t{1}, size_t{440}, size_t{441}, size_t{5000}}) {
        OnsetAnalyser analyser;
        BandLevels bands(onset_highest_band_hz);
        Spectrogram spectrogram(onset_rate_divisor,
                                [&](std::span<const float> magnitudes, bool past_end) { analyser.push(bands.of(magnitudes), past_end); });
        for (size_t start = 0; start < samples.size(); start += block)
            spectrogram.push(std::span<const float>(samples).subspan(start, std::min(block, samples.size() - start)));
        spectrogram.finish();
        EXPECT_EQ(analyser.finish(), whole) << "blocks of " << block;
    }
}

TEST(Onsets, TheirBandsAreTheNetworksFirst) {
    // With the network the onsets read the first of its band levels.
    const std::vector<Band> onset = makeFilterbank(spectrogram_window, full_rate_hz, onset_highest_band_hz),
                            network = makeFilterbank(spectrogram_window, full_rate_hz, spectrogram_highest_band_hz);
    ASSERT_GT(onset.size(), 50u);
    ASSERT_LT(onset.size(), network.size());
    for (size_t b = 0; b < onset.size(); ++b) {
        EXPECT_EQ(onset[b].first_bin, network[b].first_bin) << b;
        EXPECT_EQ(onset[b].weights, network[b].weights) << b;
    }
}

TEST(Onsets, ScaledToTheFilesOwnLevel) {
    // The same clicks 12 dB quieter (a quarter of the amplitude): each curve
    // is scaled to the file's own peak level, so the peaks stay (within a
    // frame: the compression's knee delays a soft onset's rise a little)
    // and keep most of their height.
    constexpr float quieter = 0.25f;
    constexpr size_t frame_tolerance = 1;
    const auto loud = computeOnsets(test::clickTrain(onset_rate_hz, clip_seconds, onsets));
    const auto soft = computeOnsets(test::clickTrain(onset_rate_hz, clip_seconds, onsets, 0.5f * quieter));
    const auto loud_peaks = test::peakFrames(loud, 0.1f), soft_peaks = test::peakFrames(soft, 0.1f);
    ASSERT_EQ(soft_peaks.size(), loud_peaks.size());
    for (size_t i = 0; i < loud_peaks.size(); ++i) {
        EXPECT_LE(std::max(soft_peaks[i], loud_peaks[i]) - std::min(soft_peaks[i], loud_peaks[i]), frame_tolerance);
        EXPECT_GT(soft[soft_peaks[i]], 0.8f * loud[loud_peaks[i]]) << loud_peaks[i];
    }
}

/// Activation of one second or more of a steady signal, its first 0.2 s
/// (the signal's own start) left out.
float steadyMaximum(const std::vector<float> &samples) {
    const auto activation = computeOnsets(samples);
    return *std::max_element(activation.begin() + static_cast<std::ptrdiff_t>(test::frameOf(0.2)), activation.end());
}

TEST(Onsets, StaysLowForSteadySounds) {
    const auto length = static_cast<size_t>(5 * onset_rate_hz);
    std::vector<float> silence(length, 0.0f), tone(length);
    for (size_t n = 0; n < length; ++n) {
        const double t = static_cast<double>(n) / onset_rate_hz;
        tone[n] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * t));
    }
    EXPECT_EQ(steadyMaximum(silence), 0.0f);
    EXPECT_LT(steadyMaximum(tone), 0.02f);
    // Noise flickers like faint onsets and is scaled to its own peaks as
    // music is; that it holds no beat is the beat tracker's call (beats_test).
}

}  // namespace
}  // namespace beatcore
