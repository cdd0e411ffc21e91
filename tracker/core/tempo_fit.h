// tempo_fit.h: the tempo of beat times. Beat times carry timing noise (a
// beat lands a few milliseconds early or late), so the tempo is never read
// from single intervals: each beat gets a number (missed beats are counted,
// pauses start a new run), and the tempo is the slope of a least-squares line
// through (beat number, time), over a few beats for the curve and over all the
// beats at the dominant tempo for the global figure.
#ifndef BEATCORE_TEMPO_FIT_H
#define BEATCORE_TEMPO_FIT_H

#include <optional>
#include <span>
#include <vector>

#include "beat_core.h"

namespace beatcore {

/// A beat of a run: its number counts the beats since the run's first,
/// missed ones included.
struct NumberedBeat {
    double number;
    double time_s;
};
using Run = std::vector<NumberedBeat>;

/// The beats (seconds, in order) in runs: a pause or an irregular interval
/// starts a new run.
std::vector<Run> numberedRuns(std::span<const double> beats);

/// The least-squares slope of time over beat number (seconds per beat)
/// shared by all parts, each with its own offset; none when the numbers do
/// not vary or the times do not rise with them.
std::optional<double> pooledSlope(std::span<const Run> parts);

/// Each beat's time less the line of slope period through the part's mean.
std::vector<double> residuals(const Run &part, double period);

/// value rounded to two decimals exactly as Python's round(value, 2) does:
/// the decimal nearest the double's exact value, a tie to the even digit.
double twoDecimals(double value);

struct TempoFit {
    double bpm;  ///< the tempo most of the music is at, two decimals; NaN when no run has two beats
    std::vector<beatcore_tempo_point> curve;  ///< at each beat with a neighbour in its run, two decimals
};

/// The tempo of beats (seconds, in order).
TempoFit fitTempo(std::span<const double> beats);

}  // namespace beatcore

#endif
