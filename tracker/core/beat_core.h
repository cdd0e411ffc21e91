/* beat_core.h: the tracker core's C API, loaded by DBNBeatTracker.py through ctypes.
 *
 * Lifecycle: beatcore_open -> (beatcore_use_learned_activation,
 * beatcore_track_bars) -> beatcore_analyse (any number of times) ->
 * beatcore_beats / beatcore_beats_in_bar / beatcore_bar_lengths /
 * beatcore_activation / beatcore_duration / beatcore_write_click_track ->
 * beatcore_close.
 * A handle is used by one thread at a time; separate handles may run on
 * separate threads, and analyses running at once share the CPUs the process
 * may use: each starts as many threads as its share keeps busy.
 * No function throws or exits: failures return a status and leave a one-line
 * reason in beatcore_last_error. Paths are UTF-8; "-" is standard input.
 *
 * Method: the audio is decoded with FFmpeg's libraries and mixed to mono; an
 * onset activation at 100 frames per second (the positive spectral flux of
 * logarithmically compressed, logarithmically spaced filterbank spectra, 12
 * bands per octave, at 22.05 kHz) tells where the music sounds and where its
 * onsets are, and is the beat activation too. With the learned activation
 * (beatcore_use_learned_activation) the beat activation comes instead from a
 * small convolutional network (network.h, trained by train/ in the
 * repository) over such spectra at 44.1 kHz and their positive rise. Tempo and beat phase come from a
 * dynamic Bayesian network for beat tracking, a hidden Markov model over
 * (beat interval, position in the beat) with tempo changes only at beat
 * boundaries, decoded with the Viterbi algorithm in the log domain. Beats are
 * the frames where the best path starts a beat, refined to the strongest
 * nearby onset; alternating strong and weak beats (in the onsets) are taken as
 * subdivisions and halved; silent stretches, noise and music without a
 * salient beat get none. With bars tracked, a second hidden Markov model
 * over the beats of each section, (beats per bar, position in the bar) with
 * meter changes only at bar boundaries and rarely, numbers the beats in
 * their bars; its downbeat evidence is the harmony and the bass changing on
 * the beat and the bass accented there, joined by the network's downbeat
 * activation when it ran.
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

/* Status codes returned by beatcore_analyse and beatcore_write_click_track. */
enum {
    BEATCORE_OK = 0,
    BEATCORE_ERROR_OPTIONS = 1,   /* tempo range refused (by beatcore_open) */
    BEATCORE_ERROR_OPEN = 2,      /* file missing, unreadable, not a known audio format, or without sound */
    BEATCORE_ERROR_DECODE = 3,    /* file truncated or corrupt part way through */
    BEATCORE_ERROR_EMPTY = 4,     /* file holds no samples */
    BEATCORE_ERROR_MEMORY = 5,    /* out of memory */
    BEATCORE_ERROR_CANCELLED = 6, /* beatcore_cancel was called during the analysis */
    BEATCORE_ERROR_INTERNAL = 7,
    BEATCORE_ERROR_WRITE = 8      /* the click track could not be written */
};

typedef struct beatcore_tracker beatcore_tracker;

/* Creates a tracker for tempi from min_bpm to max_bpm (beats per minute).
 * The range must be finite, within 10..1000 BPM, and min_bpm below max_bpm.
 * Returns NULL when it is not, with *reason (when reason is not NULL) set to
 * a static one-line reason, or when out of memory, with *reason NULL. */
BEATCORE_API beatcore_tracker *beatcore_open(double min_bpm, double max_bpm, const char **reason);

/* With use non-zero, later analyses on this handle take their beat
 * activation from the learned network: better on real recordings (guitars,
 * voices, dense mixes), about twice as slow; 0 (the default) goes back to
 * the onsets. */
BEATCORE_API void beatcore_use_learned_activation(beatcore_tracker *tracker, int use);

/* Later analyses on this handle also number each beat in its bar, in bars
 * of any of the count lengths in beats_per_bar (at least one, each of 2 to
 * 12 beats; 2, 3 and 4 cover most music); beats_per_bar NULL (the default)
 * tracks no bars. Returns BEATCORE_OK, or BEATCORE_ERROR_OPTIONS with the
 * reason in beatcore_last_error (the setting is then unchanged). */
BEATCORE_API int beatcore_track_bars(beatcore_tracker *tracker, const unsigned *beats_per_bar, size_t count);

/* Analyses one audio file; replaces the beats and activation of any earlier call.
 * Returns BEATCORE_OK or one of the error codes above. */
BEATCORE_API int beatcore_analyse(beatcore_tracker *tracker, const char *path);

/* Beat times in seconds, increasing; valid until the next analyse or close.
 * *count receives their number (0 for music without a detectable beat). */
BEATCORE_API const double *beatcore_beats(const beatcore_tracker *tracker, size_t *count);

/* When bars were tracked, one value per beat of beatcore_beats: its number
 * in its bar (1 = the downbeat), and the length of its bar in beats (a bar
 * cut short by a pause or the end keeps the length it was decoded with);
 * otherwise *count is 0. Valid until the next analyse or close. */
BEATCORE_API const unsigned *beatcore_beats_in_bar(const beatcore_tracker *tracker, size_t *count);
BEATCORE_API const unsigned *beatcore_bar_lengths(const beatcore_tracker *tracker, size_t *count);

/* The beat activation (0..1, one value per frame) of the last analysis, and
 * its frame rate in frames per second; for plots and diagnostics. */
BEATCORE_API const float *beatcore_activation(const beatcore_tracker *tracker, size_t *count);
BEATCORE_API double beatcore_frame_rate(void);

/* Writes a click track of the last successful analysis to path (UTF-8;
 * created or truncated): the analysed file decoded again and mixed to mono at
 * 44.1 kHz, at half level, with a short click on every beat (a higher one on
 * downbeats, when bars were tracked), as a 16-bit WAV
 * file whose comment marks it as a click track. A failure may leave path
 * part written: write to a temporary file and rename it. Returns BEATCORE_OK,
 * an error reading the audio as beatcore_analyse does, BEATCORE_ERROR_WRITE,
 * or BEATCORE_ERROR_CANCELLED. */
BEATCORE_API int beatcore_write_click_track(beatcore_tracker *tracker, const char *path);

/* The length of the last analysed file in seconds (0 when it failed). */
BEATCORE_API double beatcore_duration(const beatcore_tracker *tracker);

/* 1 when the file at path (UTF-8) opens and holds an audio stream that can
 * be decoded, else 0; opens only the container, so that a folder's videos
 * are sorted from its sound files in milliseconds. */
BEATCORE_API int beatcore_holds_audio(const char *path);

/* The core's version, "MAJOR.MINOR.PATCH": the project's. */
BEATCORE_API const char *beatcore_version(void);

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
