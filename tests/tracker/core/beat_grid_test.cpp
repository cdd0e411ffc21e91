// The beats on constant grids: a steady run placed on its line, a drifting
// one left as tracked, the main grid and its first downbeat.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "beat_grid.h"

namespace beatcore {
namespace {

/// count beats from first_s, a period from period_s growing by growth_s a beat, each moved by up to jitter_s.
std::vector<double> beatsFrom(double first_s, double period_s, int count, double jitter_s, double growth_s = 0.0) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> offset(-jitter_s, jitter_s);
    std::vector<double> beats;
    double time = first_s;
    for (int n = 0; n < count; ++n, time += period_s + growth_s * n) beats.push_back(time + offset(random));
    return beats;
}

TEST(BeatGrid, SteadyRunsOnTheirLineAndADriftingOneAsTracked) {
    // 120 BPM with 10 ms of jitter; a pause; an accelerating run; a pause; a run too short to judge.
    std::vector<double> beats = beatsFrom(1.0, 0.5, 40, 0.01);
    const std::vector<double> drifting = beatsFrom(30.0, 0.6, 30, 0.0, -0.006);
    const std::vector<double> short_run = beatsFrom(60.0, 0.5, 5, 0.01);
    beats.insert(beats.end(), drifting.begin(), drifting.end());
    beats.insert(beats.end(), short_run.begin(), short_run.end());
    std::vector<unsigned> beats_in_bar;
    for (size_t i = 0; i < beats.size(); ++i) beats_in_bar.push_back(static_cast<unsigned>((i + 2) % 4 + 1));

    const GridPlacement grid = placeOnGrid(beats, beats_in_bar, 100.0);
    ASSERT_EQ(grid.stretches.size(), 3u);
    const beatcore_grid_stretch &steady = grid.stretches[0], &drift = grid.stretches[1], &brief = grid.stretches[2];
    EXPECT_NEAR(steady.bpm, 120.0, 0.05);
    EXPECT_EQ(steady.beats, 40u);
    EXPECT_LT(steady.worst_offset, 0.02);  // the jitter, less what the line took up
    for (size_t i = 1; i < 40; ++i) EXPECT_NEAR(grid.beats[i] - grid.beats[i - 1], 60.0 / steady.bpm, 1e-9);
    EXPECT_TRUE(std::isnan(drift.bpm));
    EXPECT_GT(drift.worst_offset, 0.035);
    EXPECT_TRUE(std::isnan(brief.bpm));
    EXPECT_EQ(brief.worst_offset, 0.0);
    for (size_t i = 40; i < beats.size(); ++i) EXPECT_EQ(grid.beats[i], beats[i]) << "beat " << i;

    EXPECT_EQ(grid.main.first_beat, steady.first_beat);
    EXPECT_EQ(grid.main.bpm, steady.bpm);
    EXPECT_EQ(grid.main.first_downbeat, grid.beats[2]);  // beats 0 and 1 are 3 and 4 of a bar
}

TEST(BeatGrid, AGridReachingPastTheEndsIsHeldToTheAudio) {
    // A grid from 5 ms before the start, its first beat tracked at 0 and its
    // last 5 ms early at the very end: the line lies outside 0..duration.
    std::vector<double> beats = beatsFrom(-0.005, 0.5, 20, 0.0);
    beats.front() = 0.0;
    beats.back() -= 0.005;
    const double duration = beats.back();
    const GridPlacement grid = placeOnGrid(beats, {}, duration);
    ASSERT_EQ(grid.stretches.size(), 1u);
    EXPECT_LT(grid.stretches[0].first_beat, 0.0);
    EXPECT_EQ(grid.beats.front(), 0.0);
    EXPECT_GT(grid.stretches[0].last_beat, duration);
    EXPECT_EQ(grid.beats.back(), duration);
    EXPECT_TRUE(std::isnan(grid.main.first_downbeat));  // no bars
}

TEST(BeatGrid, NoBeatsNoGrid) {
    const GridPlacement grid = placeOnGrid({}, {}, 10.0);
    EXPECT_TRUE(grid.stretches.empty());
    EXPECT_TRUE(std::isnan(grid.main.first_beat) && std::isnan(grid.main.bpm));
}

}  // namespace
}  // namespace beatcore
