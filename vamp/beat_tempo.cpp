// beat_tempo.cpp: a line through (beat number, time), fitted by least squares:
// over a few beats for the curve, over all the beats at the dominant tempo for
// the global figure. The constants and steps are beatcore.py's, one for one.
#include "beat_tempo.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace trackbeats_vamp {
namespace {

// A window holds at most nine beats, the beat itself and four on either side; at a run's ends it
// is cut short, so the first beat is fitted over beats 0 to 4.
constexpr std::ptrdiff_t curve_half_window_beats = 4;
constexpr std::size_t recent_intervals = 8;
constexpr double most_missed_beats = 3;
// In periods, not as a share of the multiple: 2.2 periods still count as two, 2.3 do not.
constexpr double period_multiple_tolerance = 0.2;
constexpr double dominant_tempo_share = 0.05;
// With mad_to_sigma this puts the limit at about 5.93 median deviations: a median of 5 ms allows
// 29.7 ms, while one of 2 ms would allow 11.9 ms and is raised to smallest_outlier_s.
constexpr double outlier_mads = 4.0;
constexpr double smallest_outlier_s = 0.02;
constexpr double mad_to_sigma = 1.4826;
constexpr double seconds_per_minute = 60.0;

struct NumberedBeat {
    double number;  // counts beats within a run, missed ones included
    double time_s;
};
using Run = std::vector<NumberedBeat>;
using RunTempi = std::vector<std::optional<double>>;  // per beat of a run

// Takes a copy, so sorting leaves the caller's order alone. Needs at least one value: with none,
// middle - 1 would wrap around, so callers check first.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

/// Rounded as Python's round(x, 2).
double twoDecimals(double value) { return std::nearbyint(value * 100.0) / 100.0; }

/// The beats in runs: a pause or an irregular interval starts a new run.
std::vector<Run> numberedRuns(std::span<const double> beats) {
    if (beats.empty()) return {};
    std::vector<double> intervals;
    for (std::size_t i = 1; i < beats.size(); ++i) intervals.push_back(beats[i] - beats[i - 1]);
    const double period = intervals.empty() ? 0.0 : median(intervals);
    std::vector<Run> runs{{{0.0, beats[0]}}};
    std::vector<double> recent;
    for (std::size_t i = 1; i < beats.size(); ++i) {
        const double interval = intervals[i - 1];
        // Only the last eight single-beat intervals count, so the period follows a tempo that
        // drifts.
        const std::size_t first_recent = recent.size() > recent_intervals ? recent.size() - recent_intervals : 0;
        // At the start and after a break there is nothing recent, and the median of all intervals
        // stands in.
        const double local_period =
            recent.empty() ? period
                           : median(std::vector<double>(recent.begin() + static_cast<std::ptrdiff_t>(first_recent),
                                                        recent.end()));
        const double periods = interval / local_period;
        const double whole = std::nearbyint(periods);  // ties to even, as Python's round
        const double number = runs.back().back().number;
        // Takes in every ratio between 0.5 and 1.5, without the tolerance below: at a period of
        // 0.5 s, an interval of 0.7 s is still one beat.
        if (whole == 1) {
            recent.push_back(interval);
            runs.back().push_back({number + 1, beats[i]});
        } else if (whole >= 2 && whole <= most_missed_beats + 1 &&
                   std::abs(periods - whole) <= period_multiple_tolerance) {
            // An interval of 1.04 s at a period of 0.5 s is 2.08 periods, so the number rises by 2
            // and the line stays straight across the gap. It is kept out of recent, where a double
            // interval would distort the median.
            runs.back().push_back({number + whole, beats[i]});
        } else {
            // Also reached by intervals of half a period or less, which round to 0. Numbers
            // restart at 0, so they compare only within a run.
            runs.push_back({{0.0, beats[i]}});
            recent.clear();
        }
    }
    return runs;
}

/// The least-squares slope of time over beat number shared by all parts,
/// each with its own offset; none when the numbers do not vary.
std::optional<double> pooledSlope(const std::vector<Run> &parts) {
    // Each part is centred on its own means before the sums are pooled, so its offset drops out.
    // Beats 0, 1, 2 at 10, 10.5 and 11 s give covariance 32.5 - 31.5 = 1 and variance 5 - 3 = 2:
    // 0.5 s per beat.
    double covariance = 0.0, variance = 0.0;
    for (const Run &part : parts) {
        double sum_n = 0.0, sum_t = 0.0, sum_nn = 0.0, sum_nt = 0.0;
        for (const NumberedBeat &beat : part) {
            sum_n += beat.number;
            sum_t += beat.time_s;
            sum_nn += beat.number * beat.number;
            sum_nt += beat.number * beat.time_s;
        }
        // Parts must not be empty, or this divides by zero; callers pass parts of two beats or
        // more.
        const auto count = static_cast<double>(part.size());
        covariance += sum_nt - sum_n * sum_t / count;
        variance += sum_nn - sum_n * sum_n / count;
    }
    if (variance > 0 && covariance > 0) return covariance / variance;
    return std::nullopt;
}

/// For each run, the tempo at each beat from the beats around it.
std::vector<RunTempi> localTempi(const std::vector<Run> &runs) {
    std::vector<RunTempi> tempi;
    for (const Run &run : runs) {
        RunTempi run_tempi;
        const auto size = static_cast<std::ptrdiff_t>(run.size());
        for (std::ptrdiff_t i = 0; i < size; ++i) {
            const Run window(run.begin() + std::max<std::ptrdiff_t>(0, i - curve_half_window_beats),
                             run.begin() + std::min(size, i + curve_half_window_beats + 1));
            const std::optional<double> period =
                window.size() >= 2 ? pooledSlope({window}) : std::nullopt;
            // A beat without a tempo still gets its entry, so local[r][i] belongs to runs[r][i];
            // globalTempo and beatTempo index both alike.
            run_tempi.push_back(period && *period != 0.0 ? std::optional(seconds_per_minute / *period)
                                                         : std::nullopt);
        }
        tempi.push_back(std::move(run_tempi));
    }
    return tempi;
}

// Signed distances in seconds from the line with this period through the part's own mean point.
std::vector<double> residuals(const Run &part, double period) {
    double mean_number = 0.0, mean_time = 0.0;
    for (const NumberedBeat &beat : part) {
        mean_number += beat.number;
        mean_time += beat.time_s;
    }
    mean_number /= static_cast<double>(part.size());
    mean_time /= static_cast<double>(part.size());
    std::vector<double> result;
    for (const NumberedBeat &beat : part) result.push_back(beat.time_s - mean_time - period * (beat.number - mean_number));
    return result;
}

/// Seconds per beat fitted over parts; beats far off the line are left out
/// and the line fitted again.
std::optional<double> robustPeriod(const std::vector<Run> &parts) {
    if (parts.empty()) return std::nullopt;
    const std::optional<double> period = pooledSlope(parts);
    if (!period) return std::nullopt;
    std::vector<std::vector<double>> part_residuals;
    std::vector<double> deviations;
    for (const Run &part : parts) {
        part_residuals.push_back(residuals(part, *period));
        for (double r : part_residuals.back()) deviations.push_back(std::abs(r));
    }
    const double limit = std::max(outlier_mads * mad_to_sigma * median(deviations), smallest_outlier_s);
    std::vector<Run> kept;
    for (std::size_t p = 0; p < parts.size(); ++p) {
        Run part;
        for (std::size_t i = 0; i < parts[p].size(); ++i)
            if (std::abs(part_residuals[p][i]) <= limit) part.push_back(parts[p][i]);
        // The beats left keep their numbers, so a dropped one leaves a gap and not a shift. A
        // single beat says nothing about the slope and goes too.
        if (part.size() >= 2) kept.push_back(std::move(part));
    }
    return kept.empty() ? period : pooledSlope(kept);
}

std::optional<double> globalTempo(const std::vector<Run> &runs, const std::vector<RunTempi> &local) {
    std::vector<double> known;
    for (const RunTempi &run : local)
        for (const std::optional<double> &bpm : run)
            if (bpm) known.push_back(*bpm);
    if (known.empty()) return std::nullopt;
    // Beats within 5 % of this median are fitted: around 120 BPM, those from 114 to 126.
    const double typical = median(known);
    std::vector<Run> dominant;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        Run part;
        for (std::size_t i = 0; i < runs[r].size(); ++i) {
            const std::optional<double> &bpm = local[r][i];
            if (bpm && std::abs(*bpm / typical - 1) <= dominant_tempo_share) {
                part.push_back(runs[r][i]);
            } else {
                // A beat at another tempo closes the part, so the stretches before and after it
                // each get their own offset in the fit.
                if (part.size() >= 2) dominant.push_back(part);
                part.clear();
            }
        }
        if (part.size() >= 2) dominant.push_back(std::move(part));
    }
    const std::optional<double> period = robustPeriod(dominant);
    // The median local tempo answers when no stretch of two beats is near it or the fit gives no
    // period.
    return twoDecimals(period && *period != 0.0 ? seconds_per_minute / *period : typical);
}

}  // namespace

// Splits the beats into runs, fits a tempo around each beat, then derives the global figure from
// those unrounded local tempi; rounding comes last. Without beats, or with lone ones only, bpm is
// none and the curve is empty.
BeatTempo beatTempo(std::span<const double> beats) {
    const std::vector<Run> runs = numberedRuns(beats);
    const std::vector<RunTempi> local = localTempi(runs);
    BeatTempo tempo{globalTempo(runs, local), {}};
    for (std::size_t r = 0; r < runs.size(); ++r)
        for (std::size_t i = 0; i < runs[r].size(); ++i)
            if (local[r][i]) tempo.curve.push_back({runs[r][i].time_s, twoDecimals(*local[r][i])});
    return tempo;
}

}  // namespace trackbeats_vamp
