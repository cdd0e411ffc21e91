// The decoder: every format, channel count and rate gives the same activation
// peaks for the same click train, and the same duration at the onset rate.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>

#include "onsets.h"
#include "decode.h"
#include "test_audio.h"

namespace beatcore {
namespace {

// One row of the format table. Adding a format means adding a row, since the test body takes all
// that differs between formats from here.
struct DecodeCase {
    const char *name;
    const char *file;     // its extension names the container
    const char *options;  // ffmpeg's output options: the coding
    const char *encoder;  // the ffmpeg encoder it needs ("": built in)
    int channels;
    int rate_hz;
    // A frame is 10 ms, so 1 allows a peak 10 ms either side of its onset and 2 allows 20 ms.
    int peak_tolerance_frames;  // lossy coders smear and delay onsets a little
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in DecodeCase's namespace;
// without it a failing row would print as raw bytes.
void PrintTo(const DecodeCase &row, std::ostream *out) { *out << row.name; }

const DecodeCase decode_cases[] = {
    {"wav_mono_44100", "a.wav", "", "", 1, 44100, 1},
    {"wav_stereo_8000", "a.wav", "", "", 2, 8000, 1},
    {"wav_6ch_22050", "a.wav", "", "", 6, 22050, 1},
    {"wav_float_stereo_48000", "a.wav", "-c:a pcm_f32le", "", 2, 48000, 1},
    {"wav_mono_96000", "a.wav", "", "", 1, 96000, 1},
    {"rf64_stereo_44100", "a.wav", "-rf64 always", "", 2, 44100, 1},
    {"w64_stereo_44100", "a.w64", "", "", 2, 44100, 1},
    {"aiff_stereo_44100", "a.aiff", "", "", 2, 44100, 1},
    {"flac_stereo_44100", "a.flac", "", "", 2, 44100, 1},
    {"flac_6ch_96000", "a.flac", "", "", 6, 96000, 1},
    {"vorbis_stereo_44100", "a.ogg", "-c:a libvorbis", "libvorbis", 2, 44100, 2},
    {"vorbis_6ch_48000", "a.ogg", "-c:a libvorbis", "libvorbis", 6, 48000, 2},
    {"opus_stereo_48000", "a.opus", "-c:a libopus", "libopus", 2, 48000, 2},
    {"opus_mono_8000", "a.opus", "-c:a libopus", "libopus", 1, 8000, 2},
    {"mp3_stereo_44100", "a.mp3", "-c:a libmp3lame", "libmp3lame", 2, 44100, 2},
    {"mp3_mono_22050", "a.mp3", "-c:a libmp3lame", "libmp3lame", 1, 22050, 2},
    {"aac_stereo_44100", "a.m4a", "-c:a aac", "", 2, 44100, 2},
};

constexpr double clip_seconds = 6.0;
// Neighbours are at least 0.75 s apart, far beyond the widest tolerance of 20 ms, so a peak cannot
// pass for the wrong onset.
const std::array<double, 6> onsets = {0.5, 1.25, 2.0, 3.1, 4.0, 5.2};
constexpr float peak_threshold = 0.3f;
/// Lossy coders pad the end to whole coding frames.
constexpr double length_tolerance_seconds = 0.05;

class DecodeFormats : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeFormats, SameClicksGiveSamePeaks) {
    const DecodeCase &row = GetParam();
    // The encoder must be "" rather than null, as its first character is read here.
    if (*row.encoder != '\0' && !test::hasEncoder(row.encoder)) GTEST_SKIP() << "ffmpeg lacks " << row.encoder;
    test::ScratchFolder folder;
    const auto path = folder / row.file;
    const auto samples = test::clickTrain(row.rate_hz, clip_seconds, onsets);
    ASSERT_TRUE(test::writeAudio(path, row.channels, row.rate_hz, samples, row.options));

    std::atomic<bool> cancel{false};
    std::vector<float> decoded;
    // Whatever the row's rate, the decoder is asked for the onset rate, so 6 s should come to
    // about 132300 samples at 22050 Hz.
    decodeMono(test::corePath(path), static_cast<int>(onset_rate_hz), [&](std::span<const float> block) {
        decoded.insert(decoded.end(), block.begin(), block.end());
    }, cancel);
    const std::vector<float> activation = computeOnsets(decoded);

    EXPECT_NEAR(static_cast<double>(decoded.size()) / onset_rate_hz, clip_seconds, length_tolerance_seconds);
    const std::vector<size_t> peaks = test::peakFrames(activation, peak_threshold);
    // Fatal on purpose: the loop below indexes peaks by onset, and a missed peak would send it
    // past the end.
    ASSERT_EQ(peaks.size(), onsets.size());
    // The frames are cast to int because unsigned subtraction would wrap: peak 49 against onset 50
    // must give 1.
    for (size_t i = 0; i < onsets.size(); ++i)
        EXPECT_LE(std::abs(static_cast<int>(peaks[i]) - static_cast<int>(test::frameOf(onsets[i]))),
                  row.peak_tolerance_frames)
            << "onset at " << onsets[i] << " s";
}

// The row name becomes the end of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, DecodeFormats, testing::ValuesIn(decode_cases),
                         [](const testing::TestParamInfo<DecodeCase> &row) { return row.param.name; });

TEST(Decode, StopsWhenCancelled) {
    test::ScratchFolder folder;
    const auto path = folder / "clicks.wav";
    ASSERT_TRUE(test::writeAudio(path, 1, 44100, test::clickTrain(44100, 1.0, onsets)));
    // Set before the call, so the decoder must notice it before handing over its first block.
    std::atomic<bool> cancel{true};
    size_t blocks = 0;
    EXPECT_THROW(decodeMono(test::corePath(path), 44100, [&](std::span<const float>) { ++blocks; }, cancel), Cancelled);
    EXPECT_EQ(blocks, 0u);
}

}  // namespace
}  // namespace beatcore
