// The C API: beats of a generated file, and each user error with its status
// and its one-line reason.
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

constexpr int rate = 44100;

/// Stereo clicks at bpm from 1 s to a second before the end, encoded as
/// path's extension and options say.
std::filesystem::path writeClicks(const std::filesystem::path &path, double bpm, double seconds,
                                  const std::string &options = "") {
    const auto onsets = test::steadyOnsets(bpm, 1.0, seconds - 1.0);
    if (!test::writeAudio(path, 2, rate, test::clickTrain(rate, seconds, onsets), options))
        throw std::runtime_error("ffmpeg could not write " + path.string());
    return path;
}

/// The beats of a file, or a failure naming the reason.
std::vector<double> beatsOf(const std::filesystem::path &path) {
    Tracker tracker(beatcore_open(55.0, 215.0, nullptr));
    const int status = beatcore_analyse(tracker.get(), test::corePath(path).c_str());
    if (status != BEATCORE_OK) ADD_FAILURE() << path << ": " << beatcore_last_error(tracker.get());
    size_t count = 0;
    const double *beats = beatcore_beats(tracker.get(), &count);
    return std::vector<double>(beats, beats + count);
}

void expectSameBeats(const std::vector<double> &actual, const std::vector<double> &expected, double tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "beat " << i;
}

/// Keeps the first half of a file's bytes.
std::filesystem::path truncateHalf(const std::filesystem::path &path) {
    std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
    return path;
}

TEST(CApi, BeatsOfAClickTrack) {
    test::ScratchFolder folder;
    const auto path = writeClicks(folder / "clicks.wav", 120.0, 12.0);
    Tracker tracker(beatcore_open(55.0, 215.0, nullptr));
    ASSERT_EQ(beatcore_analyse(tracker.get(), test::corePath(path).c_str()), BEATCORE_OK) << beatcore_last_error(tracker.get());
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

TEST(CApi, AnyFileNameOpens) {
    // Not ASCII, beyond the BMP too, and in no single code page: on Windows
    // the UTF-8 name must reach the file system as UTF-16.
    test::ScratchFolder folder;
    const auto plain = writeClicks(folder / "clicks.wav", 120.0, 6.0);
    const auto named = plain.parent_path() / std::filesystem::path(u8"Ünïcødé – 曲 🎵.wav");
    std::filesystem::copy_file(plain, named);
    expectSameBeats(beatsOf(named), beatsOf(plain), 0.0);
}

struct ErrorCase {
    const char *name;
    std::function<std::filesystem::path(const test::ScratchFolder &)> make_file;
    int status;
    const char *message_start;
};

void PrintTo(const ErrorCase &row, std::ostream *out) { *out << row.name; }

std::filesystem::path clicksWav(const test::ScratchFolder &folder) { return writeClicks(folder / "a.wav", 120, 4); }

/// Keeps the first part of a file's bytes, cutting through a coded frame.
std::filesystem::path cutAt(const std::filesystem::path &path, double share) {
    const auto size = static_cast<double>(std::filesystem::file_size(path));
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size * share));
    return path;
}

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
     BEATCORE_ERROR_OPEN, "not a known audio format"},
    {"video_without_audio",
     [](const auto &folder) {
         const auto path = folder / "silent.mp4";
         test::runFfmpeg("-f lavfi -i color=size=32x32:rate=5 -t 2 -c:v mpeg4 " + test::quoted(path));
         return path;
     },
     BEATCORE_ERROR_OPEN, "holds no audio (a video without sound)"},
    {"truncated_wav", [](const auto &folder) { return truncateHalf(clicksWav(folder)); },
     BEATCORE_ERROR_DECODE, "file is truncated or corrupt (ends after 2.00 s, short of its stated length)"},
    {"truncated_flac", [](const auto &folder) { return truncateHalf(writeClicks(folder / "a.flac", 120, 4)); },
     BEATCORE_ERROR_DECODE, "file is truncated or corrupt ("},
    {"truncated_mp3",
     [](const auto &folder) { return truncateHalf(writeClicks(folder / "a.mp3", 120, 4, "-c:a libmp3lame")); },
     BEATCORE_ERROR_DECODE, "file is truncated or corrupt ("},
    {"cut_in_an_aac_frame",
     [](const auto &folder) {
         return cutAt(writeClicks(folder / "a.m4a", 120, 4, "-c:a aac -movflags +faststart"), 0.61);
     },
     BEATCORE_ERROR_DECODE, "file is truncated or corrupt ("},
    {"m4a_without_its_index", [](const auto &folder) { return truncateHalf(writeClicks(folder / "a.m4a", 120, 4)); },
     BEATCORE_ERROR_DECODE, "file is truncated or corrupt (moov atom not found)"},
    {"webm_cut_short",
     [](const auto &folder) { return truncateHalf(writeClicks(folder / "a.webm", 120, 4, "-c:a libopus")); },
     BEATCORE_ERROR_DECODE, "file is truncated or corrupt (ends after "},
    {"sample_rate_beyond_music",
     [](const auto &folder) {
         const auto path = folder / "fast.wav";
         test::writeAudio(path, 1, 2'000'000, std::vector<float>(1000, 0.0f));
         return path;
     },
     BEATCORE_ERROR_OPEN, "its sample rate of 2000000 Hz is beyond what music is recorded at"},
    {"zero_samples",
     [](const auto &folder) {
         test::writeAudio(folder / "empty.wav", 2, rate, {});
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
    EXPECT_EQ(beatcore_analyse(tracker.get(), test::corePath(path).c_str()), row.status);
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
    const auto path = writeClicks(folder / "clicks.wav", 120.0, 6.0);
    Tracker tracker(beatcore_open(55.0, 215.0, nullptr));
    ASSERT_EQ(beatcore_analyse(tracker.get(), test::corePath(path).c_str()), BEATCORE_OK);
    EXPECT_EQ(beatcore_analyse(tracker.get(), test::corePath(folder / "missing.wav").c_str()), BEATCORE_ERROR_OPEN);
    size_t beats = 1, frames = 1;
    beatcore_beats(tracker.get(), &beats);
    beatcore_activation(tracker.get(), &frames);
    EXPECT_EQ(beats, 0u);
    EXPECT_EQ(frames, 0u);
    // And the handle still works afterwards.
    EXPECT_EQ(beatcore_analyse(tracker.get(), test::corePath(path).c_str()), BEATCORE_OK);
    EXPECT_STREQ(beatcore_last_error(tracker.get()), "");
}

TEST(CApi, ReasonsOfAnalysesAtOnceStayTheirOwn) {
    // FFmpeg logs through one callback for the whole process: each analysis
    // keeps the reason its own file gave, however the others interleave.
    test::ScratchFolder folder;
    const std::filesystem::path files[] = {
        truncateHalf(writeClicks(folder / "a.flac", 120, 4)),  // told by the decoder's log
        truncateHalf(writeClicks(folder / "a.m4a", 120, 4)),   // by the demuxer's
        folder / "notes.txt",                                  // by no log: any message would be another's
    };
    std::ofstream(files[2]) << "not audio\n";
    constexpr size_t file_count = std::size(files), rounds = 20;
    std::string alone[file_count];
    for (size_t i = 0; i < file_count; ++i) {
        Tracker tracker(beatcore_open(55.0, 215.0, nullptr));
        EXPECT_NE(beatcore_analyse(tracker.get(), test::corePath(files[i]).c_str()), BEATCORE_OK);
        alone[i] = beatcore_last_error(tracker.get());
    }
    ASSERT_NE(alone[0], alone[1]);
    ASSERT_EQ(alone[2], "not a known audio format");
    std::vector<std::string> reasons[file_count];
    {
        std::vector<std::jthread> analyses;
        for (size_t i = 0; i < file_count; ++i)
            analyses.emplace_back([&, i] {
                Tracker tracker(beatcore_open(55.0, 215.0, nullptr));
                for (size_t round = 0; round < rounds; ++round) {
                    beatcore_analyse(tracker.get(), test::corePath(files[i]).c_str());
                    reasons[i].push_back(beatcore_last_error(tracker.get()));
                }
            });
    }
    for (size_t i = 0; i < file_count; ++i)
        for (const std::string &reason : reasons[i]) EXPECT_EQ(reason, alone[i]) << files[i].filename();
}

TEST(CApi, CancelStopsARunningAnalysis) {
    test::ScratchFolder folder;
    const auto path = writeClicks(folder / "long.wav", 120.0, 120.0);
    Tracker tracker(beatcore_open(55.0, 215.0, nullptr));
    std::atomic<bool> done{false};
    int status = BEATCORE_OK;
    std::thread analysis([&] {
        status = beatcore_analyse(tracker.get(), test::corePath(path).c_str());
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

struct FormatCase {
    const char *name;
    const char *file;     // its extension names the container
    const char *options;  // ffmpeg's options: the coding, any video
    const char *encoder;  // the ffmpeg encoder it needs ("": built in)
    double tolerance_seconds = 0.002;
};

void PrintTo(const FormatCase &row, std::ostream *out) { *out << row.name; }

const FormatCase format_cases[] = {
    {"m4a_aac", "a.m4a", "-c:a aac", ""},
    {"m4a_alac", "a.m4a", "-c:a alac", ""},
    // A picture of 32 x 32 pixels, 5 a second, goes with the sound.
    {"mp4_video_with_aac", "a.mp4", "-f lavfi -i color=size=32x32:rate=5 -map 1:v -map 0:a -shortest -c:v mpeg4 -c:a aac",
     ""},
    {"webm_opus", "a.webm", "-c:a libopus", "libopus"},
    {"mkv_vorbis", "a.mkv", "-c:a libvorbis", "libvorbis"},
    // FFmpeg's WMA encoder writes no priming frame, and WMA decoders drop
    // the first frame as one: the fixture starts 2048 samples late to make
    // up for it. WMA's 46 ms frames smear a click's attack: its peak may
    // move by one activation frame.
    {"wma", "a.wma", "-af adelay=delays=2048S:all=1 -c:a wmav2", "wmav2", 0.0101},
    {"mp3_without_lame_header", "a.mp3", "-c:a libmp3lame -write_xing 0", "libmp3lame"},
    {"mp3_with_lame_header", "a.mp3", "-c:a libmp3lame", "libmp3lame"},
};

class CApiFormats : public testing::TestWithParam<FormatCase> {};

TEST_P(CApiFormats, SameBeatsAsTheWav) {
    const FormatCase &row = GetParam();
    if (*row.encoder != '\0' && !test::hasEncoder(row.encoder)) GTEST_SKIP() << "ffmpeg lacks " << row.encoder;
    test::ScratchFolder folder;
    const auto wav = writeClicks(folder / "clicks.wav", 120.0, 10.0);
    const auto coded = folder / row.file;
    ASSERT_TRUE(test::runFfmpeg("-i " + test::quoted(wav) + " " + row.options + " " + test::quoted(coded)));
    expectSameBeats(beatsOf(coded), beatsOf(wav), row.tolerance_seconds);
}

INSTANTIATE_TEST_SUITE_P(Table, CApiFormats, testing::ValuesIn(format_cases),
                         [](const testing::TestParamInfo<FormatCase> &row) { return row.param.name; });

/// Stereo float clicks; left and right make each channel's sample from the
/// click train's sample and its index.
std::filesystem::path writeStereo(const std::filesystem::path &path, const std::function<float(float, size_t)> &left,
                                  const std::function<float(float, size_t)> &right) {
    const auto mono = test::clickTrain(rate, 10.0, test::steadyOnsets(120.0, 1.0, 9.0));
    std::vector<float> frames;
    for (size_t n = 0; n < mono.size(); ++n) {
        frames.push_back(left(mono[n], n));
        frames.push_back(right(mono[n], n));
    }
    if (!test::encodeAudio(path, 2, rate, frames, "-c:a pcm_f32le")) throw std::runtime_error("ffmpeg failed");
    return path;
}

TEST(CApi, ChannelsInOppositePhaseStillGiveTheirBeats) {
    test::ScratchFolder folder;
    const auto same = [](float sample, size_t) { return sample; };
    const auto opposite = [](float sample, size_t) { return -sample; };
    const auto expected = beatsOf(writeStereo(folder / "same.wav", same, same));
    ASSERT_FALSE(expected.empty());
    expectSameBeats(beatsOf(writeStereo(folder / "opposite.wav", same, opposite)), expected, 0.002);
}

TEST(CApi, SamplesThatAreNotNumbersCountAsSilence) {
    // One bad sample a second, as a damaged float file has them.
    test::ScratchFolder folder;
    const auto same = [](float sample, size_t) { return sample; };
    const auto expected = beatsOf(writeStereo(folder / "clean.wav", same, same));
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        const auto damaged = [bad](float sample, size_t n) { return n % rate == 0 ? bad : sample; };
        expectSameBeats(beatsOf(writeStereo(folder / "damaged.wav", damaged, damaged)), expected, 0.002);
    }
}

TEST(CApi, BarsNumberTheSameBeatsAndRefusedLengthsKeepTheSetting) {
    test::ScratchFolder folder;
    const auto clicks = writeClicks(folder / "clicks.wav", 120.0, 12.0);
    Tracker tracker(beatcore_open(55.0, 215.0, nullptr));
    const unsigned refused[] = {3, 1};
    EXPECT_EQ(beatcore_track_bars(tracker.get(), refused, 2), BEATCORE_ERROR_OPTIONS);
    EXPECT_STREQ(beatcore_last_error(tracker.get()), "a bar must hold 2 to 12 beats");
    ASSERT_EQ(beatcore_analyse(tracker.get(), test::corePath(clicks).c_str()), BEATCORE_OK);
    size_t count = 1;
    EXPECT_EQ(beatcore_beats_in_bar(tracker.get(), &count), beatcore_beats_in_bar(tracker.get(), nullptr));
    EXPECT_EQ(count, 0u) << "no bars unless asked for";

    const unsigned three[] = {3};
    ASSERT_EQ(beatcore_track_bars(tracker.get(), three, 1), BEATCORE_OK);
    ASSERT_EQ(beatcore_analyse(tracker.get(), test::corePath(clicks).c_str()), BEATCORE_OK);
    size_t beats = 0, numbered = 0, lengths = 0;
    const double *times = beatcore_beats(tracker.get(), &beats);
    const unsigned *in_bar = beatcore_beats_in_bar(tracker.get(), &numbered);
    const unsigned *bar_lengths = beatcore_bar_lengths(tracker.get(), &lengths);
    expectSameBeats(std::vector<double>(times, times + beats), beatsOf(clicks), 0.0);
    ASSERT_EQ(numbered, beats);
    ASSERT_EQ(lengths, beats);
    for (size_t i = 0; i < beats; ++i) {
        EXPECT_EQ(bar_lengths[i], 3u);
        EXPECT_TRUE(in_bar[i] >= 1 && in_bar[i] <= 3) << in_bar[i];
    }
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
