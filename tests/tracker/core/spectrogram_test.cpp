// The spectrogram: one frame per 10 ms at either rate, whatever the blocks;
// the half rate's spectra those of the full rate below its Nyquist frequency.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "spectrogram.h"

namespace beatcore {
namespace {

struct Frames {
    std::vector<std::vector<float>> magnitudes;
    size_t past_end = 0;
};

Frames spectraOf(size_t divisor, const std::vector<float> &samples, size_t block) {
    Frames frames;
    Spectrogram spectrogram(divisor, [&](std::span<const float> magnitudes, bool past_end) {
        EXPECT_EQ(magnitudes.size(), spectrum_bins);
        EXPECT_TRUE(frames.past_end == 0 || past_end) << "a whole frame after one past the end";
        frames.magnitudes.emplace_back(magnitudes.begin(), magnitudes.end());
        frames.past_end += past_end ? 1 : 0;
    });
    for (size_t start = 0; start < samples.size(); start += block)
        spectrogram.push(std::span(samples).subspan(start, std::min(block, samples.size() - start)));
    spectrogram.finish();
    return frames;
}

/// Tone bursts of 1 and 3.7 kHz under a fast decay every 0.25 s, sampled at
/// full_rate_hz / divisor: the same sound at either rate.
std::vector<float> bursts(size_t divisor, double seconds) {
    const double rate = full_rate_hz / static_cast<double>(divisor);
    std::vector<float> samples(static_cast<size_t>(seconds * rate));
    for (size_t n = 0; n < samples.size(); ++n) {
        const double t = static_cast<double>(n) / rate, since = std::fmod(t, 0.25);
        const double tones = std::sin(2 * std::numbers::pi * 1000 * t) + 0.5 * std::sin(2 * std::numbers::pi * 3700 * t);
        samples[n] = static_cast<float>(0.4 * tones * std::exp(-since / 0.03));
    }
    return samples;
}

TEST(Spectrogram, OneFramePerHopAtEitherRate) {
    // Frames centred on 0, 10 ms, ... up to the last sample; those whose
    // windows reach past it come last, flagged.
    struct Case {
        size_t divisor, samples, frames, past_end;
    };
    const Case cases[] = {{1, 0, 0, 0},   {1, 1, 1, 1},     {1, 441, 1, 1},   {1, 442, 2, 2},
                          {1, 4410, 10, 2}, {2, 1, 1, 1},   {2, 221, 2, 2},   {2, 2205, 10, 2}};
    for (const Case &row : cases) {
        const Frames frames = spectraOf(row.divisor, std::vector<float>(row.samples, 0.0f), 1000);
        EXPECT_EQ(frames.magnitudes.size(), row.frames) << row.divisor << " " << row.samples;
        EXPECT_EQ(frames.past_end, row.past_end) << row.divisor << " " << row.samples;
    }
}

TEST(Spectrogram, BlockSizeDoesNotMatter) {
    for (size_t divisor : {size_t{1}, size_t{2}}) {
        const auto samples = bursts(divisor, 1.0);
        const Frames whole = spectraOf(divisor, samples, samples.size());
        // 1033 and 2064 samples: a window begins one sample before the second
        // block, the last read from the first block's samples joined with the
        // second's, at the half and the full rate.
        for (size_t block : {size_t{1}, size_t{220}, size_t{441}, size_t{1033}, size_t{2064}, size_t{5000}})
            EXPECT_EQ(spectraOf(divisor, samples, block).magnitudes, whole.magnitudes) << divisor << " " << block;
    }
}

TEST(Spectrogram, HalfTheRateReadsTheSame) {
    // The same bursts at both rates: the same magnitudes up to the half
    // rate's Nyquist frequency, every other frame's window between samples
    // included; a full-scale sine reads 1 at either.
    const Frames full = spectraOf(1, bursts(1, 2.0), 4096), half = spectraOf(2, bursts(2, 2.0), 4096);
    ASSERT_EQ(full.magnitudes.size(), half.magnitudes.size());
    float largest = 0.0f, peak = 0.0f;
    for (size_t frame = 0; frame < full.magnitudes.size(); ++frame)
        for (size_t bin = 0; bin < spectrum_bins / 2; ++bin) {
            largest = std::max(largest, std::abs(full.magnitudes[frame][bin] - half.magnitudes[frame][bin]));
            peak = std::max(peak, full.magnitudes[frame][bin]);
        }
    EXPECT_GT(peak, 0.1f);
    EXPECT_LT(largest, 1e-3f * peak);
    for (size_t frame = 0; frame < half.magnitudes.size(); ++frame)
        EXPECT_TRUE(std::all_of(half.magnitudes[frame].begin() + spectrum_bins / 2 + 1, half.magnitudes[frame].end(),
                                [](float value) { return value == 0.0f; }));

    for (size_t divisor : {size_t{1}, size_t{2}}) {
        const double rate = full_rate_hz / static_cast<double>(divisor), bin_hz = full_rate_hz / spectrogram_window;
        std::vector<float> sine(static_cast<size_t>(rate / 2));
        for (size_t n = 0; n < sine.size(); ++n)
            sine[n] = static_cast<float>(std::sin(2 * std::numbers::pi * 40 * bin_hz * static_cast<double>(n) / rate));
        EXPECT_NEAR(spectraOf(divisor, sine, 4096).magnitudes[20][40], 1.0f, 1e-3f) << divisor;
    }
}

}  // namespace
}  // namespace beatcore
