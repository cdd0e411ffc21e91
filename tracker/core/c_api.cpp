// c_api.cpp: the C boundary. Nothing thrown inside the core crosses it: each
// entry point catches everything and turns it into a status and a reason.
#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "activation.h"
#include "analysis.h"
#include "bar_model.h"
#include "beat_core.h"
#include "beats.h"
#include "click_track.h"
#include "decode.h"
#include "network.h"
#include "resample.h"
#include "sample_worker.h"
#include "tempo_model.h"

struct beatcore_tracker {
    double min_bpm;
    double max_bpm;
    std::vector<double> beats;
    std::vector<float> activation;
    double duration_s = 0.0;
    std::string analysed_path;  // of the last analysis that succeeded
    std::string last_error;
    std::atomic<bool> cancel{false};
    bool learned = false;  // the learned beat activation (beatcore_use_learned_activation)
    std::vector<unsigned> beats_per_bar{};  // the bar lengths tracked (beatcore_track_bars); none: no bars
    std::vector<unsigned> beats_in_bar{};   // per beat, when bars are tracked
    std::vector<unsigned> bar_lengths{};    // per beat, when bars are tracked
};

namespace beatcore {
namespace {

constexpr double slowest_supported_bpm = 10.0;
constexpr double fastest_supported_bpm = 1000.0;
constexpr const char *beyond_supported_range = "tempi must lie within 10..1000 BPM";  // the two above

/// Why min_bpm..max_bpm cannot be tracked, in the command line's words; nullptr if it can.
const char *tempoRangeProblem(double min_bpm, double max_bpm) {
    if (!std::isfinite(min_bpm) || !std::isfinite(max_bpm)) return "min-bpm and max-bpm must be finite numbers";
    if (min_bpm < slowest_supported_bpm || max_bpm > fastest_supported_bpm)
        return beyond_supported_range;
    if (min_bpm >= max_bpm) return "min-bpm must be below max-bpm";
    return nullptr;
}

/// The whole analysis of one file.
int analyse(beatcore_tracker &tracker, const std::string &path) {
    const RunningAnalysis running;  // analyses on other handles share the CPUs with it
    // Decode block by block to mono, feeding the activations as the blocks
    // come: the file is never whole in memory. The onsets say where it
    // sounds; with the learned activation the network says where the beats
    // are, reading the full rate, and the onsets read a resampling of it.
    ActivationAnalyser onsets;
    const bool bars = !tracker.beats_per_bar.empty();
    if (bars) onsets.keepBarFeatures();
    size_t samples = 0;
    std::vector<float> downbeat_activation;  // the network's, when it ran
    if (tracker.learned) {
        NetworkActivation network;
        StreamResampler onset_rate(static_cast<int>(full_rate_hz), static_cast<int>(analysis_rate_hz),
                                   [&](std::span<const float> block) { onsets.push(block); });
        // The onsets on a thread of their own too, given the CPUs.
        SampleWorker onset_worker([&](std::span<const float> block) { onset_rate.push(block); });
        decodeMono(
            path, static_cast<int>(full_rate_hz),
            [&](std::span<const float> block) {
                network.push(block);
                onset_worker.push(block);
                samples += block.size();
            },
            tracker.cancel);
        onset_worker.finish();
        onset_rate.finish();
        tracker.duration_s = static_cast<double>(samples) / full_rate_hz;
        // Beat activation: one beat probability per frame, 0..1.
        NetworkActivations activations = network.finish();
        tracker.activation = std::move(activations.beat);
        if (bars) downbeat_activation = std::move(activations.downbeat);
    } else {
        decodeMono(
            path, static_cast<int>(analysis_rate_hz),
            [&](std::span<const float> block) {
                onsets.push(block);
                samples += block.size();
            },
            tracker.cancel);
        tracker.duration_s = static_cast<double>(samples) / analysis_rate_hz;
    }
    const std::vector<float> onset_activation = onsets.finish();
    // Without the network the activation is the onsets' strength per frame, 0..1.
    if (!tracker.learned) tracker.activation = onset_activation;
    // Tempo and beat phase by Viterbi decoding of the activation, section by
    // section, beats refined to its peaks.
    const TempoModel model(tracker.min_bpm, tracker.max_bpm, frame_rate_hz,
                           tracker.learned ? network_transition_lambda : onset_transition_lambda);
    const std::span<const float> beat_activation =
        tracker.learned ? std::span<const float>(tracker.activation) : std::span<const float>{};
    const Activations activations{onset_activation, beat_activation, downbeat_activation};
    const std::vector<SectionBeats> sections = trackSectionBeats(activations, model, frame_rate_hz, tracker.cancel);
    tracker.beats = beatTimes(sections, activations, frame_rate_hz);
    if (bars) {
        for (const BarPosition &position :
             trackBars(sections, activations, onsets.takeBarFeatures(), tracker.beats_per_bar)) {
            tracker.beats_in_bar.push_back(position.beat_in_bar);
            tracker.bar_lengths.push_back(position.beats_per_bar);
        }
    }
    tracker.analysed_path = path;
    return BEATCORE_OK;
}

int writeClicks(beatcore_tracker &tracker, const std::string &out_path) {
    if (tracker.analysed_path.empty()) {
        tracker.last_error = "no file analysed to write the click track of";
        return BEATCORE_ERROR_INTERNAL;
    }
    if (tracker.analysed_path == standard_input_path) {
        tracker.last_error = "standard input cannot be read a second time for the click track";
        return BEATCORE_ERROR_OPEN;
    }
    // Downbeats, when bars are tracked, get the higher click.
    std::vector<double> beats, downbeats;
    for (size_t i = 0; i < tracker.beats.size(); ++i)
        (!tracker.beats_in_bar.empty() && tracker.beats_in_bar[i] == 1 ? downbeats : beats).push_back(tracker.beats[i]);
    writeClickTrack(tracker.analysed_path, beats, downbeats, out_path, tracker.cancel);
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

/// A reason as one line: texts from Windows (its system messages) end in
/// "\r\n", and a library's may hold a line break.
std::string oneLine(std::string reason) {
    std::replace_if(reason.begin(), reason.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    while (!reason.empty() && reason.back() == ' ') reason.pop_back();
    return reason;
}

/// Runs body (returning a status), turning anything it throws into a
/// status and the reason in last_error: nothing crosses the C boundary.
template <typename Body>
int guarded(beatcore_tracker &tracker, Body body) {
    try {
        tracker.last_error.clear();
        tracker.cancel.store(false);
        return body();
    } catch (const DecodeError &error) {
        tracker.last_error = oneLine(error.what());
        return decodeStatus(error.kind());
    } catch (const WriteError &error) {
        tracker.last_error = oneLine(error.what());
        return BEATCORE_ERROR_WRITE;
    } catch (const Cancelled &) {
        tracker.last_error = "analysis cancelled";
        return BEATCORE_ERROR_CANCELLED;
    } catch (const std::bad_alloc &) {
        tracker.last_error = "out of memory";
        return BEATCORE_ERROR_MEMORY;
    } catch (const std::exception &error) {
        tracker.last_error = "internal error (" + oneLine(error.what()) + ")";
        return BEATCORE_ERROR_INTERNAL;
    } catch (...) {
        tracker.last_error = "internal error";
        return BEATCORE_ERROR_INTERNAL;
    }
}

}  // namespace
}  // namespace beatcore

extern "C" {

beatcore_tracker *beatcore_open(double min_bpm, double max_bpm, const char **reason) {
    const char *problem = beatcore::tempoRangeProblem(min_bpm, max_bpm);
    if (reason != nullptr) *reason = problem;
    if (problem != nullptr) return nullptr;
    try {
        return new beatcore_tracker{min_bpm, max_bpm, {}, {}, 0.0, {}, {}};
    } catch (...) {
        return nullptr;
    }
}

void beatcore_use_learned_activation(beatcore_tracker *tracker, int use) {
    if (tracker != nullptr) tracker->learned = use != 0;
}

int beatcore_track_bars(beatcore_tracker *tracker, const unsigned *beats_per_bar, size_t count) {
    if (tracker == nullptr) return BEATCORE_ERROR_INTERNAL;
    return beatcore::guarded(*tracker, [&]() -> int {
        if (beats_per_bar == nullptr) {
            tracker->beats_per_bar.clear();
            return BEATCORE_OK;
        }
        const std::span<const unsigned> lengths(beats_per_bar, count);
        if (const char *problem = beatcore::barLengthsProblem(lengths)) {
            tracker->last_error = problem;
            return BEATCORE_ERROR_OPTIONS;
        }
        tracker->beats_per_bar.assign(lengths.begin(), lengths.end());
        return BEATCORE_OK;
    });
}

int beatcore_analyse(beatcore_tracker *tracker, const char *path) {
    if (tracker == nullptr) return BEATCORE_ERROR_INTERNAL;
    return beatcore::guarded(*tracker, [&]() -> int {
        tracker->beats.clear();
        tracker->beats_in_bar.clear();
        tracker->bar_lengths.clear();
        tracker->activation.clear();
        tracker->duration_s = 0.0;
        tracker->analysed_path.clear();
        if (path == nullptr) {
            tracker->last_error = "no file given";
            return BEATCORE_ERROR_OPEN;
        }
        return beatcore::analyse(*tracker, path);
    });
}

int beatcore_write_click_track(beatcore_tracker *tracker, const char *path) {
    if (tracker == nullptr) return BEATCORE_ERROR_INTERNAL;
    return beatcore::guarded(*tracker, [&]() -> int {
        if (path == nullptr) {
            tracker->last_error = "no file given";
            return BEATCORE_ERROR_WRITE;
        }
        return beatcore::writeClicks(*tracker, path);
    });
}

const double *beatcore_beats(const beatcore_tracker *tracker, size_t *count) {
    if (count != nullptr) *count = tracker != nullptr ? tracker->beats.size() : 0;
    return tracker != nullptr ? tracker->beats.data() : nullptr;
}

const unsigned *beatcore_beats_in_bar(const beatcore_tracker *tracker, size_t *count) {
    if (count != nullptr) *count = tracker != nullptr ? tracker->beats_in_bar.size() : 0;
    return tracker != nullptr ? tracker->beats_in_bar.data() : nullptr;
}

const unsigned *beatcore_bar_lengths(const beatcore_tracker *tracker, size_t *count) {
    if (count != nullptr) *count = tracker != nullptr ? tracker->bar_lengths.size() : 0;
    return tracker != nullptr ? tracker->bar_lengths.data() : nullptr;
}

const float *beatcore_activation(const beatcore_tracker *tracker, size_t *count) {
    if (count != nullptr) *count = tracker != nullptr ? tracker->activation.size() : 0;
    return tracker != nullptr ? tracker->activation.data() : nullptr;
}

double beatcore_frame_rate(void) { return beatcore::frame_rate_hz; }

double beatcore_duration(const beatcore_tracker *tracker) { return tracker != nullptr ? tracker->duration_s : 0.0; }

const char *beatcore_version(void) { return BEATCORE_VERSION; }

int beatcore_holds_audio(const char *path) {
    if (path == nullptr || path == std::string_view(beatcore::standard_input_path)) return 0;
    try {
        return beatcore::holdsAudio(path) ? 1 : 0;
    } catch (...) {  // out of memory: nothing found
        return 0;
    }
}

void beatcore_cancel(beatcore_tracker *tracker) {
    if (tracker != nullptr) tracker->cancel.store(true);
}

const char *beatcore_last_error(const beatcore_tracker *tracker) {
    return tracker != nullptr ? tracker->last_error.c_str() : "no tracker";
}

void beatcore_close(beatcore_tracker *tracker) { delete tracker; }

}  // extern "C"
