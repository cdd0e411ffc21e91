// The resampler's whole-factor kernel against libswresample alone: the same
// floats, whatever the input's length (shorter than the head libswresample
// converts on its own, or ending a few samples past it) and however it is
// split into blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "resample.h"
#include "whole_factor_kernel.h"

namespace beatcore {
namespace {

/// Noise in [-1, 1), with a stretch of silence and a negative zero in it.
std::vector<float> signal(size_t length) {
    std::vector<float> samples(length);
    unsigned state = 7;
    for (size_t n = 0; n < length; ++n) {
        state = state * 1103515245u + 12345u;
        samples[n] = n % 1000 >= 700 && n % 1000 < 760 ? 0.0f : static_cast<float>(state >> 9) / 4194304.0f - 1.0f;
    }
    if (length > 750) samples[750] = -0.0f;
    return samples;
}

std::vector<float> resampled(int input_rate_hz, int output_rate_hz, const std::vector<float> &input, size_t block,
                             bool whole_factor_kernel) {
    std::vector<float> output;
    StreamResampler resampler(
        input_rate_hz, output_rate_hz,
        [&](std::span<const float> part) { output.insert(output.end(), part.begin(), part.end()); },
        whole_factor_kernel);
    EXPECT_EQ(resampler.usesWholeFactorKernel(), whole_factor_kernel && wholeFactorKernel() != nullptr &&
                                                     output_rate_hz % input_rate_hz == 0 &&
                                                     output_rate_hz / input_rate_hz <= 8);
    for (size_t start = 0; start < input.size(); start += block)
        resampler.push(std::span<const float>(input).subspan(start, std::min(block, input.size() - start)));
    resampler.finish();
    return output;
}

TEST(StreamResampler, WholeFactorKernelGivesLibswresamplesFloats) {
    // 4.9 kHz: a factor of 9, left to libswresample.
    const std::pair<int, int> rates[] = {{22050, 44100}, {11025, 44100}, {8000, 48000}, {4900, 44100}, {32000, 44100}};
    for (const auto &[input_rate, output_rate] : rates)
        for (const size_t length : {0u, 1u, 31u, 33u, 200u, 511u, 512u, 513u, 600u, 1000u, 5000u, 30011u}) {
            const std::vector<float> input = signal(length);
            const std::vector<float> expected = resampled(input_rate, output_rate, input, 4096, false);
            for (const size_t block : {1u, 7u, 512u, 8192u, 100000u}) {
                if (block == 1 && length > 5000) continue;  // slow, and no different from 7
                const std::vector<float> output = resampled(input_rate, output_rate, input, block, true);
                ASSERT_EQ(output.size(), expected.size()) << input_rate << " Hz, " << length << " samples, blocks of " << block;
                EXPECT_TRUE(output.empty() || std::memcmp(output.data(), expected.data(), output.size() * sizeof(float)) == 0)
                    << input_rate << " Hz, " << length << " samples, blocks of " << block;
            }
        }
}

}  // namespace
}  // namespace beatcore
