// The C API: beats of a generated file, and each user error with its status
// and its one-line reason.
#include <sndfile.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "beat_core.h"
#include "test_audio.h"

namespace beatcore {
namespace {

struct TrackerCloser {
    void operator()(beatcore_tracker *tracker) const { beatcore_close(tracker); }
};
using Tracker = std::unique_ptr<beatcore_tracker, TrackerCloser>;

constexpr int wav = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
constexpr int rate = 44100;

std::filesystem::path writeClicks(const std::filesystem::path &path, int format, double bpm, double seconds) {
    const auto onsets = test::steadyOnsets(bpm, 1.0, seconds - 1.0);
    if (!test::writeAudio(path, format, 2, rate, test::clickTrain(rate, seconds, onsets)))
        throw std::runtime_error(sf_strerror(nullptr));
    return path;
}

/// Keeps the first half of a file's bytes.
std::filesystem::path truncateHalf(const std::filesystem::path &path) {
    std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
    return path;
}

TEST(CApi, BeatsOfAClickTrack) {
    test::ScratchFolder folder;
    const auto path = writeClicks(folder / "clicks.wav", wav, 120.0, 12.0);
    Tracker tracker(beatcore_open(55.0, 215.0, nullptr));
    ASSERT_EQ(beatcore_analyse(tracker.get(), path.c_str()), BEATCORE_OK) << beatcore_last_error(tracker.get());
    EXPECT_STREQ(beatcore_last_error(tracker.get()), "");

    size_t count = 0;
    const double *beats = beatcore_beats(tracker.get(), &count);
    const auto expected = test::steadyOnsets(120.0, 1.0, 11.0);
    ASSERT_EQ(count, expected.size());
    for (size_t i = 0; i < count; ++i) EXPECT_NEAR(beats[i], expected[i], 0.011) << "beat " << i;

    size_t frames = 0;
    ASSERT_NE(beatcore_activation(tracker.get(), &frames), nullptr);
    EXPECT_EQ(frames, static_cast<size_t>(12.0 * beatcore_frame_rate()));
    EXPECT_NEAR(beatcore_duration(tracker.get()), 12.0, 1e-3);
}

struct ErrorCase {
    const char *name;
    std::function<std::filesystem::path(const test::ScratchFolder &)> make_file;
    int status;
    const char *message_start;
};

void PrintTo(const ErrorCase &row, std::ostream *out) { *out << row.name; }

std::filesystem::path clicksWav(const test::ScratchFolder &folder) { return writeClicks(folder / "a.wav", wav, 120, 4); }

const ErrorCase error_cases[] = {
    {"missing_file", [](const auto &folder) { return folder / "missing.wav"; }, BEATCORE_ERROR_OPEN,
     "cannot open (No such file or directory)"},
    {"folder", [](const auto &folder) { return folder / "."; }, BEATCORE_ERROR_OPEN,
     "cannot open (is a directory)"},
    {"not_audio",
     [](const auto &folder) {
         std::ofstream(folder / "notes.txt") << "not audio\n";
         return folder / "notes.txt";
     },
     BEATCORE_ERROR_OPEN, "not a known audio format (Format not recognised)"},
    {"truncated_wav", [](const auto &folder) { return truncateHalf(clicksWav(folder)); }, BEATCORE_ERROR_DECODE,
     "file is truncated or corrupt (its header announces more audio than it holds)"},
    {"truncated_flac",
     [](const auto &folder) {
         return truncateHalf(writeClicks(folder / "a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 120, 4));
     },
     BEATCORE_ERROR_DECODE, "file is truncated or corrupt ("},
    {"truncated_ogg",
     [](const auto &folder) { return truncateHalf(writeClicks(folder / "a.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 120, 4)); },
     BEATCORE_ERROR_DECODE, "file is truncated or corrupt ("},
    {"zero_samples",
     [](const auto &folder) {
         test::writeAudio(folder / "empty.wav", wav, 2, rate, {});
         return folder / "empty.wav";
     },
     BEATCORE_ERROR_EMPTY, "file holds no audio samples"},
    {"zero_bytes",
     [](const auto &folder) {
         std::ofstream(folder / "empty.flac").flush();
         return folder / "empty.flac";
     },
     BEATCORE_ERROR_EMPTY, "file holds no audio samples (0 bytes)"},
};

class CApiErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(CApiErrors, StatusAndReason) {
    const ErrorCase &row = GetParam();
    test::ScratchFolder folder;
    const auto path = row.make_file(folder);
    Tracker tracker(beatcore_open(55.0, 215.0, nullptr));
    EXPECT_EQ(beatcore_analyse(tracker.get(), path.c_str()), row.status);
    const std::string message = beatcore_last_error(tracker.get());
    EXPECT_TRUE(message.starts_with(row.message_start)) << message;
    EXPECT_EQ(message.find(path.filename().string()), std::string::npos) << "names the file: " << message;
    size_t count = 1;
    beatcore_beats(tracker.get(), &count);
    EXPECT_EQ(count, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, CApiErrors, testing::ValuesIn(error_cases),
                         [](const testing::TestParamInfo<ErrorCase> &row) { return row.param.name; });

struct RangeCase {
    const char *name;
    double min_bpm;
    double max_bpm;
    const char *reason;  // nullptr: accepted
};

void PrintTo(const RangeCase &row, std::ostream *out) { *out << row.name; }

const RangeCase range_cases[] = {
    {"default", 55, 215, nullptr},
    {"widest", 10, 1000, nullptr},
    {"min_above_max", 120, 60, "min-bpm must be below max-bpm"},
    {"min_equals_max", 100, 100, "min-bpm must be below max-bpm"},
    {"too_slow", 5, 100, "tempi must lie within 10..1000 BPM"},
    {"too_fast", 55, 1001, "tempi must lie within 10..1000 BPM"},
    {"not_a_number", std::numeric_limits<double>::quiet_NaN(), 100, "min-bpm and max-bpm must be finite numbers"},
    {"infinite", 55, std::numeric_limits<double>::infinity(), "min-bpm and max-bpm must be finite numbers"},
};

class CApiTempoRange : public testing::TestWithParam<RangeCase> {};

TEST_P(CApiTempoRange, OpenRefusesWithTheReason) {
    const RangeCase &row = GetParam();
    const char *reason = "unset";
    Tracker tracker(beatcore_open(row.min_bpm, row.max_bpm, &reason));
    if (row.reason == nullptr) {
        EXPECT_NE(tracker, nullptr);
        EXPECT_EQ(reason, nullptr);
    } else {
        EXPECT_EQ(tracker, nullptr);
        ASSERT_NE(reason, nullptr);
        EXPECT_STREQ(reason, row.reason);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CApiTempoRange, testing::ValuesIn(range_cases),
                         [](const testing::TestParamInfo<RangeCase> &row) { return row.param.name; });

TEST(CApi, FailureClearsTheEarlierResult) {
    test::ScratchFolder folder;
    const auto path = writeClicks(folder / "clicks.wav", wav, 120.0, 6.0);
    Tracker tracker(beatcore_open(55.0, 215.0, nullptr));
    ASSERT_EQ(beatcore_analyse(tracker.get(), path.c_str()), BEATCORE_OK);
    EXPECT_EQ(beatcore_analyse(tracker.get(), (folder / "missing.wav").c_str()), BEATCORE_ERROR_OPEN);
    size_t beats = 1, frames = 1;
    beatcore_beats(tracker.get(), &beats);
    beatcore_activation(tracker.get(), &frames);
    EXPECT_EQ(beats, 0u);
    EXPECT_EQ(frames, 0u);
    // And the handle still works afterwards.
    EXPECT_EQ(beatcore_analyse(tracker.get(), path.c_str()), BEATCORE_OK);
    EXPECT_STREQ(beatcore_last_error(tracker.get()), "");
}

TEST(CApi, CancelStopsARunningAnalysis) {
    test::ScratchFolder folder;
    const auto path = writeClicks(folder / "long.wav", wav, 120.0, 120.0);
    Tracker tracker(beatcore_open(55.0, 215.0, nullptr));
    std::atomic<bool> done{false};
    int status = BEATCORE_OK;
    std::thread analysis([&] {
        status = beatcore_analyse(tracker.get(), path.c_str());
        done = true;
    });
    // beatcore_analyse clears the flag as it starts: keep asking until it ends.
    while (!done) {
        beatcore_cancel(tracker.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    analysis.join();
    EXPECT_EQ(status, BEATCORE_ERROR_CANCELLED);
    EXPECT_STREQ(beatcore_last_error(tracker.get()), "analysis cancelled");
}

TEST(CApi, NullHandlesAreHarmless) {
    beatcore_close(nullptr);
    beatcore_cancel(nullptr);
    size_t count = 1;
    EXPECT_EQ(beatcore_beats(nullptr, &count), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(beatcore_analyse(nullptr, "x.wav"), BEATCORE_ERROR_INTERNAL);
}

}  // namespace
}  // namespace beatcore
