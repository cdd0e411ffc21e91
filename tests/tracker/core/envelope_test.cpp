// The waveform's envelope: the peak magnitude of each 10 ms, the same
// however the samples arrive in blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "envelope.h"

namespace beatcore {
namespace {

std::vector<float> envelopeInBlocks(int rate_hz, const std::vector<float> &samples, size_t block) {
    Envelope envelope(rate_hz);
    for (size_t start = 0; start < samples.size(); start += block)
        envelope.push(std::span(samples).subspan(start, std::min(block, samples.size() - start)));
    return envelope.finish();
}

TEST(Envelope, PeakOfEachPointWhateverTheBlocks) {
    for (const int rate_hz : {44100, 22050, 8000}) {
        // Three and a half points: a swelling tone; a point of negative zeros
        // but for a NaN (passed over) and one sample of -0.25; the third's
        // peak on its last sample; the last point half as long.
        const size_t point = static_cast<size_t>(rate_hz) / 100;
        std::vector<float> samples(point * 7 / 2);
        for (size_t n = 0; n < samples.size(); ++n)
            samples[n] = 0.5f * static_cast<float>(n) / static_cast<float>(samples.size()) *
                         std::sin(0.1f * static_cast<float>(n));
        std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(point), point, -0.0f);
        samples[point + 5] = std::numeric_limits<float>::quiet_NaN();
        samples[point + 9] = -0.25f;
        samples[3 * point - 1] = -2.0f;
        std::vector<float> expected;
        for (size_t first = 0; first < samples.size(); first += point) {
            float peak = 0.0f;
            for (size_t n = first; n < std::min(samples.size(), first + point); ++n)
                peak = std::max(peak, std::isnan(samples[n]) ? 0.0f : std::fabs(samples[n]));
            expected.push_back(peak);
        }
        ASSERT_EQ(expected[1], 0.25f);
        for (const size_t block : {size_t{1}, size_t{3}, size_t{7}, point, point + 1, samples.size()})
            EXPECT_EQ(envelopeInBlocks(rate_hz, samples, block), expected) << rate_hz << " Hz, blocks of " << block;
    }
}

}  // namespace
}  // namespace beatcore
