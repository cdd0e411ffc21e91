// tracker.h: the whole analysis of one piece of audio, stage by stage:
// decode -> onsets / network -> tempo model -> beats -> bars -> grid and
// tempo fit (the method:
// beat_core.h; each stage's: its header).
#ifndef BEATCORE_TRACKER_H
#define BEATCORE_TRACKER_H

#include <atomic>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "beat_core.h"
#include "decode.h"

namespace beatcore {

/// What one analysis found.
struct Result {
    std::vector<double> beats;               ///< seconds from the start, increasing
    std::vector<unsigned> beats_in_bar;      ///< per beat, with bars: its number in its bar, 1 on the downbeat
    std::vector<unsigned> bar_lengths;       ///< per beat, with bars: its bar's length in beats
    static constexpr double none = std::numeric_limits<double>::quiet_NaN();
    double tempo_bpm = none;                            ///< the beats' global tempo (tempo_fit.h); NaN without one
    std::vector<beatcore_tempo_point> tempo_curve;      ///< the local tempo at the beats
    std::vector<beatcore_grid_stretch> grid_stretches;  ///< with the grid option: the runs (beat_grid.h)
    beatcore_grid main_grid{none, none, none};          ///< with the grid option: the main grid
    std::vector<beatcore_tempo_candidate> tempo_candidates;  ///< with that option (tempo_candidates.h)
    std::vector<float> activation;           ///< the beat activation, 0..1 per frame (frame_rate_hz)
    std::vector<float> downbeat_activation;  ///< the network's, 0..1 per frame; empty with the onsets
    std::vector<float> envelope;             ///< the mono audio's peak magnitude per point (envelope.h)
    double duration_s = 0.0;                 ///< seconds of audio
};

/// Hands the audio to consume as mono blocks at rate_hz: a file decoded
/// (decode.h) or samples from memory (interleaved.h).
using MonoSource = std::function<void(int rate_hz, const BlockConsumer &consume)>;

/// Analyses the audio source gives, with options as optionsProblem
/// (options.h) accepts them. Checks cancel between blocks and stages.
/// Throws what the source throws, Cancelled, or std::bad_alloc.
Result track(const beatcore_options &options, const MonoSource &source, const std::atomic<bool> &cancel);

/// Writes the click track of result (beatcore_write_click_track): the file
/// at audio_path, that result came from, with a click on every beat, to
/// out_path. Throws DecodeError, WriteError or Cancelled.
void writeClickTrackOf(const Result &result, const std::string &audio_path, const std::string &out_path,
                       const std::atomic<bool> &cancel);

}  // namespace beatcore

#endif
