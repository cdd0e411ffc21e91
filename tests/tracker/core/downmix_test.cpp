// The downmix: the mean of the channels, a non-finite sample as silence
// wherever it falls in the vectors that the mix is computed in.
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <vector>

#include "downmix.h"

namespace beatcore {
namespace {

TEST(Downmix, MeanOfTheChannelsWithBadSamplesSilentAnywhereInABlock) {
    const float bad_values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity()};
    for (const size_t channel_count : {2u, 3u})
        for (const size_t frames : {1u, 7u, 8u, 13u, 64u})
            for (const float bad : bad_values)
                for (size_t at = 0; at < frames; at += 3) {
                    // Channels alike but for a little of each, so that no sign turns.
                    std::vector<std::vector<float>> channels(channel_count, std::vector<float>(frames));
                    for (size_t c = 0; c < channel_count; ++c)
                        for (size_t n = 0; n < frames; ++n)
                            channels[c][n] = 0.3f * static_cast<float>(n % 5) - 0.5f + 0.01f * static_cast<float>(c);
                    std::vector<std::vector<float>> clean = channels;
                    channels[channel_count - 1][at] = bad;  // the last channel: its sum is scaled in the same pass
                    clean[channel_count - 1][at] = 0.0f;
                    std::vector<const float *> pointers;
                    for (const auto &channel : channels) pointers.push_back(channel.data());

                    Downmix downmix(44100.0);
                    const std::span<const float> mono = downmix.mix(pointers, frames);
                    ASSERT_EQ(mono.size(), frames);
                    const float scale = 1.0f / static_cast<float>(channel_count);
                    for (size_t n = 0; n < frames; ++n) {
                        float sum = clean[0][n];
                        for (size_t c = 1; c < channel_count; ++c) sum += clean[c][n];
                        EXPECT_EQ(mono[n], sum * scale) << channel_count << " channels, " << frames
                                                        << " frames, bad sample " << bad << " at " << at << ", frame " << n;
                    }
                }
}

}  // namespace
}  // namespace beatcore
