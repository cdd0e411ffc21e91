// c_api.cpp: the C boundary. Nothing thrown inside the core crosses it: each
// entry point catches everything and turns it into a status and a reason.
#include <cmath>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "activation.h"
#include "analysis.h"
#include "beat_core.h"
#include "beats.h"
#include "decode.h"
#include "network.h"
#include "resample.h"
#include "tempo_model.h"

struct beatcore_tracker {
    double min_bpm;
    double max_bpm;
    std::vector<double> beats;
    std::vector<float> activation;
    std::string last_error;
    std::atomic<bool> cancel{false};
};

namespace beatcore {
namespace {

constexpr double slowest_supported_bpm = 10.0;
constexpr double fastest_supported_bpm = 1000.0;

/// Tempi as users wrote them: 120, 55.5.
std::string formatBpm(double bpm) {
    std::ostringstream text;
    text << bpm;
    return text.str();
}

/// Why min_bpm..max_bpm cannot be tracked, in the command line's words; "" if it can.
std::string tempoRangeProblem(double min_bpm, double max_bpm) {
    if (!std::isfinite(min_bpm) || !std::isfinite(max_bpm)) return "min-bpm and max-bpm must be finite numbers";
    if (min_bpm < slowest_supported_bpm || max_bpm > fastest_supported_bpm)
        return "tempo range " + formatBpm(min_bpm) + ".." + formatBpm(max_bpm) + " BPM is beyond " +
               formatBpm(slowest_supported_bpm) + ".." + formatBpm(fastest_supported_bpm) + " BPM";
    if (min_bpm >= max_bpm)
        return "min-bpm must be below max-bpm (" + formatBpm(min_bpm) + " >= " + formatBpm(max_bpm) + ")";
    return "";
}

/// The whole analysis of one file.
int analyse(beatcore_tracker &tracker, const std::string &path) {
    const std::string range_problem = tempoRangeProblem(tracker.min_bpm, tracker.max_bpm);
    if (!range_problem.empty()) {
        tracker.last_error = range_problem;
        return BEATCORE_ERROR_OPTIONS;
    }
    // Decode block by block to mono at the full rate, feeding the network
    // as the blocks come, and the onsets at the analysis rate through a
    // resampler: the file is never whole in memory.
    // The onsets say where it sounds, the network where the beats are.
    NetworkActivation network;
    ActivationAnalyser onsets;
    StreamResampler onset_rate(static_cast<int>(full_rate_hz), static_cast<int>(analysis_rate_hz),
                               [&](std::span<const float> block) { onsets.push(block); });
    decodeMono(
        path, static_cast<int>(full_rate_hz),
        [&](std::span<const float> block) {
            network.push(block);
            onset_rate.push(block);
        },
        tracker.cancel);
    onset_rate.finish();
    // Beat activation: one beat probability per frame, 0..1.
    tracker.activation = network.finish();
    const std::vector<float> onset_activation = onsets.finish();
    // Tempo and beat phase by Viterbi decoding of the beat-tracking network,
    // section by section, beats refined to the nearest onset.
    const TempoModel model(tracker.min_bpm, tracker.max_bpm, frame_rate_hz);
    tracker.beats = trackBeats({tracker.activation, onset_activation}, model, frame_rate_hz, tracker.cancel);
    return BEATCORE_OK;
}

int decodeStatus(DecodeError::Kind kind) {
    switch (kind) {
    case DecodeError::Kind::open: return BEATCORE_ERROR_OPEN;
    case DecodeError::Kind::corrupt: return BEATCORE_ERROR_DECODE;
    case DecodeError::Kind::empty: return BEATCORE_ERROR_EMPTY;
    }
    return BEATCORE_ERROR_INTERNAL;
}

}  // namespace
}  // namespace beatcore

extern "C" {

beatcore_tracker *beatcore_open(double min_bpm, double max_bpm) {
    try {
        return new beatcore_tracker{min_bpm, max_bpm, {}, {}, {}};
    } catch (...) {
        return nullptr;
    }
}

int beatcore_analyse(beatcore_tracker *tracker, const char *path) {
    if (tracker == nullptr) return BEATCORE_ERROR_INTERNAL;
    try {
        tracker->beats.clear();
        tracker->activation.clear();
        tracker->last_error.clear();
        tracker->cancel.store(false);
        if (path == nullptr) {
            tracker->last_error = "no file given";
            return BEATCORE_ERROR_OPEN;
        }
        return beatcore::analyse(*tracker, path);
    } catch (const beatcore::DecodeError &error) {
        tracker->last_error = error.what();
        return beatcore::decodeStatus(error.kind());
    } catch (const beatcore::Cancelled &) {
        tracker->last_error = "analysis cancelled";
        return BEATCORE_ERROR_CANCELLED;
    } catch (const std::bad_alloc &) {
        tracker->last_error = "out of memory";
        return BEATCORE_ERROR_MEMORY;
    } catch (const std::exception &error) {
        tracker->last_error = std::string("internal error (") + error.what() + ")";
        return BEATCORE_ERROR_INTERNAL;
    } catch (...) {
        tracker->last_error = "internal error";
        return BEATCORE_ERROR_INTERNAL;
    }
}

const double *beatcore_beats(const beatcore_tracker *tracker, size_t *count) {
    if (count != nullptr) *count = tracker != nullptr ? tracker->beats.size() : 0;
    return tracker != nullptr ? tracker->beats.data() : nullptr;
}

const float *beatcore_activation(const beatcore_tracker *tracker, size_t *count) {
    if (count != nullptr) *count = tracker != nullptr ? tracker->activation.size() : 0;
    return tracker != nullptr ? tracker->activation.data() : nullptr;
}

double beatcore_frame_rate(void) { return beatcore::frame_rate_hz; }

void beatcore_cancel(beatcore_tracker *tracker) {
    if (tracker != nullptr) tracker->cancel.store(true);
}

const char *beatcore_last_error(const beatcore_tracker *tracker) {
    return tracker != nullptr ? tracker->last_error.c_str() : "no tracker";
}

void beatcore_close(beatcore_tracker *tracker) { delete tracker; }

}  // extern "C"
