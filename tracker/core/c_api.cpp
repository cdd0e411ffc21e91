// c_api.cpp: the C boundary: the handle, and each entry point delegating to
// the core. Nothing thrown inside the core crosses it: each call that can
// fail catches everything and turns it into a status and a reason.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "analysis.h"
#include "beat_core.h"
#include "click_track.h"
#include "decode.h"
#include "envelope.h"
#include "interleaved.h"
#include "options.h"
#include "tempo_fit.h"
#include "tracker.h"

// Keeps one analysis per handle and gives C callers plain pointers into it. The calls that return
// a status run their work through guarded, which clears the last reason and the cancel flag, runs
// the body and turns an exception into a status. An analysis stores its Result in the handle, and
// the getters read from there without copying, so their pointers hold only until the next analysis
// or beatcore_close. The click track needs a successful analysis of a file first, as it decodes
// that path again.
struct beatcore_tracker {
    beatcore_options options = beatcore::defaultOptions();  // as beatcore_set_options last accepted them
    beatcore::Result result;    // of the last analysis; empty after a failure
    std::string analysed_path;  // the file of the last successful analysis; "" for samples from memory
    std::string last_error;     // why the last call failed; "" after success
    // Atomic because beatcore_cancel may set it from another thread while an analysis polls it.
    std::atomic<bool> cancel{false};
};

namespace beatcore {
namespace {

int decodeStatus(DecodeError::Kind kind) {
    switch (kind) {
    case DecodeError::Kind::open: return BEATCORE_ERROR_OPEN;
    case DecodeError::Kind::corrupt: return BEATCORE_ERROR_DECODE;
    case DecodeError::Kind::empty: return BEATCORE_ERROR_EMPTY;
    }
    // Reached only by a value outside the three cases. Without a default label a compiler can warn
    // when a new Kind has no case here.
    return BEATCORE_ERROR_INTERNAL;
}

/// A reason as one line: texts from Windows (its system messages) end in
/// "\r\n", and a library's may hold a line break.
std::string oneLine(std::string reason) {
    // Each break character becomes a space of its own, and only spaces at the end are removed:
    // "denied.\r\n" becomes "denied.", while "a\r\nb" becomes "a  b" with two spaces.
    std::replace_if(reason.begin(), reason.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    while (!reason.empty() && reason.back() == ' ') reason.pop_back();
    return reason;
}

/// A refusal: the status, with its reason kept for beatcore_last_error.
int refuse(beatcore_tracker &tracker, int status, std::string reason) {
    tracker.last_error = std::move(reason);
    return status;
}

/// Runs body (returning a status) on the tracker, turning anything it
/// throws into a status and the reason in last_error: nothing crosses the
/// C boundary. No tracker: an internal error.
template <typename Body>
int guarded(beatcore_tracker *tracker, Body body) {
    // There is no handle to keep a reason in, so beatcore_last_error answers a null tracker with a
    // fixed text.
    if (tracker == nullptr) return BEATCORE_ERROR_INTERNAL;
    try {
        tracker->last_error.clear();
        // A request left from an earlier call would otherwise stop this one as it starts. It also
        // means that a cancel counts only once the call has passed this line.
        tracker->cancel.store(false);
        return body(*tracker);
    } catch (const DecodeError &error) {
        return refuse(*tracker, decodeStatus(error.kind()), oneLine(error.what()));
    } catch (const SamplesError &error) {
        return refuse(*tracker, BEATCORE_ERROR_ARGUMENT, oneLine(error.what()));
    } catch (const WriteError &error) {
        return refuse(*tracker, BEATCORE_ERROR_WRITE, oneLine(error.what()));
    } catch (const Cancelled &) {
        return refuse(*tracker, BEATCORE_ERROR_CANCELLED, "analysis cancelled");
    } catch (const std::bad_alloc &) {
        // std::bad_alloc is itself a std::exception, so this handler must stay above the general
        // one, or running out of memory would be reported as an internal error.
        return refuse(*tracker, BEATCORE_ERROR_MEMORY, "out of memory");
    } catch (const std::exception &error) {
        return refuse(*tracker, BEATCORE_ERROR_INTERNAL, "internal error (" + oneLine(error.what()) + ")");
    } catch (...) {
        return refuse(*tracker, BEATCORE_ERROR_INTERNAL, "internal error");
    }
}

/// An analysis of the audio source gives, replacing the last one's results.
int analyse(beatcore_tracker &tracker, const MonoSource &source, const std::string &path) {
    // The old results and path go before the work starts, and the path is set only once track has
    // returned. If track throws, the getters therefore find an empty result and the click track is
    // refused, instead of either using the previous file's data.
    tracker.result = {};
    tracker.analysed_path.clear();
    tracker.result = track(tracker.options, source, tracker.cancel);
    tracker.analysed_path = path;
    return BEATCORE_OK;
}

/// Why beats cannot be fitted ("" if they can): each time finite and none
/// before the one before it.
std::string beatsProblem(const double *beats, size_t count) {
    // A null pointer is accepted with a count of 0, so an empty list of beats is no problem here.
    if (beats == nullptr && count > 0) return "no beats given";
    for (size_t i = 0; i < count; ++i) {
        // Checked before the order, because a comparison with NaN is false and would let it
        // through. Positions in the message count from 0.
        if (!std::isfinite(beats[i])) return "beat " + std::to_string(i) + " at " + valueText(beats[i]) + " s is not a time";
        // Equal times pass: 0.5, 0.5 is accepted, while 0.5, 1.0, 0.9 is refused at beat 2.
        if (i > 0 && beats[i] < beats[i - 1])
            return "beat " + std::to_string(i) + " at " + valueText(beats[i]) + " s comes before the beat before it at " +
                   valueText(beats[i - 1]) + " s";
    }
    return {};
}

/// One of the last result's arrays, and its length in *count.
template <typename T>
const T *values(const beatcore_tracker *tracker, std::vector<T> Result::*member, size_t *count) {
    // The length is optional. Callers should go by it and not by the pointer, since data() of an
    // empty vector may or may not be null.
    if (count != nullptr) *count = tracker != nullptr ? (tracker->result.*member).size() : 0;
    return tracker != nullptr ? (tracker->result.*member).data() : nullptr;
}

}  // namespace
}  // namespace beatcore

extern "C" {

beatcore_options beatcore_default_options(void) { return beatcore::defaultOptions(); }

// A failed allocation of the handle gives null instead of an exception. The caller owns the handle
// and ends it with beatcore_close.
beatcore_tracker *beatcore_new(void) { return new (std::nothrow) beatcore_tracker(); }

int beatcore_set_options(beatcore_tracker *tracker, const beatcore_options *options) {
    return beatcore::guarded(tracker, [&](beatcore_tracker &handle) -> int {
        if (options == nullptr) return beatcore::refuse(handle, BEATCORE_ERROR_OPTIONS, "no options given");
        // The whole set is judged before any of it is stored, so a refusal leaves the options
        // accepted earlier in force.
        std::string problem = beatcore::optionsProblem(*options);
        if (!problem.empty()) return beatcore::refuse(handle, BEATCORE_ERROR_OPTIONS, std::move(problem));
        handle.options = *options;
        return BEATCORE_OK;
    });
}

int beatcore_analyse(beatcore_tracker *tracker, const char *path) {
    return beatcore::guarded(tracker, [&](beatcore_tracker &handle) -> int {
        const auto decode = [&](int rate_hz, const beatcore::BlockConsumer &consume) {
            // Thrown inside the source and not checked up front, so analyse has already cleared
            // the earlier results by then, as with a file that fails to open.
            if (path == nullptr) throw beatcore::DecodeError(beatcore::DecodeError::Kind::open, "no file given");
            beatcore::decodeMono(path, rate_hz, consume, handle.cancel);
        };
        return beatcore::analyse(handle, decode, path != nullptr ? path : "");
    });
}

int beatcore_analyse_samples(beatcore_tracker *tracker, const float *samples, size_t frames, unsigned channels,
                             double sample_rate) {
    return beatcore::guarded(tracker, [&](beatcore_tracker &handle) -> int {
        const auto from_memory = [&](int rate_hz, const beatcore::BlockConsumer &consume) {
            beatcore::monoFromInterleaved(samples, frames, channels, sample_rate, rate_hz, consume, handle.cancel);
        };
        // The empty path marks audio that cannot be decoded a second time, which makes
        // beatcore_write_click_track refuse it.
        return beatcore::analyse(handle, from_memory, "");
    });
}

int beatcore_write_click_track(beatcore_tracker *tracker, const char *path) {
    return beatcore::guarded(tracker, [&](beatcore_tracker &handle) -> int {
        if (path == nullptr) return beatcore::refuse(handle, BEATCORE_ERROR_WRITE, "no file given");
        // Empty before the first analysis, after a failed one and after one of samples from
        // memory: in each case there is no file to decode again.
        if (handle.analysed_path.empty())
            return beatcore::refuse(handle, BEATCORE_ERROR_INTERNAL, "no file analysed to write the click track of");
        if (handle.analysed_path == beatcore::standard_input_path)
            return beatcore::refuse(handle, BEATCORE_ERROR_OPEN,
                                    "standard input cannot be read a second time for the click track");
        // Uses the stored beats without a new analysis, and a failure here leaves the results
        // readable.
        beatcore::writeClickTrackOf(handle.result, handle.analysed_path, path, handle.cancel);
        return BEATCORE_OK;
    });
}

const double *beatcore_beats(const beatcore_tracker *tracker, size_t *count) {
    return beatcore::values(tracker, &beatcore::Result::beats, count);
}

const unsigned *beatcore_beats_in_bar(const beatcore_tracker *tracker, size_t *count) {
    return beatcore::values(tracker, &beatcore::Result::beats_in_bar, count);
}

const unsigned *beatcore_bar_lengths(const beatcore_tracker *tracker, size_t *count) {
    return beatcore::values(tracker, &beatcore::Result::bar_lengths, count);
}

double beatcore_tempo(const beatcore_tracker *tracker) {
    // NaN, unlike 0, cannot be taken for a tempo; callers must test for it with isnan, as NaN
    // equals nothing.
    return tracker != nullptr ? tracker->result.tempo_bpm : std::numeric_limits<double>::quiet_NaN();
}

const beatcore_tempo_point *beatcore_tempo_curve(const beatcore_tracker *tracker, size_t *count) {
    return beatcore::values(tracker, &beatcore::Result::tempo_curve, count);
}

const beatcore_grid_stretch *beatcore_grid_stretches(const beatcore_tracker *tracker, size_t *count) {
    return beatcore::values(tracker, &beatcore::Result::grid_stretches, count);
}

const beatcore_tempo_candidate *beatcore_tempo_candidates(const beatcore_tracker *tracker, size_t *count) {
    return beatcore::values(tracker, &beatcore::Result::tempo_candidates, count);
}

beatcore_grid beatcore_main_grid(const beatcore_tracker *tracker) {
    constexpr double none = std::numeric_limits<double>::quiet_NaN();
    return tracker != nullptr ? tracker->result.main_grid : beatcore_grid{none, none, none};
}

int beatcore_fit_tempo(beatcore_tracker *tracker, const double *beats, size_t count, double *tempo,
                       beatcore_tempo_point *curve, size_t *curve_count) {
    return beatcore::guarded(tracker, [&](beatcore_tracker &handle) -> int {
        // curve_count is only written, never read as a capacity, so the caller must provide enough
        // room in curve beforehand. A null curve is accepted only when there are no beats.
        if (tempo == nullptr || curve_count == nullptr || (curve == nullptr && count > 0))
            return beatcore::refuse(handle, BEATCORE_ERROR_ARGUMENT, "no room given for the tempo");
        std::string problem = beatcore::beatsProblem(beats, count);
        if (!problem.empty()) return beatcore::refuse(handle, BEATCORE_ERROR_ARGUMENT, std::move(problem));
        // Fitted before any output is written, so an exception leaves the caller's variables as
        // they were. The handle's own analysis is not touched.
        const beatcore::TempoFit fit = beatcore::fitTempo({beats, count});
        *tempo = fit.bpm;
        std::copy(fit.curve.begin(), fit.curve.end(), curve);
        *curve_count = fit.curve.size();
        return BEATCORE_OK;
    });
}

const float *beatcore_activation(const beatcore_tracker *tracker, size_t *count) {
    return beatcore::values(tracker, &beatcore::Result::activation, count);
}

const float *beatcore_downbeat_activation(const beatcore_tracker *tracker, size_t *count) {
    return beatcore::values(tracker, &beatcore::Result::downbeat_activation, count);
}

const float *beatcore_envelope(const beatcore_tracker *tracker, size_t *count) {
    return beatcore::values(tracker, &beatcore::Result::envelope, count);
}

double beatcore_frame_rate(void) { return beatcore::frame_rate_hz; }

double beatcore_envelope_rate(void) { return beatcore::envelope_rate_hz; }

const char *beatcore_click_track_comment(void) { return beatcore::click_track_comment; }

double beatcore_duration(const beatcore_tracker *tracker) {
    return tracker != nullptr ? tracker->result.duration_s : 0.0;
}

const char *beatcore_version(void) { return BEATCORE_VERSION; }

int beatcore_holds_audio(const char *path) {
    // Null must be ruled out first, as the comparison reads the text. The string_view makes it
    // compare characters and not addresses. Standard input is answered without being opened,
    // because what a probe reads from it could not be read again.
    if (path == nullptr || path == std::string_view(beatcore::standard_input_path)) return 0;
    try {
        return beatcore::holdsAudio(path) ? 1 : 0;
    } catch (...) {  // out of memory: nothing found
        return 0;
    }
}

void beatcore_cancel(beatcore_tracker *tracker) {
    // Does not go through guarded, which would reset the very flag set here and clear last_error
    // under a running call. The running call ends with BEATCORE_ERROR_CANCELLED once it notices
    // the flag.
    if (tracker != nullptr) tracker->cancel.store(true);
}

const char *beatcore_last_error(const beatcore_tracker *tracker) {
    // Points into the handle's string, so the text must be copied if it is needed after the next
    // call that goes through guarded, or after beatcore_close.
    return tracker != nullptr ? tracker->last_error.c_str() : "no tracker";
}

// Null is allowed, as delete ignores it. No other call may still be using the handle.
void beatcore_close(beatcore_tracker *tracker) { delete tracker; }

}  // extern "C"
