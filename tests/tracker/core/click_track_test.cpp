// The click track: clicks mixed in wherever a block boundary falls, and a
// failure to write reported with its reason.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <vector>

#include "click_track.h"
#include "test_audio.h"

namespace beatcore {
namespace {

constexpr double rate_hz = 44100.0;

TEST(ClickTrack, ClicksAreTheSameWhereverABlockEnds) {
    const std::vector<float> click = clickSound(rate_hz);
    // The first click alone, two overlapping, one cut off by the end.
    const std::vector<double> beats = {0.0, 0.1, 0.10002, 0.5 - 0.5 * click_seconds};
    std::vector<float> whole(static_cast<size_t>(0.5 * rate_hz), 0.0f);
    addClicks(whole, 0, rate_hz, beats, click);
    EXPECT_TRUE(std::equal(click.begin(), click.end(), whole.begin()));
    for (size_t split : {size_t{1}, size_t{4410}, size_t{4411}, size_t{4900}, whole.size() - 10}) {
        std::vector<float> parts(whole.size(), 0.0f);
        addClicks(std::span(parts).first(split), 0, rate_hz, beats, click);
        addClicks(std::span(parts).subspan(split), split, rate_hz, beats, click);
        EXPECT_EQ(parts, whole) << "split at sample " << split;
    }
}

TEST(ClickTrack, AFolderThatIsNotThereIsAWriteError) {
    test::ScratchFolder folder;
    const std::atomic<bool> not_cancelled{false};
    try {
        writeClickTrack((folder / "song.wav").string(), {}, {}, (folder / "missing" / "click.wav").string(),
                        not_cancelled);
        FAIL() << "no error";
    } catch (const WriteError &error) {
        EXPECT_STREQ(error.what(), "cannot create the file (No such file or directory)");
    }
}

}  // namespace
}  // namespace beatcore
