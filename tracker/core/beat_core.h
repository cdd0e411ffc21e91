/* beat_core.h: the tracker core's C API, loaded by DBNBeatTracker.py through ctypes.
 *
 * Lifecycle: beatcore_open -> beatcore_analyse (any number of times) ->
 * beatcore_beats / beatcore_activation -> beatcore_close. A handle is used by
 * one thread at a time; separate handles may run on separate threads.
 * No function throws or exits: failures return a status and leave a one-line
 * reason in beatcore_last_error. Paths are UTF-8; "-" is standard input.
 *
 * Method: the audio is decoded with FFmpeg's libraries and mixed to mono; a
 * beat activation at 100 frames per second comes from a small convolutional
 * network (network.h, trained by train/ in the repository) over
 * logarithmically compressed, logarithmically spaced filterbank spectra (12
 * bands per octave) at 44.1 kHz and their positive rise; an onset activation
 * (the positive spectral flux of such spectra at 22.05 kHz) tells where the
 * music sounds and where its onsets are. Tempo and beat phase come from a
 * dynamic Bayesian network for beat tracking, a hidden Markov model over
 * (beat interval, position in the beat) with tempo changes only at beat
 * boundaries, decoded with the Viterbi algorithm in the log domain. Beats are
 * the frames where the best path starts a beat, refined to the strongest
 * nearby onset; alternating strong and weak beats (in the onsets) are taken as
 * subdivisions and halved; silent stretches, noise and music without a
 * salient beat get none.
 */
#ifndef BEAT_CORE_H
#define BEAT_CORE_H

#include <stddef.h>

#if defined(_WIN32)
#define BEATCORE_API __declspec(dllexport)
#else
#define BEATCORE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes returned by beatcore_analyse. */
enum {
    BEATCORE_OK = 0,
    BEATCORE_ERROR_OPTIONS = 1,   /* tempo range invalid (see beatcore_open) */
    BEATCORE_ERROR_OPEN = 2,      /* file missing, unreadable, not a known audio format, or without sound */
    BEATCORE_ERROR_DECODE = 3,    /* file truncated or corrupt part way through */
    BEATCORE_ERROR_EMPTY = 4,     /* file holds no samples */
    BEATCORE_ERROR_MEMORY = 5,    /* out of memory */
    BEATCORE_ERROR_CANCELLED = 6, /* beatcore_cancel was called during the analysis */
    BEATCORE_ERROR_INTERNAL = 7
};

typedef struct beatcore_tracker beatcore_tracker;

/* Creates a tracker for tempi from min_bpm to max_bpm (beats per minute).
 * Returns NULL only when out of memory. An invalid range (not finite,
 * min_bpm <= 0, min_bpm >= max_bpm, or beyond 10..1000 BPM) is reported by
 * beatcore_analyse as BEATCORE_ERROR_OPTIONS with the reason. */
BEATCORE_API beatcore_tracker *beatcore_open(double min_bpm, double max_bpm);

/* Analyses one audio file; replaces the beats and activation of any earlier call.
 * Returns BEATCORE_OK or one of the error codes above. */
BEATCORE_API int beatcore_analyse(beatcore_tracker *tracker, const char *path);

/* Beat times in seconds, increasing; valid until the next analyse or close.
 * *count receives their number (0 for music without a detectable beat). */
BEATCORE_API const double *beatcore_beats(const beatcore_tracker *tracker, size_t *count);

/* The beat activation (0..1, one value per frame) of the last analysis, and
 * its frame rate in frames per second; for plots and diagnostics. */
BEATCORE_API const float *beatcore_activation(const beatcore_tracker *tracker, size_t *count);
BEATCORE_API double beatcore_frame_rate(void);

/* Asks a running beatcore_analyse on this handle to stop soon with
 * BEATCORE_ERROR_CANCELLED. Safe to call from any thread. */
BEATCORE_API void beatcore_cancel(beatcore_tracker *tracker);

/* One line saying why the last call failed ("" after success); valid until
 * the next call on this handle. Does not name the file: the caller knows it. */
BEATCORE_API const char *beatcore_last_error(const beatcore_tracker *tracker);

/* Frees the tracker; NULL is allowed. */
BEATCORE_API void beatcore_close(beatcore_tracker *tracker);

#ifdef __cplusplus
}
#endif

#endif
