// The C API: beats of a generated file, and each user error with its status
// and its one-line reason.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "beat_core.h"
#include "test_audio.h"

namespace beatcore {
namespace {

// Lets unique_ptr end a handle through the C API, so a tracker is closed on whichever way a test
// leaves, including the early return of a failed ASSERT. It has no state, and unique_ptr does not
// call it for a null handle.
struct TrackerCloser {
    void operator()(beatcore_tracker *tracker) const { beatcore_close(tracker); }
};
using Tracker = std::unique_ptr<beatcore_tracker, TrackerCloser>;

/// A tracker with the default options but the activation; the onsets
/// unless a test is about the network: they are the quicker.
Tracker newTracker(int activation = BEATCORE_ACTIVATION_ONSETS) {
    Tracker tracker(beatcore_new());
    beatcore_options options = beatcore_default_options();
    options.activation = activation;
    // The null check must come first, as the second operand uses the handle. It throws because
    // gtest's ASSERT macros need a function returning void; gtest reports an exception thrown in a
    // test body as a failure.
    if (tracker == nullptr || beatcore_set_options(tracker.get(), &options) != BEATCORE_OK)
        throw std::runtime_error("cannot open a tracker");
    return tracker;
}

constexpr int rate = 44100;

/// Stereo clicks at bpm from 1 s to a second before the end, encoded as
/// path's extension and options say.
std::filesystem::path writeClicks(const std::filesystem::path &path, double bpm, double seconds,
                                  const std::string &options = "") {
    // At 120 BPM over 12 s this asks for clicks 0.5 s apart between 1 s and 11 s. The quiet second
    // at each end keeps clicks off the file's edges; a length of 2 s or less would leave no room
    // for them.
    const auto onsets = test::steadyOnsets(bpm, 1.0, seconds - 1.0);
    if (!test::writeAudio(path, 2, rate, test::clickTrain(rate, seconds, onsets), options))
        throw std::runtime_error("ffmpeg could not write " + path.string());
    return path;
}

/// The beats of a file, or a failure naming the reason.
std::vector<double> beatsOf(const std::filesystem::path &path) {
    Tracker tracker = newTracker();
    const int status = beatcore_analyse(tracker.get(), test::corePath(path).c_str());
    // ADD_FAILURE does not leave the function, so the reading below still runs after a failed
    // analysis. It then copies an empty range, because a failed analysis reports a count of 0,
    // which CApiErrors checks.
    if (status != BEATCORE_OK) ADD_FAILURE() << path << ": " << beatcore_last_error(tracker.get());
    size_t count = 0;
    const double *beats = beatcore_beats(tracker.get(), &count);
    // The beats are copied into the vector before the local tracker is closed on return, so the
    // caller holds no pointer got from a closed handle.
    return std::vector<double>(beats, beats + count);
}

void expectSameBeats(const std::vector<double> &actual, const std::vector<double> &expected, double tolerance) {
    // The sizes must match before the loop indexes both vectors. A failed ASSERT returns from this
    // helper alone: the calling test carries on. With a tolerance of 0.0 the times must be equal
    // to the last bit.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "beat " << i;
}

/// Keeps the first half of a file's bytes.
std::filesystem::path truncateHalf(const std::filesystem::path &path) {
    // Cuts the file in place, rounding an odd size down: 1001 bytes become 500. The path comes
    // back so that calls can be nested in the tables below.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
    return path;
}

TEST(CApi, BeatsOfAClickTrack) {
    test::ScratchFolder folder;
    const auto path = writeClicks(folder / "clicks.wav", 120.0, 12.0);
    Tracker tracker = newTracker();
    ASSERT_EQ(beatcore_analyse(tracker.get(), test::corePath(path).c_str()), BEATCORE_OK) << beatcore_last_error(tracker.get());
    // A success has to leave an empty reason, not a null pointer: EXPECT_STREQ tells the two
    // apart.
    EXPECT_STREQ(beatcore_last_error(tracker.get()), "");

    size_t count = 0;
    const double *beats = beatcore_beats(tracker.get(), &count);
    const auto expected = test::steadyOnsets(120.0, 1.0, 11.0);
    ASSERT_EQ(count, expected.size());
    // 11 ms leaves a beat room to sit slightly more than 10 ms away from its click. The ASSERT
    // above keeps expected[i] within range.
    for (size_t i = 0; i < count; ++i) EXPECT_NEAR(beats[i], expected[i], 0.011) << "beat " << i;

    size_t frames = 0;
    ASSERT_NE(beatcore_activation(tracker.get(), &frames), nullptr);
    // The activation has one value per frame over the whole 12 s, not just where the clicks are.
    // The cast drops any part of a frame.
    EXPECT_EQ(frames, static_cast<size_t>(12.0 * beatcore_frame_rate()));
    EXPECT_NEAR(beatcore_duration(tracker.get()), 12.0, 1e-3);
}

TEST(CApi, TempoOfTheBeatsAndTheGridOption) {
    test::ScratchFolder folder;
    const auto path = writeClicks(folder / "clicks.wav", 120.0, 12.0);
    // Runs the same file with the grid off and then on, with a new tracker for each so that the
    // first result cannot leak into the second.
    for (int grid : {0, 1}) {
        Tracker tracker = newTracker();
        beatcore_options options = beatcore_default_options();
        options.activation = BEATCORE_ACTIVATION_ONSETS;
        options.grid = grid;
        ASSERT_EQ(beatcore_set_options(tracker.get(), &options), BEATCORE_OK);
        ASSERT_EQ(beatcore_analyse(tracker.get(), test::corePath(path).c_str()), BEATCORE_OK);
        size_t count = 0, points = 0, stretches = 0;
        const double *beats = beatcore_beats(tracker.get(), &count);
        const beatcore_tempo_point *curve = beatcore_tempo_curve(tracker.get(), &points);
        const beatcore_grid_stretch *stretch = beatcore_grid_stretches(tracker.get(), &stretches);
        const beatcore_grid main = beatcore_main_grid(tracker.get());
        // The tempo is that of the beats handed out, placed or not.
        std::vector<beatcore_tempo_point> fitted(count);
        // The buffer above has one slot per beat for the fitted points. The call reports through
        // fitted_points how many it filled, and just that many are compared.
        double tempo = 0.0;
        size_t fitted_points = 0;
        ASSERT_EQ(beatcore_fit_tempo(tracker.get(), beats, count, &tempo, fitted.data(), &fitted_points), BEATCORE_OK);
        // Exact equality is intended: fitting the returned beats again must repeat the analysis's
        // own tempo to the last bit. With the grid on, a tempo worked out before the beats were
        // moved would show up here.
        EXPECT_EQ(beatcore_tempo(tracker.get()), tempo) << "grid " << grid;
        ASSERT_EQ(points, fitted_points);
        for (size_t i = 0; i < points; ++i) EXPECT_EQ(curve[i].bpm, fitted[i].bpm) << "point " << i;
        EXPECT_NEAR(tempo, 120.0, 0.05);
        if (grid == 0) {
            EXPECT_EQ(stretches, 0u);
            // NaN marks a grid that does not exist. It compares unequal to itself, so EXPECT_EQ
            // could not test for it. The continue also keeps the lines below from reading through
            // stretch when there are no stretches.
            EXPECT_TRUE(std::isnan(main.first_beat) && std::isnan(main.bpm) && std::isnan(main.first_downbeat));
            continue;
        }
        // Has to be an ASSERT, as the next lines read through stretch. A steady click track must
        // come out as a single stretch holding all its beats.
        ASSERT_EQ(stretches, 1u);
        EXPECT_EQ(stretch->beats, count);
        EXPECT_EQ(main.first_beat, beats[0]);
        EXPECT_EQ(main.bpm, stretch->bpm);
        EXPECT_TRUE(std::isnan(main.first_downbeat));  // no bars
        // Beats placed on the grid are evenly spaced to within a nanosecond: at 120 BPM each gap
        // is 60 / 120 = 0.5 s. Beats merely picked from activation frames would not have to agree
        // that closely.
        for (size_t i = 1; i < count; ++i) EXPECT_NEAR(beats[i] - beats[i - 1], 60.0 / main.bpm, 1e-9);
    }
}

TEST(CApi, AnyFileNameOpens) {
    // Not ASCII, beyond the BMP too, and in no single code page: on Windows
    // the UTF-8 name must reach the file system as UTF-16.
    test::ScratchFolder folder;
    const auto plain = writeClicks(folder / "clicks.wav", 120.0, 6.0);
    // The u8 literal makes std::filesystem::path take the bytes as UTF-8 whatever the system's
    // narrow encoding is. A plain literal would be read in that encoding on Windows.
    const auto named = plain.parent_path() / std::filesystem::path(u8"Ünïcødé – 曲 🎵.wav");
    std::filesystem::copy_file(plain, named);
    // The copy has the same bytes under another name, so a tolerance of 0 is fair: the name must
    // have no effect on the result.
    expectSameBeats(beatsOf(named), beatsOf(plain), 0.0);
}

// One row of the error table. The file is made by a function because the table is built before any
// test runs, when there is no scratch folder yet. The message is matched by its start, since what
// follows may be the decoder's own wording.
struct ErrorCase {
    const char *name;
    std::function<std::filesystem::path(const test::ScratchFolder &)> make_file;
    int status;
    const char *message_start;
};

// gtest finds this overload by argument-dependent lookup when it prints a parameter. Without it a
// failing row would be shown as raw bytes, as the struct has no output operator. The other tables
// have theirs for the same reason.
void PrintTo(const ErrorCase &row, std::ostream *out) { *out << row.name; }

std::filesystem::path clicksWav(const test::ScratchFolder &folder) { return writeClicks(folder / "a.wav", 120, 4); }

/// Keeps the first part of a file's bytes, cutting through a coded frame.
std::filesystem::path cutAt(const std::filesystem::path &path, double share) {
    // The share is meant to lie between 0 and 1: resize_file would lengthen the file with zero
    // bytes for anything above 1. The cast rounds down to whole bytes.
    const auto size = static_cast<double>(std::filesystem::file_size(path));
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size * share));
    return path;
}

// The truncated WAV can be matched to the hundredth of a second: its header is tiny beside 4 s of
// samples, so half the bytes hold 2.00 s. For the compressed rows the match stops before the
// detail in brackets, or before its time, which depends on the coding.
const ErrorCase error_cases[] = {
    {"missing_file", [](const auto &folder) { return folder / "missing.wav"; }, BEATCORE_ERROR_OPEN,
     "cannot open (No such file or directory)"},
    {"folder", [](const auto &folder) { return folder / "."; }, BEATCORE_ERROR_OPEN,
     "cannot open (is a directory)"},
    {"not_audio",
     [](const auto &folder) {
         // The temporary stream is closed at the end of this statement, so the text is on disk
         // before the path is returned.
         std::ofstream(folder / "notes.txt") << "not audio\n";
         return folder / "notes.txt";
     },
     BEATCORE_ERROR_OPEN, "not a known audio format"},
    {"video_without_audio",
     [](const auto &folder) {
         const auto path = folder / "silent.mp4";
         // Makes 2 s at 5 pictures a second, which is ten frames and no sound stream. The
         // container itself is valid, so the refusal has to come from the missing audio and not
         // from an unknown format.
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
         // The faststart flag moves the index (the moov atom) to the front, so the file still
         // opens after the cut and the error has to come from decoding. The next row leaves the
         // index at the end, where halving the file removes it.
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
         // The samples are valid and few, 1000 of them or half a millisecond, so the rate alone is
         // at fault. It is twice the 1000000 Hz named as the limit in the samples_refusals table.
         test::writeAudio(path, 1, 2'000'000, std::vector<float>(1000, 0.0f));
         return path;
     },
     BEATCORE_ERROR_OPEN, "its sample rate of 2000000 Hz is beyond what music is recorded at"},
    {"zero_samples",
     [](const auto &folder) {
         // An empty sample list gives a WAV with a header and no sound. It is a known format that
         // opens, so the status must be EMPTY and not OPEN.
         test::writeAudio(folder / "empty.wav", 2, rate, {});
         return folder / "empty.wav";
     },
     BEATCORE_ERROR_EMPTY, "file holds no audio samples"},
    {"zero_bytes",
     [](const auto &folder) {
         // Opening the stream creates the file and nothing is written, which leaves 0 bytes. Its
         // reason must say so, unlike that of the WAV above with a header but no samples.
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
    Tracker tracker = newTracker();
    // EXPECT rather than ASSERT, so that a wrong status still gets its message checked and
    // printed.
    EXPECT_EQ(beatcore_analyse(tracker.get(), test::corePath(path).c_str()), row.status);
    const std::string message = beatcore_last_error(tracker.get());
    EXPECT_TRUE(message.starts_with(row.message_start)) << message;
    // The caller knows the path already, so the reason must not repeat it. In the folder row the
    // file name is a single dot, so that message must not contain a full stop anywhere.
    EXPECT_EQ(message.find(path.filename().string()), std::string::npos) << "names the file: " << message;
    // Starts at 1 so that a call which left the count untouched would be caught. The same trick is
    // used wherever a count is expected to become 0.
    size_t count = 1;
    beatcore_beats(tracker.get(), &count);
    EXPECT_EQ(count, 0u);
}

// The last argument names each test after its row instead of its index. gtest accepts just
// letters, digits and underscores there, and the names within one table must differ.
INSTANTIATE_TEST_SUITE_P(Table, CApiErrors, testing::ValuesIn(error_cases),
                         [](const testing::TestParamInfo<ErrorCase> &row) { return row.param.name; });

// One row of the options table. It changes the defaults, so it spells out just the setting it is
// about, and its reason is the whole message, compared exactly.
struct OptionsCase {
    const char *name;
    std::function<void(beatcore_options &)> change;  // from the defaults
    const char *reason;                              // nullptr: accepted
};

void PrintTo(const OptionsCase &row, std::ostream *out) { *out << row.name; }

void setBarLengths(beatcore_options &options, std::vector<unsigned> lengths) {
    // Copies without checking the room: a list must not exceed the 16 lengths the array holds.
    // That is why the row for too many lengths sets the count directly. Entries past the new count
    // keep their old values.
    std::copy(lengths.begin(), lengths.end(), options.beats_per_bar);
    options.beats_per_bar_count = lengths.size();
}

// The rows also pin the order of the checks. Infinity lies above 1000 too, yet its reason must be
// that it is not finite. The lists {3, 13} and {3, 1} show that lengths after the first are
// checked, and that the reason names the bad one.
const OptionsCase options_cases[] = {
    {"default", [](auto &) {}, nullptr},
    {"widest_tempo_range",
     [](auto &options) {
         // 10 and 1000 are themselves accepted: both limits are inclusive. The rows with 5 and
         // 1000.5 lie just outside them.
         options.min_bpm = 10;
         options.max_bpm = 1000;
     },
     nullptr},
    {"min_above_max",
     [](auto &options) {
         // Both values lie within 10 to 1000, so their order is the one thing wrong.
         options.min_bpm = 300;
         options.max_bpm = 215;
     },
     "min_bpm 300 must be below max_bpm 215"},
    {"min_equals_max",
     [](auto &options) {
         // The range must have some width: min_bpm has to be strictly below max_bpm, so equal
         // values are refused.
         options.min_bpm = 100;
         options.max_bpm = 100;
     },
     "min_bpm 100 must be below max_bpm 100"},
    {"too_slow", [](auto &options) { options.min_bpm = 5; }, "min_bpm 5 must be at least 10 BPM"},
    {"too_fast", [](auto &options) { options.max_bpm = 1000.5; }, "max_bpm 1000.5 must be at most 1000 BPM"},
    {"not_a_number", [](auto &options) { options.min_bpm = std::numeric_limits<double>::quiet_NaN(); },
     "min_bpm nan must be a finite number"},
    {"infinite", [](auto &options) { options.max_bpm = std::numeric_limits<double>::infinity(); },
     "max_bpm inf must be a finite number"},
    {"unknown_activation", [](auto &options) { options.activation = 7; },
     "activation 7 must be 0 (the network) or 1 (the onsets)"},
    {"bar_lengths_within_the_limits", [](auto &options) { setBarLengths(options, {2, 12, 7}); }, nullptr},
    {"no_bar_length", [](auto &options) { setBarLengths(options, {}); }, "beats_per_bar lists no bar length"},
    {"bar_of_one_beat", [](auto &options) { setBarLengths(options, {1}); }, "beats_per_bar 1 must be 2 to 12 beats"},
    {"bar_of_no_beat", [](auto &options) { setBarLengths(options, {0}); }, "beats_per_bar 0 must be 2 to 12 beats"},
    {"bar_too_long", [](auto &options) { setBarLengths(options, {3, 13}); },
     "beats_per_bar 13 must be 2 to 12 beats"},
    {"more_lengths_than_the_struct_holds",
     [](auto &options) { options.beats_per_bar_count = BEATCORE_BAR_LENGTHS_CAPACITY + 1; },
     "beats_per_bar_count 17 is more than the 16 lengths beats_per_bar holds"},
};

class CApiOptions : public testing::TestWithParam<OptionsCase> {};

TEST_P(CApiOptions, RefusedWithTheOptionAndItsValue) {
    const OptionsCase &row = GetParam();
    // Opened directly rather than by newTracker, which throws when options are refused and sets
    // options of its own first.
    Tracker tracker(beatcore_new());
    ASSERT_NE(tracker, nullptr);
    beatcore_options options = beatcore_default_options();
    row.change(options);
    const int status = beatcore_set_options(tracker.get(), &options);
    EXPECT_EQ(status, row.reason == nullptr ? BEATCORE_OK : BEATCORE_ERROR_OPTIONS);
    EXPECT_STREQ(beatcore_last_error(tracker.get()), row.reason == nullptr ? "" : row.reason);
}

INSTANTIATE_TEST_SUITE_P(Table, CApiOptions, testing::ValuesIn(options_cases),
                         [](const testing::TestParamInfo<OptionsCase> &row) { return row.param.name; });

TEST(CApi, NoOptionsAreRefused) {
    Tracker tracker(beatcore_new());
    // A valid handle with null options is the caller's options error. A null handle is reported as
    // an internal error instead, as NullHandlesAreHarmless checks.
    EXPECT_EQ(beatcore_set_options(tracker.get(), nullptr), BEATCORE_ERROR_OPTIONS);
    EXPECT_STREQ(beatcore_last_error(tracker.get()), "no options given");
}

TEST(CApi, FailureClearsTheEarlierResult) {
    test::ScratchFolder folder;
    const auto path = writeClicks(folder / "clicks.wav", 120.0, 6.0);
    Tracker tracker = newTracker();
    ASSERT_EQ(beatcore_analyse(tracker.get(), test::corePath(path).c_str()), BEATCORE_OK);
    // The same handle now fails on a file that does not exist. Beats, activation and tempo must
    // all be emptied, or a caller who ignored the status would take the first song's result for
    // the second's.
    EXPECT_EQ(beatcore_analyse(tracker.get(), test::corePath(folder / "missing.wav").c_str()), BEATCORE_ERROR_OPEN);
    size_t beats = 1, frames = 1;
    beatcore_beats(tracker.get(), &beats);
    beatcore_activation(tracker.get(), &frames);
    EXPECT_EQ(beats, 0u);
    EXPECT_EQ(frames, 0u);
    EXPECT_TRUE(std::isnan(beatcore_tempo(tracker.get())));
    // And the handle still works afterwards.
    EXPECT_EQ(beatcore_analyse(tracker.get(), test::corePath(path).c_str()), BEATCORE_OK);
    EXPECT_STREQ(beatcore_last_error(tracker.get()), "");
}

TEST(CApi, ReasonsOfAnalysesAtOnceStayTheirOwn) {
    // FFmpeg logs through one callback for the whole process: each analysis
    // keeps the reason its own file gave, however the others interleave.
    test::ScratchFolder folder;
    // Three files whose reasons reach the tracker by different routes, so that a reason ending up
    // at the wrong analysis can be recognised. Here notes.txt is just a path; the next statement
    // writes it.
    const std::filesystem::path files[] = {
        truncateHalf(writeClicks(folder / "a.flac", 120, 4)),  // told by the decoder's log
        truncateHalf(writeClicks(folder / "a.m4a", 120, 4)),   // by the demuxer's
        folder / "notes.txt",                                  // by no log: any message would be another's
    };
    std::ofstream(files[2]) << "not audio\n";
    constexpr size_t file_count = std::size(files), rounds = 20;
    std::string alone[file_count];
    // First finds the reason each file gives when nothing else runs. These are the reference for
    // the parallel rounds, so the test does not depend on FFmpeg's exact wording.
    for (size_t i = 0; i < file_count; ++i) {
        Tracker tracker = newTracker();
        EXPECT_NE(beatcore_analyse(tracker.get(), test::corePath(files[i]).c_str()), BEATCORE_OK);
        alone[i] = beatcore_last_error(tracker.get());
    }
    // If the first two reasons were equal, swapping them between threads would go unnoticed and
    // the test would prove nothing.
    ASSERT_NE(alone[0], alone[1]);
    ASSERT_EQ(alone[2], "not a known audio format");
    // One vector for each file, and so for each thread: no two threads write to the same one, and
    // no lock is needed.
    std::vector<std::string> reasons[file_count];
    {
        // The jthreads join when this vector is destroyed at the closing brace, so the comparison
        // after the block starts once the last thread has stopped writing.
        std::vector<std::jthread> analyses;
        for (size_t i = 0; i < file_count; ++i)
            analyses.emplace_back([&, i] {
                // One tracker serves all 20 rounds of its thread, so a reason left from an earlier
                // round or taken from another thread would show. The status is not looked at, as
                // the reason is what may get mixed up.
                Tracker tracker = newTracker();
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
    // Two minutes of audio keep the analysis busy long enough for a cancel to arrive while it
    // runs. A short file could finish first and return BEATCORE_OK.
    const auto path = writeClicks(folder / "long.wav", 120.0, 120.0);
    Tracker tracker = newTracker();
    // The loop below polls this flag while the other thread runs, so it must be atomic. The plain
    // status needs no such care: it is read after join, which orders the write before the read.
    std::atomic<bool> done{false};
    int status = BEATCORE_OK;
    std::thread analysis([&] {
        status = beatcore_analyse(tracker.get(), test::corePath(path).c_str());
        done = true;
    });
    // beatcore_analyse clears the flag as it starts: keep asking until it ends.
    while (!done) {
        // Called from this thread on a handle that the other thread is using, which the API has to
        // allow for cancelling. A single call could come before the analysis starts and be lost.
        beatcore_cancel(tracker.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The join must be reached before analysis goes out of scope, as destroying a joinable
    // std::thread ends the program. So no ASSERT stands between the start of the thread and this
    // line.
    analysis.join();
    EXPECT_EQ(status, BEATCORE_ERROR_CANCELLED);
    EXPECT_STREQ(beatcore_last_error(tracker.get()), "analysis cancelled");
}

// One row of the formats table. The options go between ffmpeg's input and its output file, so a
// row may add a second input. Beats may differ from the WAV's by 2 ms unless the row says
// otherwise.
struct FormatCase {
    const char *name;
    const char *file;     // its extension names the container
    const char *options;  // ffmpeg's options: the coding, any video
    const char *encoder;  // the ffmpeg encoder it needs ("": built in)
    double tolerance_seconds = 0.002;
};

void PrintTo(const FormatCase &row, std::ostream *out) { *out << row.name; }

// In the video row the WAV is input 0 and the picture input 1, hence the two -map options; the
// colour source has no end, so -shortest stops the file with the sound. One MP3 row omits the
// header that tells decoders how much encoder delay to trim, and must still meet the 2 ms.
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
    // An empty encoder name means nothing to look up, and the test of its first character keeps
    // hasEncoder from being asked. A missing encoder skips the row, as it says nothing about the
    // core.
    if (*row.encoder != '\0' && !test::hasEncoder(row.encoder)) GTEST_SKIP() << "ffmpeg lacks " << row.encoder;
    test::ScratchFolder folder;
    const auto wav = writeClicks(folder / "clicks.wav", 120.0, 10.0);
    const auto coded = folder / row.file;
    ASSERT_TRUE(test::runFfmpeg("-i " + test::quoted(wav) + " " + row.options + " " + test::quoted(coded)));
    // Compared with the WAV's own beats and not with the ideal click times, so an offset common to
    // both cancels out and what remains is the effect of the coding.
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
    // Interleaves the two channels as left, right, left, right. The index is passed along so that
    // a function can change chosen samples.
    for (size_t n = 0; n < mono.size(); ++n) {
        frames.push_back(left(mono[n], n));
        frames.push_back(right(mono[n], n));
    }
    // Stored as 32-bit floats because the callers need values that 16-bit PCM cannot hold: NaN and
    // infinity.
    if (!test::encodeAudio(path, 2, rate, frames, "-c:a pcm_f32le")) throw std::runtime_error("ffmpeg failed");
    return path;
}

TEST(CApi, ChannelsInOppositePhaseStillGiveTheirBeats) {
    test::ScratchFolder folder;
    const auto same = [](float sample, size_t) { return sample; };
    // A plain average of the two channels would be (x + -x) / 2 = 0 throughout, so a mono mix made
    // that way would leave no clicks to find.
    const auto opposite = [](float sample, size_t) { return -sample; };
    const auto expected = beatsOf(writeStereo(folder / "same.wav", same, same));
    // Without this, two empty lists would compare as equal and the test would pass with no beats
    // found.
    ASSERT_FALSE(expected.empty());
    expectSameBeats(beatsOf(writeStereo(folder / "opposite.wav", same, opposite)), expected, 0.002);
}

TEST(CApi, SamplesThatAreNotNumbersCountAsSilence) {
    // One bad sample a second, as a damaged float file has them.
    test::ScratchFolder folder;
    const auto same = [](float sample, size_t) { return sample; };
    const auto expected = beatsOf(writeStereo(folder / "clean.wav", same, same));
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        // Replaces samples 0, 44100, 88200 and so on in both channels. From 1 s on, these are the
        // moments at which every other click starts, so the damage falls where the onsets are.
        // Were the bad values let into the sums, NaN would spread to whatever is computed from
        // them.
        const auto damaged = [bad](float sample, size_t n) { return n % rate == 0 ? bad : sample; };
        expectSameBeats(beatsOf(writeStereo(folder / "damaged.wav", damaged, damaged)), expected, 0.002);
    }
}

TEST(CApi, BarsNumberTheSameBeatsAndRefusedLengthsKeepTheSetting) {
    test::ScratchFolder folder;
    const auto clicks = writeClicks(folder / "clicks.wav", 120.0, 12.0);
    Tracker tracker = newTracker();
    beatcore_options options = beatcore_default_options();
    options.activation = BEATCORE_ACTIVATION_ONSETS;
    options.bars = 1;
    // The 3 is valid and the 1 is not, so the whole set must be refused, including bars = 1. The
    // analysis that follows therefore still runs with the options newTracker set.
    setBarLengths(options, {3, 1});
    EXPECT_EQ(beatcore_set_options(tracker.get(), &options), BEATCORE_ERROR_OPTIONS);
    EXPECT_STREQ(beatcore_last_error(tracker.get()), "beats_per_bar 1 must be 2 to 12 beats");
    ASSERT_EQ(beatcore_analyse(tracker.get(), test::corePath(clicks).c_str()), BEATCORE_OK);
    size_t count = 1;
    // Also checks that the count may be null: both calls must return the same pointer.
    EXPECT_EQ(beatcore_beats_in_bar(tracker.get(), &count), beatcore_beats_in_bar(tracker.get(), nullptr));
    EXPECT_EQ(count, 0u) << "no bars unless asked for";

    // Overwrites the first entry and sets the count to 1. The refused 1 is still in the second
    // entry, but lies past the count and must not be read.
    setBarLengths(options, {3});
    ASSERT_EQ(beatcore_set_options(tracker.get(), &options), BEATCORE_OK);
    ASSERT_EQ(beatcore_analyse(tracker.get(), test::corePath(clicks).c_str()), BEATCORE_OK);
    size_t beats = 0, numbered = 0, lengths = 0;
    const double *times = beatcore_beats(tracker.get(), &beats);
    const unsigned *in_bar = beatcore_beats_in_bar(tracker.get(), &numbered);
    const unsigned *bar_lengths = beatcore_bar_lengths(tracker.get(), &lengths);
    // Numbering the beats must not move them: they equal, to the last bit, those of a new tracker
    // that was not asked for bars.
    expectSameBeats(std::vector<double>(times, times + beats), beatsOf(clicks), 0.0);
    ASSERT_EQ(numbered, beats);
    ASSERT_EQ(lengths, beats);
    // With 3 as the sole length allowed, each beat must report a bar of 3 and a position from 1 to
    // 3. Which beat counts as 1 is left open, as the test sets no accents on the clicks.
    for (size_t i = 0; i < beats; ++i) {
        EXPECT_EQ(bar_lengths[i], 3u);
        EXPECT_TRUE(in_bar[i] >= 1 && in_bar[i] <= 3) << in_bar[i];
    }
}

/// The samples of a 16-bit PCM WAV file as floats, and its channels and
/// rate: read here, not by the core, so that the two paths are compared.
struct WavSamples {
    std::vector<float> interleaved;
    // Stays 0 when no fmt chunk was found, for instance because the file could not be read. The
    // caller checks it before dividing by it.
    unsigned channels = 0;
    double rate_hz = 0.0;
};

WavSamples readWav(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reads up to four bytes, lowest first: 44 AC 00 00 in hex gives 0xAC44 = 44100. The cast to
    // unsigned char stops bytes from 80 hex up being sign-extended into the higher bits. Reading
    // past the end throws, through at().
    const auto little = [&](size_t at, size_t size) {
        uint32_t value = 0;
        for (size_t i = 0; i < size; ++i) value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes.at(at + i))) << (8 * i);
        return value;
    };
    WavSamples wav;
    // The chunks follow the 12 bytes of RIFF, size and WAVE. Each has a 4-byte name, a 4-byte size
    // and a body padded to an even length: a body of 5 bytes moves on by 8 + 5 + 1 = 14. Chunks
    // with other names are stepped over.
    for (size_t chunk = 12; chunk + 8 <= bytes.size(); chunk += 8 + little(chunk + 4, 4) + (little(chunk + 4, 4) & 1)) {
        const std::string id(bytes.data() + chunk, 4);
        if (id == "fmt ") {
            EXPECT_EQ(little(chunk + 8, 2), 1u) << "PCM";
            EXPECT_EQ(little(chunk + 22, 2), 16u) << "16 bits";
            wav.channels = little(chunk + 10, 2);
            wav.rate_hz = little(chunk + 12, 4);
        } else if (id == "data") {
            // The cast to int16_t restores the sign, so FFFF hex becomes -1. Dividing by 32768
            // maps -32768 to -1.0 and 16384 to 0.5. The samples must match what the core gets from
            // the file, since the results are compared exactly.
            for (size_t at = chunk + 8; at + 2 <= chunk + 8 + little(chunk + 4, 4); at += 2)
                wav.interleaved.push_back(static_cast<float>(static_cast<int16_t>(little(at, 2))) / 32768.0f);
        }
    }
    return wav;
}

// Reads a tracker that is already analysed and leaves it open, unlike the overload above, which
// opens and closes one for a path.
std::vector<double> beatsOf(const beatcore_tracker *tracker) {
    size_t count = 0;
    const double *beats = beatcore_beats(tracker, &count);
    return std::vector<double>(beats, beats + count);
}

// Takes the reading function as an argument because the activation, the downbeat activation and
// the envelope are read through the same signature.
std::vector<float> floatsOf(const float *(*read)(const beatcore_tracker *, size_t *), const beatcore_tracker *tracker) {
    size_t count = 0;
    const float *values = read(tracker, &count);
    return std::vector<float>(values, values + count);
}

struct SamplesCase {
    const char *name;
    int channels;
    int rate_hz;
    int activation;
};

void PrintTo(const SamplesCase &row, std::ostream *out) { *out << row.name; }

const SamplesCase samples_cases[] = {
    {"mono_44k_onsets", 1, 44100, BEATCORE_ACTIVATION_ONSETS},
    {"stereo_48k_onsets", 2, 48000, BEATCORE_ACTIVATION_ONSETS},
    {"stereo_44k_network", 2, 44100, BEATCORE_ACTIVATION_NETWORK},
    {"mono_22k_network", 1, 22050, BEATCORE_ACTIVATION_NETWORK},
};

class CApiSamples : public testing::TestWithParam<SamplesCase> {};

TEST_P(CApiSamples, SameResultAsTheFile) {
    const SamplesCase &row = GetParam();
    test::ScratchFolder folder;
    // The channels differ (one louder, a click apart) but do not cancel.
    const auto onsets = test::steadyOnsets(128.0, 0.5, 9.5);
    const auto mono = test::clickTrain(row.rate_hz, 10.0, onsets);
    std::vector<float> frames;
    for (size_t n = 0; n < mono.size(); ++n)
        for (int c = 0; c < row.channels; ++c) frames.push_back(c == 0 ? mono[n] : 0.6f * mono[(n + 97) % mono.size()]);
    const auto path = folder / "song.wav";
    ASSERT_TRUE(test::encodeAudio(path, row.channels, row.rate_hz, frames, "-c:a pcm_s16le"));
    // The samples are read back from the file because the 16-bit coding rounded them. The original
    // floats would differ slightly, and the comparisons below allow no difference.
    const WavSamples wav = readWav(path);
    ASSERT_EQ(wav.channels, static_cast<unsigned>(row.channels));

    Tracker from_file = newTracker(row.activation), from_memory = newTracker(row.activation);
    ASSERT_EQ(beatcore_analyse(from_file.get(), test::corePath(path).c_str()), BEATCORE_OK);
    // The length is passed in frames, not in single values: 10 s of stereo at 48 kHz is 960000
    // values, or 480000 frames.
    ASSERT_EQ(beatcore_analyse_samples(from_memory.get(), wav.interleaved.data(), wav.interleaved.size() / wav.channels,
                                       wav.channels, wav.rate_hz),
              BEATCORE_OK)
        << beatcore_last_error(from_memory.get());
    // 128 BPM puts clicks 0.46875 s apart, so about 20 fit into the 9 s. Asking for more than 15
    // rules out a match between two empty or nearly empty results.
    EXPECT_GT(beatsOf(from_file.get()).size(), 15u);
    EXPECT_EQ(beatsOf(from_memory.get()), beatsOf(from_file.get()));
    EXPECT_EQ(beatcore_duration(from_memory.get()), beatcore_duration(from_file.get()));
    // In the onsets rows the downbeat activation is empty on both sides, which counts as equal;
    // the network rows compare real values.
    for (const auto read : {beatcore_activation, beatcore_downbeat_activation, beatcore_envelope})
        EXPECT_EQ(floatsOf(read, from_memory.get()), floatsOf(read, from_file.get()));
}

INSTANTIATE_TEST_SUITE_P(Table, CApiSamples, testing::ValuesIn(samples_cases),
                         [](const testing::TestParamInfo<SamplesCase> &row) { return row.param.name; });

struct SamplesRefusal {
    const char *name;
    bool samples;  // false: no buffer
    size_t frames;
    unsigned channels;
    double rate_hz;
    int status;
    const char *reason;
};

void PrintTo(const SamplesRefusal &row, std::ostream *out) { *out << row.name; }

// Each row has one thing wrong. Zero frames is not a bad argument but audio without content, so it
// gets the EMPTY status, as a file without samples does.
const SamplesRefusal samples_refusals[] = {
    {"no_channels", true, 10, 0, 44100, BEATCORE_ERROR_ARGUMENT, "channels 0 must be at least 1"},
    {"no_rate", true, 10, 1, 0, BEATCORE_ERROR_ARGUMENT,
     "sample_rate 0 must be a whole number of Hz from 1 to 1000000"},
    {"rate_between_whole_hertz", true, 10, 1, 44100.5, BEATCORE_ERROR_ARGUMENT,
     "sample_rate 44100.5 must be a whole number of Hz from 1 to 1000000"},
    {"rate_beyond_music", true, 10, 1, 2e6, BEATCORE_ERROR_ARGUMENT,
     "sample_rate 2000000 must be a whole number of Hz from 1 to 1000000"},
    {"rate_not_a_number", true, 10, 1, std::numeric_limits<double>::quiet_NaN(), BEATCORE_ERROR_ARGUMENT,
     "sample_rate nan must be a whole number of Hz from 1 to 1000000"},
    {"no_buffer", false, 10, 1, 44100, BEATCORE_ERROR_ARGUMENT, "no samples given"},
    {"no_frames", true, 0, 2, 44100, BEATCORE_ERROR_EMPTY, "the audio holds no samples"},
};

class CApiSamplesRefused : public testing::TestWithParam<SamplesRefusal> {};

TEST_P(CApiSamplesRefused, StatusAndReason) {
    const SamplesRefusal &row = GetParam();
    // 20 values cover the largest request in the table, 10 frames of one channel, so the stated
    // length does not exceed the buffer.
    const std::vector<float> silence(20, 0.0f);
    Tracker tracker = newTracker();
    EXPECT_EQ(beatcore_analyse_samples(tracker.get(), row.samples ? silence.data() : nullptr, row.frames, row.channels,
                                       row.rate_hz),
              row.status);
    EXPECT_STREQ(beatcore_last_error(tracker.get()), row.reason);
}

INSTANTIATE_TEST_SUITE_P(Table, CApiSamplesRefused, testing::ValuesIn(samples_refusals),
                         [](const testing::TestParamInfo<SamplesRefusal> &row) { return row.param.name; });

TEST(CApi, EnvelopeFollowsTheLevelEvery10Ms) {
    // Half a second of a sine at 0.5, then silence, then 2 ms at 0.8 from 1.5 s.
    constexpr size_t rate_hz = 48000;
    std::vector<float> samples(rate_hz * 2, 0.0f);
    // The sine is about 382 Hz, so a 10 ms step of 480 samples holds nearly four periods and
    // reaches the peak. The level expected below is 0.5, the peak, where an RMS level would be
    // about 0.35.
    for (size_t n = 0; n < rate_hz / 2; ++n) samples[n] = 0.5f * static_cast<float>(std::sin(0.05 * static_cast<double>(n)));
    // 96 samples from index 72000 on. With 480 samples to a step this is step 72000 / 480 = 150,
    // the one checked last. An average over the step would give about 0.16, so the 0.8 shows again
    // that peaks are kept.
    std::fill_n(samples.begin() + rate_hz * 3 / 2, rate_hz / 500, 0.8f);
    Tracker tracker = newTracker();
    ASSERT_EQ(beatcore_analyse_samples(tracker.get(), samples.data(), samples.size(), 1, rate_hz), BEATCORE_OK);
    const std::vector<float> envelope = floatsOf(beatcore_envelope, tracker.get());
    ASSERT_EQ(envelope.size(), static_cast<size_t>(2.0 * beatcore_envelope_rate()));
    // The tone ends at step 50. Steps 0, 1, 48 and 49 are left out, as are 50 to 52 and 145 to 149
    // in the next loop, so that the edges do not disturb the levels.
    for (size_t k = 2; k < 48; ++k) EXPECT_NEAR(envelope[k], 0.5f, 0.01f) << k;
    for (size_t k = 53; k < 145; ++k) EXPECT_LT(envelope[k], 0.01f) << k;
    EXPECT_NEAR(envelope[150], 0.8f, 0.1f);  // the resampler's filter rings on its edges
}

TEST(CApi, DownbeatActivationOnlyFromTheNetwork) {
    test::ScratchFolder folder;
    const auto path = writeClicks(folder / "clicks.wav", 120.0, 6.0);
    Tracker network(beatcore_new()), onsets = newTracker(BEATCORE_ACTIVATION_ONSETS);  // the network: the default
    ASSERT_EQ(beatcore_analyse(network.get(), test::corePath(path).c_str()), BEATCORE_OK);
    ASSERT_EQ(beatcore_analyse(onsets.get(), test::corePath(path).c_str()), BEATCORE_OK);
    // The network gives both activations on the same frames, so one index serves for both.
    EXPECT_EQ(floatsOf(beatcore_downbeat_activation, network.get()).size(),
              floatsOf(beatcore_activation, network.get()).size());
    EXPECT_TRUE(floatsOf(beatcore_downbeat_activation, onsets.get()).empty());
    // The two kinds of activation share one frame rate: the same file must give the same number of
    // frames with either.
    EXPECT_EQ(floatsOf(beatcore_activation, onsets.get()).size(), floatsOf(beatcore_activation, network.get()).size());
}

TEST(CApi, NoClickTrackOfSamples) {
    const std::vector<float> silence(44100, 0.0f);
    test::ScratchFolder folder;
    Tracker tracker = newTracker();
    // A second of silence is a valid analysis, so the refusal that follows comes from the lack of
    // a file and not from a failed run.
    ASSERT_EQ(beatcore_analyse_samples(tracker.get(), silence.data(), silence.size(), 1, 44100), BEATCORE_OK);
    EXPECT_EQ(beatcore_write_click_track(tracker.get(), test::corePath(folder / "c.wav").c_str()),
              BEATCORE_ERROR_INTERNAL);
    EXPECT_STREQ(beatcore_last_error(tracker.get()), "no file analysed to write the click track of");
}

TEST(CApi, NullHandlesAreHarmless) {
    beatcore_close(nullptr);
    beatcore_cancel(nullptr);
    size_t count = 1;
    EXPECT_EQ(beatcore_beats(nullptr, &count), nullptr);
    EXPECT_EQ(count, 0u);
    // The file does not exist either, yet the status must not be BEATCORE_ERROR_OPEN: the handle
    // is checked before the path is used.
    EXPECT_EQ(beatcore_analyse(nullptr, "x.wav"), BEATCORE_ERROR_INTERNAL);
    const float silence[2] = {};
    // The samples, the frame count and the rate are valid, so the null handle alone explains the
    // error.
    EXPECT_EQ(beatcore_analyse_samples(nullptr, silence, 2, 1, 44100), BEATCORE_ERROR_INTERNAL);
    const beatcore_options options = beatcore_default_options();
    EXPECT_EQ(beatcore_set_options(nullptr, &options), BEATCORE_ERROR_INTERNAL);
}

}  // namespace
}  // namespace beatcore
