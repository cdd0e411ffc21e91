/*
 * Builds the default tracker options and checks a given set of them, answering with text instead
 * of an exception. The checks run in a fixed order, tempo range, activation, then bar lengths, and
 * the first failure supplies the whole message. An empty string means that a check passed, so each
 * helper returns one at its end or on success.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace beatcore {
namespace {

std::string tempoRangeProblem(double min_bpm, double max_bpm) {
    const std::string min = "min_bpm " + valueText(min_bpm), max = "max_bpm " + valueText(max_bpm);
    // Finiteness comes first because every comparison with NaN is false: a NaN limit would pass
    // all the range checks below.
    if (!std::isfinite(min_bpm)) return min + " must be a finite number";
    if (!std::isfinite(max_bpm)) return max + " must be a finite number";
    if (min_bpm < BEATCORE_SLOWEST_BPM) return min + " must be at least " + valueText(BEATCORE_SLOWEST_BPM) + " BPM";
    if (max_bpm > BEATCORE_FASTEST_BPM) return max + " must be at most " + valueText(BEATCORE_FASTEST_BPM) + " BPM";
    // Equal limits are refused too, so an accepted range is never empty.
    if (min_bpm >= max_bpm) return min + " must be below " + max;
    return {};
}

std::string activationProblem(int activation) {
    if (activation == BEATCORE_ACTIVATION_NETWORK || activation == BEATCORE_ACTIVATION_ONSETS) return {};
    return "activation " + std::to_string(activation) + " must be " + std::to_string(BEATCORE_ACTIVATION_NETWORK) +
           " (the network) or " + std::to_string(BEATCORE_ACTIVATION_ONSETS) + " (the onsets)";
}

std::string barLengthsProblem(const beatcore_options &options) {
    if (options.beats_per_bar_count == 0) return "beats_per_bar lists no bar length";
    // Must precede the loop: barLengths() cuts the count to the capacity, which would hide an
    // excessive one.
    if (options.beats_per_bar_count > BEATCORE_BAR_LENGTHS_CAPACITY)
        return "beats_per_bar_count " + std::to_string(options.beats_per_bar_count) + " is more than the " +
               std::to_string(BEATCORE_BAR_LENGTHS_CAPACITY) + " lengths beats_per_bar holds";
    for (unsigned length : barLengths(options))
        if (length < BEATCORE_FEWEST_BEATS_PER_BAR || length > BEATCORE_MOST_BEATS_PER_BAR)
            return "beats_per_bar " + std::to_string(length) + " must be " +
                   std::to_string(BEATCORE_FEWEST_BEATS_PER_BAR) + " to " +
                   std::to_string(BEATCORE_MOST_BEATS_PER_BAR) + " beats";
    return {};
}

}  // namespace

std::string valueText(double value) {
    // Fixed notation where it is short ("2000000", not "2e+06"), else the
    // shortest of all ("1e-300").
    char digits[64];
    // No terminator is written; written.ptr marks the end. 1e-300 in fixed notation needs some 300
    // characters, overflows the 64 and takes the fallback.
    auto written = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
    if (written.ec != std::errc()) written = std::to_chars(digits, digits + sizeof digits, value);
    return std::string(digits, written.ptr);
}

beatcore_options defaultOptions() {
    constexpr unsigned lengths[] = BEATCORE_DEFAULT_BEATS_PER_BAR;
    // The zeroed count is what the loop below starts from, as both index and running total.
    beatcore_options options{};
    options.min_bpm = BEATCORE_DEFAULT_MIN_BPM;
    options.max_bpm = BEATCORE_DEFAULT_MAX_BPM;
    options.activation = BEATCORE_DEFAULT_ACTIVATION;
    options.bars = BEATCORE_DEFAULT_BARS;
    options.grid = BEATCORE_DEFAULT_GRID;
    options.tempo_candidates = BEATCORE_DEFAULT_TEMPO_CANDIDATES;
    for (unsigned length : lengths) options.beats_per_bar[options.beats_per_bar_count++] = length;
    return options;
}

std::string optionsProblem(const beatcore_options &options) {
    std::string problem = tempoRangeProblem(options.min_bpm, options.max_bpm);
    if (problem.empty()) problem = activationProblem(options.activation);
    if (problem.empty()) problem = barLengthsProblem(options);
    return problem;
}

// The span points into options, so it must not outlive them.
std::span<const unsigned> barLengths(const beatcore_options &options) {
    return {options.beats_per_bar, std::min<size_t>(options.beats_per_bar_count, BEATCORE_BAR_LENGTHS_CAPACITY)};
}

}  // namespace beatcore
