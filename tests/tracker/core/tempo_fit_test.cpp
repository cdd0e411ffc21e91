// The tempo fit on beat lists with the faults tracked beats have: missed
// beats, pauses, a stray beat, timing jitter; and its two-decimal rounding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "beat_core.h"
#include "tempo_fit.h"

namespace beatcore {
namespace {

/// Beats at bpm from 1 s, each moved by up to jitter_s, the beats numbered in missed left out.
std::vector<double> steadyBeats(double bpm, int count, double jitter_s = 0.0, std::vector<int> missed = {}) {
    std::mt19937 random(5);
    std::uniform_real_distribution<double> offset(-jitter_s, jitter_s);
    std::vector<double> beats;
    for (int n = 0; n < count; ++n) {
        const double jittered = 1.0 + n * 60.0 / bpm + offset(random);
        if (std::find(missed.begin(), missed.end(), n) == missed.end()) beats.push_back(jittered);
    }
    return beats;
}

struct FitCase {
    const char *name;
    std::vector<double> beats;
    double bpm;
    double tolerance_bpm;
};

class TempoFitCases : public testing::TestWithParam<FitCase> {};

TEST_P(TempoFitCases, GlobalTempo) {
    const FitCase &fit_case = GetParam();
    EXPECT_NEAR(fitTempo(fit_case.beats).bpm, fit_case.bpm, fit_case.tolerance_bpm) << fit_case.name;
}

std::vector<double> withPause(std::vector<double> beats, double after_s, double pause_s) {
    for (double &time : beats)
        if (time > after_s) time += pause_s;
    return beats;
}

std::vector<double> withStray(std::vector<double> beats, size_t after, double fraction) {
    beats.insert(beats.begin() + static_cast<std::ptrdiff_t>(after) + 1,
                 beats[after] + fraction * (beats[after + 1] - beats[after]));
    return beats;
}

std::vector<double> allFaults() {
    // Missed beats, one run with a pause on another phase, a stray beat, jitter.
    auto beats = withPause(steadyBeats(123.4, 120, 0.005, {17, 40, 41}), 40.0, 7.3);
    return withStray(beats, 29, 1.0 / 3);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TempoFitCases,
    testing::Values(FitCase{"steady", steadyBeats(128.0, 64), 128.0, 0.0},
                    FitCase{"missed beats, one and three in a row", steadyBeats(97.0, 80, 0.0, {10, 30, 31, 32}),
                            97.0, 0.0},
                    FitCase{"a pause, the music back on another phase", withPause(steadyBeats(174.0, 90), 15.0, 4.37),
                            174.0, 0.01},
                    FitCase{"a stray beat between two", withStray(steadyBeats(140.0, 60), 20, 0.4), 140.0, 0.01},
                    FitCase{"jitter of 20 ms", steadyBeats(110.0, 200, 0.02), 110.0, 0.2},
                    FitCase{"all at once", allFaults(), 123.4, 0.1}));

TEST(TempoFit, CurveFollowsAChangeAndSkipsLoneBeats) {
    // 100 BPM, then after a pause 150 BPM, then a beat alone after another pause.
    std::vector<double> beats = steadyBeats(100.0, 24);
    for (double time : steadyBeats(150.0, 24)) beats.push_back(time + 30.0);
    beats.push_back(80.0);
    const TempoFit fit = fitTempo(beats);
    ASSERT_EQ(fit.curve.size(), beats.size() - 1);
    EXPECT_DOUBLE_EQ(fit.curve.front().bpm, 100.0);
    EXPECT_DOUBLE_EQ(fit.curve.back().bpm, 150.0);
    EXPECT_DOUBLE_EQ(fit.curve.back().time, beats[beats.size() - 2]);
}

TEST(TempoFit, NoTempoWithoutTwoBeatsInARun) {
    for (const std::vector<double> &beats : {std::vector<double>{}, {1.0}}) {
        const TempoFit fit = fitTempo(beats);
        EXPECT_TRUE(std::isnan(fit.bpm)) << beats.size() << " beats";
        EXPECT_TRUE(fit.curve.empty());
    }
}

TEST(TempoFit, TwoDecimalsAsPythonRounds) {
    // The decimal nearest the double's exact value, a tie (exact in binary)
    // to the even digit: scaling by 100 would round 42.765 and 138.755 the
    // other way, half up 0.125 and 120.125.
    const std::pair<double, double> cases[] = {
        {42.765, 42.77}, {138.755, 138.75}, {2.675, 2.67}, {1.005, 1.0}, {0.125, 0.12},
        {0.375, 0.38},   {120.125, 120.12}, {97.995, 98.0}, {128.0, 128.0}, {-0.001, -0.0}};
    for (const auto &[value, rounded] : cases) EXPECT_EQ(twoDecimals(value), rounded) << value;
}

TEST(TempoFit, TheCApiFitsAnyBeatsAndRefusesDisorder) {
    beatcore_tracker *tracker = beatcore_new();
    ASSERT_NE(tracker, nullptr);
    const std::vector<double> beats = allFaults();
    std::vector<beatcore_tempo_point> curve(beats.size());
    double tempo = 0.0;
    size_t count = 0;
    ASSERT_EQ(beatcore_fit_tempo(tracker, beats.data(), beats.size(), &tempo, curve.data(), &count), BEATCORE_OK);
    const TempoFit fit = fitTempo(beats);
    EXPECT_EQ(tempo, fit.bpm);
    ASSERT_EQ(count, fit.curve.size());
    EXPECT_EQ(curve[count - 1].bpm, fit.curve.back().bpm);
    ASSERT_EQ(beatcore_fit_tempo(tracker, nullptr, 0, &tempo, nullptr, &count), BEATCORE_OK);
    EXPECT_TRUE(std::isnan(tempo));
    EXPECT_EQ(count, 0u);

    const double backwards[] = {1.0, 2.0, 1.5}, not_a_time[] = {1.0, std::numeric_limits<double>::quiet_NaN()};
    EXPECT_EQ(beatcore_fit_tempo(tracker, backwards, 3, &tempo, curve.data(), &count), BEATCORE_ERROR_ARGUMENT);
    EXPECT_STREQ(beatcore_last_error(tracker), "beat 2 at 1.5 s comes before the beat before it at 2 s");
    EXPECT_EQ(beatcore_fit_tempo(tracker, not_a_time, 2, &tempo, curve.data(), &count), BEATCORE_ERROR_ARGUMENT);
    EXPECT_STREQ(beatcore_last_error(tracker), "beat 1 at nan s is not a time");
    beatcore_close(tracker);
}

}  // namespace
}  // namespace beatcore
