// beat_grid.h: the beats on constant grids (beatcore_options.grid). Music
// played to a click has one period, about which the tracked beats scatter by
// a few milliseconds: each run of beats (tempo_fit.h's) is placed on the
// least-squares line through it where the line fits; where the tempo drifts,
// the run keeps its beats as tracked.
#ifndef BEATCORE_BEAT_GRID_H
#define BEATCORE_BEAT_GRID_H

#include <span>
#include <vector>

#include "beat_core.h"

namespace beatcore {

struct GridPlacement {
    std::vector<double> beats;                     ///< one per beat, as placed, within 0..duration
    std::vector<beatcore_grid_stretch> stretches;  ///< one per run, in order
    beatcore_grid main;                            ///< the stretch on a grid with the most beats (beat_core.h)
};

/// beats (seconds, in order) placed on grids; beats_in_bar (one per beat,
/// or empty without bars) gives the first downbeat of the main grid.
GridPlacement placeOnGrid(std::span<const double> beats, std::span<const unsigned> beats_in_bar, double duration_s);

}  // namespace beatcore

#endif
