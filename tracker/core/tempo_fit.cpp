#include "tempo_fit.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>

namespace beatcore {
namespace {

constexpr std::ptrdiff_t curve_half_window_beats = 4;  // the local tempo is fitted over this many beats each side
constexpr std::size_t recent_intervals = 8;  // the period a new interval is judged against: their median
constexpr double most_missed_beats = 3;  // an interval of up to this many periods plus one is a run with missed beats...
constexpr double period_multiple_tolerance = 0.2;  // ...when within this share of a period of a whole multiple
constexpr double dominant_tempo_share = 0.05;  // beats whose local tempo is this close to the median one set the global tempo
constexpr double outlier_mads = 4.0;  // beats this many scaled median absolute deviations off the line are left out...
constexpr double smallest_outlier_s = 0.02;  // ...and never for less than this
constexpr double mad_to_sigma = 1.4826;  // a median absolute deviation as a normal distribution's sigma
constexpr double seconds_per_minute = 60.0;

using RunTempi = std::vector<std::optional<double>>;  // per beat of a run, in BPM

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

/// For each run, the tempo at each beat from the beats around it (none for
/// a beat alone in its run).
std::vector<RunTempi> localTempi(const std::vector<Run> &runs) {
    std::vector<RunTempi> tempi;
    for (const Run &run : runs) {
        RunTempi run_tempi;
        const auto size = static_cast<std::ptrdiff_t>(run.size());
        for (std::ptrdiff_t i = 0; i < size; ++i) {
            const Run window(run.begin() + std::max<std::ptrdiff_t>(0, i - curve_half_window_beats),
                             run.begin() + std::min(size, i + curve_half_window_beats + 1));
            const std::optional<double> period =
                window.size() >= 2 ? pooledSlope(std::span(&window, 1)) : std::nullopt;
            run_tempi.push_back(period ? std::optional(seconds_per_minute / *period) : std::nullopt);
        }
        tempi.push_back(std::move(run_tempi));
    }
    return tempi;
}

/// Seconds per beat fitted over parts; beats far off the line are left out
/// and the line fitted again.
std::optional<double> robustPeriod(const std::vector<Run> &parts) {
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
        if (part.size() >= 2) kept.push_back(std::move(part));
    }
    return kept.empty() ? period : pooledSlope(kept);
}

double globalTempo(const std::vector<Run> &runs, const std::vector<RunTempi> &local) {
    std::vector<double> known;
    for (const RunTempi &run : local)
        for (const std::optional<double> &bpm : run)
            if (bpm) known.push_back(*bpm);
    if (known.empty()) return std::numeric_limits<double>::quiet_NaN();
    const double typical = median(known);
    // The stretches of beats at the dominant tempo, each with its own offset.
    std::vector<Run> dominant;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        Run part;
        for (std::size_t i = 0; i < runs[r].size(); ++i) {
            const std::optional<double> &bpm = local[r][i];
            if (bpm && std::abs(*bpm / typical - 1) <= dominant_tempo_share) {
                part.push_back(runs[r][i]);
            } else {
                if (part.size() >= 2) dominant.push_back(part);
                part.clear();
            }
        }
        if (part.size() >= 2) dominant.push_back(std::move(part));
    }
    const std::optional<double> period = dominant.empty() ? std::nullopt : robustPeriod(dominant);
    return twoDecimals(period ? seconds_per_minute / *period : typical);
}

}  // namespace

std::vector<Run> numberedRuns(std::span<const double> beats) {
    if (beats.empty()) return {};
    std::vector<double> intervals;
    for (std::size_t i = 1; i < beats.size(); ++i) intervals.push_back(beats[i] - beats[i - 1]);
    const double period = intervals.empty() ? 0.0 : median(intervals);
    std::vector<Run> runs{{{0.0, beats[0]}}};
    std::vector<double> recent;
    for (std::size_t i = 1; i < beats.size(); ++i) {
        const double interval = intervals[i - 1];
        const std::size_t first_recent = recent.size() > recent_intervals ? recent.size() - recent_intervals : 0;
        const double local_period =
            recent.empty() ? period
                           : median(std::vector<double>(recent.begin() + static_cast<std::ptrdiff_t>(first_recent),
                                                        recent.end()));
        const double periods = interval / local_period;
        const double whole = std::nearbyint(periods);  // a tie to the even number
        const double number = runs.back().back().number;
        if (whole == 1) {
            recent.push_back(interval);
            runs.back().push_back({number + 1, beats[i]});
        } else if (whole >= 2 && whole <= most_missed_beats + 1 &&
                   std::abs(periods - whole) <= period_multiple_tolerance) {
            runs.back().push_back({number + whole, beats[i]});
        } else {
            runs.push_back({{0.0, beats[i]}});
            recent.clear();
        }
    }
    return runs;
}

std::optional<double> pooledSlope(std::span<const Run> parts) {
    double covariance = 0.0, variance = 0.0;
    for (const Run &part : parts) {
        double sum_n = 0.0, sum_t = 0.0, sum_nn = 0.0, sum_nt = 0.0;
        for (const NumberedBeat &beat : part) {
            sum_n += beat.number;
            sum_t += beat.time_s;
            sum_nn += beat.number * beat.number;
            sum_nt += beat.number * beat.time_s;
        }
        const auto count = static_cast<double>(part.size());
        covariance += sum_nt - sum_n * sum_t / count;
        variance += sum_nn - sum_n * sum_n / count;
    }
    if (variance > 0 && covariance > 0) return covariance / variance;
    return std::nullopt;
}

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

double twoDecimals(double value) {
    // The shortest correct way: fixed notation with two decimals is exactly
    // rounded (ties to even on the exact value, as Python's round), and read
    // back to the nearest double. Scaling by 100 would round twice.
    char digits[400];  // the largest double has 309 digits before the point
    const auto written = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 2);
    double rounded = value;
    if (written.ec == std::errc()) std::from_chars(digits, written.ptr, rounded);
    return rounded;
}

TempoFit fitTempo(std::span<const double> beats) {
    const std::vector<Run> runs = numberedRuns(beats);
    const std::vector<RunTempi> local = localTempi(runs);
    TempoFit fit{globalTempo(runs, local), {}};
    for (std::size_t r = 0; r < runs.size(); ++r)
        for (std::size_t i = 0; i < runs[r].size(); ++i)
            if (local[r][i]) fit.curve.push_back({runs[r][i].time_s, twoDecimals(*local[r][i])});
    return fit;
}

}  // namespace beatcore
