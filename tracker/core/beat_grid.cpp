#include "beat_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tempo_fit.h"

namespace beatcore {
namespace {

constexpr double grid_tolerance_s = 0.035;  // half the usual +-70 ms scoring window: a beat further off the line is off the grid...
constexpr double grid_share = 0.9;  // ...and a run is on a grid when at least this share of its beats is within it
constexpr double seconds_per_minute = 60.0;
constexpr double none = std::numeric_limits<double>::quiet_NaN();

/// A run's beats on its line when it fits one, appended to placed, and its stretch.
beatcore_grid_stretch placeRun(const Run &run, std::vector<double> &placed) {
    const auto tracked = [&](double worst_offset) {
        for (const NumberedBeat &beat : run) placed.push_back(beat.time_s);
        return beatcore_grid_stretch{run.front().time_s, run.back().time_s, run.size(), none, worst_offset};
    };
    const std::optional<double> line =
        run.size() >= BEATCORE_SHORTEST_GRID_BEATS ? pooledSlope(std::span(&run, 1)) : std::nullopt;
    if (!line) return tracked(0.0);
    const std::vector<double> offsets = residuals(run, *line);
    Run within;
    double worst = 0.0;
    for (std::size_t i = 0; i < run.size(); ++i) {
        if (std::abs(offsets[i]) <= grid_tolerance_s) within.push_back(run[i]);
        worst = std::max(worst, std::abs(offsets[i]));
    }
    if (static_cast<double>(within.size()) < grid_share * static_cast<double>(run.size())) return tracked(worst);
    // The line again, without the beats far off it.
    const double period = pooledSlope(std::span(&within, 1)).value_or(*line);
    double number_sum = 0.0, time_sum = 0.0;
    for (const NumberedBeat &beat : within) {
        number_sum += beat.number;
        time_sum += beat.time_s;
    }
    const double mean_number = number_sum / static_cast<double>(within.size());
    const double mean_time = time_sum / static_cast<double>(within.size());
    const std::size_t first = placed.size();
    for (const NumberedBeat &beat : run) placed.push_back(mean_time + period * (beat.number - mean_number));
    return {placed[first], placed.back(), run.size(), seconds_per_minute / period, worst};
}

}  // namespace

GridPlacement placeOnGrid(std::span<const double> beats, std::span<const unsigned> beats_in_bar, double duration_s) {
    GridPlacement grid{{}, {}, {none, none, none}};
    for (const Run &run : numberedRuns(beats)) grid.stretches.push_back(placeRun(run, grid.beats));
    const beatcore_grid_stretch *main = nullptr;
    for (const beatcore_grid_stretch &stretch : grid.stretches)
        if (!std::isnan(stretch.bpm) && (main == nullptr || stretch.beats > main->beats)) main = &stretch;
    if (main != nullptr) {
        grid.main.first_beat = main->first_beat;
        grid.main.bpm = main->bpm;
        for (std::size_t i = 0; i < beats_in_bar.size() && std::isnan(grid.main.first_downbeat); ++i)
            if (beats_in_bar[i] == 1 && main->first_beat <= grid.beats[i] && grid.beats[i] <= main->last_beat)
                grid.main.first_downbeat = grid.beats[i];
    }
    // A grid may reach past either end of the audio; its stretches keep the line's figures.
    for (double &time : grid.beats) time = std::min(std::max(time, 0.0), duration_s);
    return grid;
}

}  // namespace beatcore
