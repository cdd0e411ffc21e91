// From activation to beat times: sounding sections, refinement, and no beats
// where nothing beats.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "onsets.h"
#include "beats.h"
#include "filterbank.h"
#include "network.h"
#include "spectrogram.h"
#include "test_audio.h"

namespace beatcore {
namespace {

constexpr float pulse_level = 0.8f;
constexpr float floor_level = 0.02f;
const std::atomic<bool> not_cancelled{false};

/// Beats from one activation standing for both the beats and the onsets.
std::vector<double> beatTimes(std::span<const float> activation) {
    const TempoModel model(55.0, 215.0, frame_rate_hz);
    return trackBeats({activation, activation}, model, frame_rate_hz, not_cancelled);
}

/// Beats of samples at the full rate, as the core finds them: the network
/// and the onsets read the same spectrogram.
std::vector<double> beatTimesOf(std::span<const float> samples) {
    OnsetAnalyser onsets;
    BandLevels bands(spectrogram_highest_band_hz);
    Spectrogram spectrogram(1, [&](std::span<const float> magnitudes, bool past_end) { onsets.push(bands.of(magnitudes), past_end); });
    spectrogram.push(samples);
    spectrogram.finish();
    const std::vector<float> beat = computeNetworkActivation(samples).beat, onset = onsets.finish();
    const TempoModel model(55.0, 215.0, frame_rate_hz);
    return trackBeats({onset, beat}, model, frame_rate_hz, not_cancelled);
}

/// Sets a pulse every period frames in [first, end) on top of floor_level.
void addPulses(std::vector<float> &activation, size_t first, size_t period, size_t end, std::vector<double> &times) {
    for (size_t frame = first; frame < end; ++frame) activation[frame] = floor_level;
    for (size_t frame = first; frame < end; frame += period) {
        activation[frame] = pulse_level;
        times.push_back(static_cast<double>(frame) / frame_rate_hz);
    }
}

void expectTimes(const std::vector<double> &beats, const std::vector<double> &expected) {
    ASSERT_EQ(beats.size(), expected.size());
    for (size_t i = 0; i < beats.size(); ++i) EXPECT_NEAR(beats[i], expected[i], 1e-9) << "beat " << i;
}

TEST(Beats, NoneInLeadingOrTrailingSilence) {
    std::vector<float> activation(3000, 0.0f);
    std::vector<double> expected;
    addPulses(activation, 300, 50, 2700, expected);
    expectTimes(beatTimes(activation), expected);
}

TEST(Beats, NoneInLeadingOrTrailingNoise) {
    // Hiss before and after clicks at 120 BPM, joined without a gap, and the
    // file starting in the hiss: the beats are the clicks'.
    constexpr double noise_seconds = 4.0, clicks_seconds = 10.0;
    constexpr float noise_level = 0.05f;
    const std::vector<double> onsets = test::steadyOnsets(120.0, 0.25, clicks_seconds - 0.25);
    const std::vector<float> clicks = test::clickTrain(full_rate_hz, clicks_seconds, onsets, 0.8f);
    std::mt19937 random(7);
    std::normal_distribution<float> hiss(0.0f, noise_level);
    std::vector<float> samples;
    const auto noise_samples = static_cast<size_t>(noise_seconds * full_rate_hz);
    for (size_t n = 0; n < noise_samples; ++n) samples.push_back(hiss(random));
    samples.insert(samples.end(), clicks.begin(), clicks.end());
    for (size_t n = 0; n < noise_samples; ++n) samples.push_back(hiss(random));

    const std::vector<double> beats = beatTimesOf(samples);
    constexpr double tolerance_seconds = 0.05;
    ASSERT_EQ(beats.size(), onsets.size());
    for (size_t i = 0; i < beats.size(); ++i) EXPECT_NEAR(beats[i], noise_seconds + onsets[i], tolerance_seconds) << i;
}

TEST(Beats, NoiseAroundTheMusicLeavesItsTempo) {
    // Beats that alternate a little, in hiss where the network goes on
    // guessing them faintly. Counted with the music's weaker beats, the
    // guesses would outnumber them and make them look like subdivisions;
    // where the hiss outlasts the music, they would set the level that
    // edge beats are judged by.
    struct Hiss {
        size_t lead_beats, trail_beats;
    };
    for (const Hiss hiss : {Hiss{9, 11}, Hiss{60, 45}}) {
        SCOPED_TRACE(testing::Message() << hiss.lead_beats << " guessed beats before, " << hiss.trail_beats
                                        << " after");
        constexpr size_t period = 50, beat_count = 21;
        const size_t music_first = (hiss.lead_beats + 1) * period - period / 2;
        const size_t music_end = music_first + (beat_count - 1) * period + 1;
        constexpr float guess_level = 0.05f, weaker_share = 0.6f;
        std::mt19937 random(3);
        std::uniform_real_distribution<float> onset_hiss(0.1f, 0.3f), beat_hiss(0.01f, 0.03f);
        std::vector<float> onset(music_end + hiss.trail_beats * period), beat(onset.size());
        for (size_t frame = 0; frame < onset.size(); ++frame) {
            onset[frame] = onset_hiss(random);
            beat[frame] = beat_hiss(random);
        }
        for (size_t i = 1; i <= hiss.lead_beats; ++i) beat[music_first - i * period] = guess_level;
        for (size_t i = 0; i < hiss.trail_beats; ++i) beat[music_end - 1 + (i + 1) * period] = guess_level;
        std::vector<double> expected;
        for (std::vector<float> *activation : {&onset, &beat}) {
            expected.clear();
            addPulses(*activation, music_first, period, music_end, expected);
            for (size_t i = 1; i < beat_count; i += 2) (*activation)[music_first + i * period] = weaker_share * pulse_level;
        }
        const TempoModel model(55.0, 215.0, frame_rate_hz);
        const std::vector<double> beats = trackBeats({onset, beat}, model, frame_rate_hz, not_cancelled);
        constexpr double tolerance_seconds = 0.011;  // a frame: the hiss beside the outer beats moves their vertex
        ASSERT_EQ(beats.size(), expected.size());
        for (size_t i = 0; i < beats.size(); ++i) EXPECT_NEAR(beats[i], expected[i], tolerance_seconds) << "beat " << i;
    }
}

TEST(Beats, ClicksInTheHissAroundTheMusicGetNoBeats) {
    // The onsets alone: a minute of faint hiss around ten seconds of music,
    // with a click as strong as a beat now and then, on the beat grid so
    // that a path through them is cheap.
    constexpr size_t period = 50, lead_beats = 60, beat_count = 21, trail_beats = 45, click_every = 10;
    constexpr size_t music_first = lead_beats * period + period / 2;
    constexpr size_t music_end = music_first + (beat_count - 1) * period + 1;
    std::mt19937 random(5);
    std::uniform_real_distribution<float> hiss(0.0f, 0.1f);
    std::vector<float> onset(music_end + trail_beats * period);
    for (float &value : onset) value = hiss(random);
    for (size_t i = click_every; i <= lead_beats; i += click_every) onset[music_first - i * period] = pulse_level;
    for (size_t i = click_every; i <= trail_beats; i += click_every) onset[music_end - 1 + i * period] = pulse_level;
    std::vector<double> expected;
    addPulses(onset, music_first, period, music_end, expected);
    const TempoModel model(55.0, 215.0, frame_rate_hz);
    const std::vector<double> beats = trackBeats({onset, {}}, model, frame_rate_hz, not_cancelled);
    ASSERT_EQ(beats.size(), expected.size());
    for (size_t i = 0; i < beats.size(); ++i) EXPECT_NEAR(beats[i], expected[i], 0.011) << "beat " << i;
}

TEST(Beats, NoneInsideAPause) {
    // 120 BPM, four seconds of silence, then 120 BPM on another phase.
    std::vector<float> activation(2600, 0.0f);
    std::vector<double> expected;
    addPulses(activation, 10, 50, 1000, expected);
    addPulses(activation, 1423, 50, 2600, expected);
    expectTimes(beatTimes(activation), expected);
}

TEST(Beats, ASteadySongKeepsItsPhaseThroughBarsLeaningToTheOffBeats) {
    // 120 BPM for a minute; for eight seconds in the middle the off-beats
    // are loud and the beats faint, as where the kick drops out under the
    // hats: a tempo that may bend follows the off-beats there and back.
    constexpr size_t period = 50, first = 100, end = 6100, lean_first = 3000, lean_end = 3800;
    constexpr float soft_level = 0.15f;
    std::vector<float> activation(end + 100, 0.0f);
    std::vector<double> expected;
    addPulses(activation, first, period, end, expected);
    for (size_t frame = lean_first; frame < lean_end; frame += period) {
        activation[frame] = soft_level;
        activation[frame + period / 2] = pulse_level;
    }
    const TempoModel model(55.0, 215.0, frame_rate_hz, network_transition_lambda);
    expectTimes(trackBeats({activation, activation}, model, frame_rate_hz, not_cancelled), expected);
}

TEST(Beats, EachSteadySectionKeepsItsOwnTempo) {
    // Two steady songs in one file, a pause between them: a minute at 120
    // BPM, then 10 s at 150, more than the steady decoding's ratio apart.
    std::vector<float> activation(7600, 0.0f);
    std::vector<double> expected;
    addPulses(activation, 100, 50, 6100, expected);
    addPulses(activation, 6400, 40, 7400, expected);
    const TempoModel model(55.0, 215.0, frame_rate_hz, network_transition_lambda);
    expectTimes(trackBeats({activation, activation}, model, frame_rate_hz, not_cancelled), expected);
}

TEST(Beats, LearnedBeatsSitOnTheNetworksPeaks) {
    // The onsets peak two frames ahead of the network (a drummer ahead of
    // the beat), one onset more at the end: the network's peaks place the
    // beats, where it hears them.
    constexpr size_t lead_frames = 2;
    std::vector<float> onset(3000, 0.0f), beat(3000, floor_level);
    std::vector<double> onset_times, expected;
    addPulses(onset, 300 - lead_frames, 50, 2750 - lead_frames, onset_times);
    addPulses(beat, 300, 50, 2700, expected);
    const TempoModel model(55.0, 215.0, frame_rate_hz);
    expectTimes(trackBeats({onset, beat}, model, frame_rate_hz, not_cancelled), expected);
}

TEST(Beats, RefinedOntoTheStrongestNearbyFrame) {
    std::vector<float> activation = {0.1f, 0.9f, 0.2f, 0.2f, 0.3f, 0.2f, 0.2f, 0.2f, 0.2f, 0.95f};
    EXPECT_EQ(refineBeat(activation, 0), 1u);  // window clipped at the start
    EXPECT_EQ(refineBeat(activation, 4), 1u);
    EXPECT_EQ(refineBeat(activation, 8), 9u);  // and at the end
    EXPECT_EQ(refineBeat(activation, 5), 4u);  // 9 is out of reach
}

TEST(Beats, PeakVertexBetweenFrames) {
    constexpr double vertex = 10.3;
    std::vector<float> parabola(20);
    for (size_t frame = 0; frame < parabola.size(); ++frame)
        parabola[frame] = static_cast<float>(1.0 - 0.01 * std::pow(static_cast<double>(frame) - vertex, 2));
    EXPECT_NEAR(subFramePeak(parabola, 10), vertex, 1e-4);
    const std::vector<float> flat_top = {0.1f, 0.5f, 0.5f, 0.1f}, symmetric = {0.1f, 0.6f, 0.1f};
    EXPECT_EQ(subFramePeak(flat_top, 1), 1.0);  // no strict maximum: the frame as it is
    EXPECT_EQ(subFramePeak(symmetric, 1), 1.0);
    EXPECT_EQ(subFramePeak(symmetric, 0), 0.0);  // no neighbour on one side
    EXPECT_EQ(subFramePeak(symmetric, 2), 2.0);
}

TEST(Beats, ClicksBetweenFramesAreTimedWithinAboutAMillisecond) {
    // 97 BPM: onsets 618.56 ms apart, at every offset from the 10 ms frames.
    // Whole frames alone would scatter the beats by 2.9 ms (a uniform spread
    // over one frame); the activation's own delay is a constant, left aside.
    const std::vector<double> onsets = test::steadyOnsets(97.0, 1.0, 29.0);
    const std::vector<double> beats = beatTimes(computeOnsets(test::clickTrain(onset_rate_hz, 30.0, onsets)));
    ASSERT_EQ(beats.size(), onsets.size());
    std::vector<double> errors;
    for (size_t i = 0; i < beats.size(); ++i) errors.push_back(beats[i] - onsets[i]);
    double mean = 0.0, square = 0.0;
    for (double error : errors) mean += error / static_cast<double>(errors.size());
    for (double error : errors) square += (error - mean) * (error - mean) / static_cast<double>(errors.size());
    EXPECT_LT(std::abs(mean), 0.003);
    EXPECT_LT(std::sqrt(square), 0.0015) << "spread in seconds";
}

TEST(Beats, SectionsSplitAtLongSilencesOnly) {
    const auto gap = static_cast<size_t>(silent_gap_seconds * frame_rate_hz);
    std::vector<float> activation(1000, 0.0f);
    for (size_t frame : {size_t{100}, size_t{150}, size_t{150 + gap}, size_t{151 + 2 * gap + 1}}) activation[frame] = 0.5f;
    const auto sections = soundingSections(activation, frame_rate_hz);
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].first, 100u);
    EXPECT_EQ(sections[0].end, 151 + gap);
    EXPECT_EQ(sections[1].first, 152 + 2 * gap);
    EXPECT_EQ(sections[1].end, 153 + 2 * gap);
}

struct SteadySoundCase {
    const char *name;
    float (*sample)(double seconds, std::mt19937 &random);
};

void PrintTo(const SteadySoundCase &row, std::ostream *out) { *out << row.name; }

const SteadySoundCase steady_sounds[] = {
    {"silence", [](double, std::mt19937 &) { return 0.0f; }},
    {"tone", [](double t, std::mt19937 &) { return 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * t)); }},
    {"chord_with_vibrato",
     [](double t, std::mt19937 &) {
         // 5 Hz vibrato, 1 % deep: frequency modulation of index 0.01 f / 5.
         auto partial = [t](double hz) {
             return std::sin(2 * std::numbers::pi * hz * t + 0.01 * hz / 5 * std::sin(2 * std::numbers::pi * 5 * t));
         };
         return static_cast<float>(0.2 * partial(440) + 0.2 * partial(554) + 0.1 * partial(1320));
     }},
    {"white_noise", [](double, std::mt19937 &random) { return std::normal_distribution<float>(0.0f, 0.1f)(random); }},
};

class SteadySounds : public testing::TestWithParam<SteadySoundCase> {};

TEST_P(SteadySounds, HaveNoBeats) {
    constexpr double seconds = 20.0;
    std::mt19937 random(1);
    std::vector<float> samples(static_cast<size_t>(seconds * full_rate_hz));
    for (size_t n = 0; n < samples.size(); ++n)
        samples[n] = GetParam().sample(static_cast<double>(n) / full_rate_hz, random);
    EXPECT_TRUE(beatTimesOf(samples).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, SteadySounds, testing::ValuesIn(steady_sounds),
                         [](const testing::TestParamInfo<SteadySoundCase> &row) { return row.param.name; });

struct SubdivisionCase {
    const char *name;
    float even_level, odd_level;  // activation on beats 0, 2, 4, ... and 1, 3, 5, ...
    size_t period_frames;         // between consecutive beats
    bool halved;
};

// Eighth notes tracked as beats: every other one much weaker, so the strong
// ones are the beat; even beats, and a halved tempo the model cannot hold,
// stay as they are.
const SubdivisionCase subdivision_cases[] = {
    {"weak_offbeats", 0.9f, 0.3f, 50, true},
    {"weak_onbeats", 0.3f, 0.9f, 50, true},
    {"even_beats", 0.9f, 0.7f, 50, false},
    {"half_tempo_too_slow", 0.9f, 0.3f, 60, false},  // 100 BPM halved is below 55 BPM
};

class Subdivisions : public testing::TestWithParam<SubdivisionCase> {};

TEST_P(Subdivisions, AreDroppedOnlyWhenTheyAlternate) {
    const SubdivisionCase &row = GetParam();
    const TempoModel model(55.0, 215.0, frame_rate_hz);
    constexpr size_t beat_count = 24;
    std::vector<float> activation(beat_count * row.period_frames, floor_level);
    std::vector<size_t> beats;
    for (size_t i = 0; i < beat_count; ++i) {
        beats.push_back(i * row.period_frames);
        activation[beats.back()] = i % 2 == 0 ? row.even_level : row.odd_level;
    }
    const std::vector<size_t> kept = dropSubdivisions(activation, beats, model.intervals().back());
    if (!row.halved) {
        EXPECT_EQ(kept, beats);
        return;
    }
    const size_t stronger = row.even_level > row.odd_level ? 0 : 1;
    ASSERT_EQ(kept.size(), beat_count / 2);
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], beats[2 * i + stronger]);
}

INSTANTIATE_TEST_SUITE_P(Table, Subdivisions, testing::ValuesIn(subdivision_cases),
                         [](const testing::TestParamInfo<SubdivisionCase> &row) { return row.param.name; });

}  // namespace
}  // namespace beatcore
