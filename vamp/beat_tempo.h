// beat_tempo.h: the global tempo and the local tempo curve from beat times,
// derived as the Python front derives them (tracker/beatcore.py, "Tempo"),
// so that the plugin's figures are the command line's.
#ifndef TRACKBEATS_VAMP_BEAT_TEMPO_H
#define TRACKBEATS_VAMP_BEAT_TEMPO_H

#include <optional>
#include <span>
#include <vector>

namespace trackbeats_vamp {

struct TempoPoint {
    double time_s;
    double bpm;  // two decimals
};

struct BeatTempo {
    std::optional<double> bpm;     // the tempo most of the music is at, two decimals; none with fewer than two beats
    std::vector<TempoPoint> curve; // at each beat that has a neighbour in its run
};

/// The tempo of beats (seconds, increasing).
BeatTempo beatTempo(std::span<const double> beats);

}  // namespace trackbeats_vamp

#endif
