/* beat_core.h: the tracker core's C API, loaded by the Python front through
 * ctypes (beatcore.py).
 *
 * Lifecycle: beatcore_new -> beatcore_set_options (any number of times; a
 * new tracker holds beatcore_default_options()) -> beatcore_analyse or
 * beatcore_analyse_samples (any number of times) -> beatcore_beats /
 * beatcore_beats_in_bar / beatcore_bar_lengths / beatcore_tempo /
 * beatcore_tempo_curve / beatcore_grid_stretches / beatcore_main_grid /
 * beatcore_activation /
 * beatcore_downbeat_activation / beatcore_envelope / beatcore_duration /
 * beatcore_write_click_track -> beatcore_close.
 * A handle is used by one thread at a time; separate handles may run on
 * separate threads, and analyses running at once share the CPUs the process
 * may use: each starts as many threads as its share keeps busy.
 *
 * Errors: no function throws or exits. Every call that can fail returns a
 * status (BEATCORE_OK or one of the codes below) and leaves a one-line
 * reason in beatcore_last_error(tracker); beatcore_new, which has no handle
 * yet, returns NULL only when out of memory. Paths are UTF-8; "-" is
 * standard input.
 *
 * Method: the audio is decoded with FFmpeg's libraries and mixed to mono; an
 * onset activation at beatcore_frame_rate() frames per second (the positive
 * spectral flux of logarithmically compressed, logarithmically spaced
 * filterbank spectra) tells where the music sounds and where its onsets
 * are. With the network activation (the default) the beat activation comes
 * from a small convolutional network (network.h, trained by train/ in the
 * repository) over such spectra and their positive rise; with the onsets
 * activation it is the onsets' own. Tempo and beat phase come from a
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
 * activation when it ran. The tempo is fitted to the beats: each beat gets a
 * number (missed beats counted, a pause starting a new run), and the tempo
 * is the slope of a least-squares line through (beat number, time), over
 * four beats each side for the curve and over all the beats at the dominant
 * tempo, those far off the line left out, for the global figure. With a
 * grid, each run of beats that fits one line is placed on it.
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

/* Status codes. */
enum {
    BEATCORE_OK = 0,
    BEATCORE_ERROR_OPTIONS = 1,   /* an option refused (by beatcore_set_options) */
    BEATCORE_ERROR_OPEN = 2,      /* file missing, unreadable, not a known audio format, or without sound */
    BEATCORE_ERROR_DECODE = 3,    /* file truncated or corrupt part way through */
    BEATCORE_ERROR_EMPTY = 4,     /* the audio holds no samples */
    BEATCORE_ERROR_MEMORY = 5,    /* out of memory */
    BEATCORE_ERROR_CANCELLED = 6, /* beatcore_cancel was called during the analysis */
    BEATCORE_ERROR_INTERNAL = 7,
    BEATCORE_ERROR_WRITE = 8,     /* the click track could not be written */
    BEATCORE_ERROR_ARGUMENT = 9   /* samples that cannot be audio (beatcore_analyse_samples) */
};

/* Where the beat activation comes from (beatcore_options.activation). */
enum {
    BEATCORE_ACTIVATION_NETWORK = 0, /* the learned network: better on real recordings, about twice as slow */
    BEATCORE_ACTIVATION_ONSETS = 1   /* the onsets alone */
};

/* The defaults, as beatcore_default_options() gives them: the bar lengths
 * cover most music (compound meters counted in their dotted beats). */
#define BEATCORE_DEFAULT_MIN_BPM 55.0
#define BEATCORE_DEFAULT_MAX_BPM 215.0
#define BEATCORE_DEFAULT_ACTIVATION BEATCORE_ACTIVATION_NETWORK
#define BEATCORE_DEFAULT_BARS 0
#define BEATCORE_DEFAULT_BEATS_PER_BAR {2, 3, 4}
#define BEATCORE_DEFAULT_GRID 0
#define BEATCORE_DEFAULT_TEMPO_CANDIDATES 0

/* The limits beatcore_set_options holds the options to. */
#define BEATCORE_SLOWEST_BPM 10.0
#define BEATCORE_FASTEST_BPM 1000.0
#define BEATCORE_FEWEST_BEATS_PER_BAR 2u
#define BEATCORE_MOST_BEATS_PER_BAR 12u
/* A run of fewer beats is never placed on a grid: it fits a line too
 * easily to tell music played to a click from a drifting tempo. */
#define BEATCORE_SHORTEST_GRID_BEATS 8u
/* Room for bar lengths in beatcore_options. */
#define BEATCORE_BAR_LENGTHS_CAPACITY 16

/* How a tracker tracks. */
typedef struct beatcore_options {
    double min_bpm;      /* the slowest tempo considered, in beats per minute */
    double max_bpm;      /* the fastest; min_bpm < max_bpm, both within the limits above */
    int activation;      /* BEATCORE_ACTIVATION_NETWORK or BEATCORE_ACTIVATION_ONSETS */
    int bars;            /* non-zero: also number each beat in its bar (the beats stay the same) */
    /* The bar lengths considered with bars, in beats: the first
     * beats_per_bar_count (1 to BEATCORE_BAR_LENGTHS_CAPACITY) entries, each
     * within the limits above. */
    unsigned beats_per_bar[BEATCORE_BAR_LENGTHS_CAPACITY];
    size_t beats_per_bar_count;
    /* non-zero: each run of beats that keeps one period (music played to a
     * click) is placed on its least-squares line, where at least 90% of its
     * beats lie within 35 ms of it; a run where the tempo drifts keeps its
     * beats as tracked. The beats, the tempo and its curve are then the
     * placed beats'; the bars are the same. */
    int grid;
    /* non-zero: also weigh the tempo's metrical levels (beatcore_tempo_candidates) */
    int tempo_candidates;
} beatcore_options;

/* A metrical level the music may be heard at, and how well the tempo model
 * explains the beat activation there. */
typedef struct beatcore_tempo_candidate {
    double bpm;    /* the global tempo times 1, 2, 1/2, 3/2 or 2/3, two decimals */
    double weight; /* 0..1; the candidates' weights add up to 1 */
} beatcore_tempo_candidate;

/* The tempo at a beat. */
typedef struct beatcore_tempo_point {
    double time; /* the beat, in seconds */
    double bpm;  /* in beats per minute, two decimals */
} beatcore_tempo_point;

/* A run of beats (a pause or an irregular interval ends one), with a grid. */
typedef struct beatcore_grid_stretch {
    double first_beat;   /* seconds; on a grid, the line's (it may lie before 0 or past the end) */
    double last_beat;
    size_t beats;        /* missed beats not counted */
    double bpm;          /* the grid's tempo; NaN: the beats are as tracked (a drifting tempo, or a
                          * run shorter than BEATCORE_SHORTEST_GRID_BEATS) */
    double worst_offset; /* seconds from its line of the tracked beat furthest off it (0 for a short run) */
} beatcore_grid_stretch;

/* The grid of the stretch on a grid with the most beats (the first of
 * those): what a DJ tool keeps. NaN for what is not there. */
typedef struct beatcore_grid {
    double first_beat;     /* seconds; NaN: no stretch is on a grid */
    double bpm;
    double first_downbeat; /* the stretch's first downbeat; NaN without bars or without one on it */
} beatcore_grid;

typedef struct beatcore_tracker beatcore_tracker;

/* The options a new tracker holds. */
BEATCORE_API beatcore_options beatcore_default_options(void);

/* Creates a tracker with the default options; NULL only when out of memory. */
BEATCORE_API beatcore_tracker *beatcore_new(void);

/* Later analyses on this tracker use options. Returns BEATCORE_OK, or
 * BEATCORE_ERROR_OPTIONS with a reason naming the option and its value
 * ("min_bpm 300 must be below max_bpm 215"); the options are then
 * unchanged. */
BEATCORE_API int beatcore_set_options(beatcore_tracker *tracker, const beatcore_options *options);

/* Analyses one audio file; replaces the results of any earlier analysis
 * (a failure leaves none). Returns BEATCORE_OK or an error code. */
BEATCORE_API int beatcore_analyse(beatcore_tracker *tracker, const char *path);

/* Analyses audio in memory as beatcore_analyse does a file once decoded
 * (mixed to mono and resampled alike, so the same audio gives the same
 * beats): frames of `channels` interleaved float samples (full scale
 * -1..1) at sample_rate Hz, a positive whole number no higher than a
 * file's may be. Returns
 * BEATCORE_OK, BEATCORE_ERROR_ARGUMENT (no samples, no channels, such a
 * sample rate), BEATCORE_ERROR_EMPTY (no frames) or another error code. */
BEATCORE_API int beatcore_analyse_samples(beatcore_tracker *tracker, const float *samples, size_t frames,
                                          unsigned channels, double sample_rate);

/* Beat times in seconds, increasing; valid until the next analysis or close.
 * *count receives their number (0 for music without a detectable beat). */
BEATCORE_API const double *beatcore_beats(const beatcore_tracker *tracker, size_t *count);

/* When bars were tracked, one value per beat of beatcore_beats: its number
 * in its bar (1 = the downbeat), and the length of its bar in beats (a bar
 * cut short by a pause or the end keeps the length it was decoded with);
 * otherwise *count is 0. Valid until the next analysis or close. */
BEATCORE_API const unsigned *beatcore_beats_in_bar(const beatcore_tracker *tracker, size_t *count);
BEATCORE_API const unsigned *beatcore_bar_lengths(const beatcore_tracker *tracker, size_t *count);

/* The global tempo of the last analysis's beats, in BPM with two decimals
 * (round half to even on the exact value); NaN with fewer than two beats
 * in every run. */
BEATCORE_API double beatcore_tempo(const beatcore_tracker *tracker);

/* The tempo at each beat that has a neighbour in its run, in order. Valid
 * until the next analysis or close. */
BEATCORE_API const beatcore_tempo_point *beatcore_tempo_curve(const beatcore_tracker *tracker, size_t *count);

/* With the grid option: each run of the last analysis's beats, in order;
 * otherwise *count is 0. Valid until the next analysis or close. */
BEATCORE_API const beatcore_grid_stretch *beatcore_grid_stretches(const beatcore_tracker *tracker, size_t *count);

/* With the tempo_candidates option: the levels within the tempo range,
 * the most likely first; otherwise, or without a tempo, *count is 0. Each
 * level's weight comes from the best path of the tempo model held within
 * 15% of that level's tempo: the softmax over the levels of its log score
 * per beat found. Valid until the next analysis or close. */
BEATCORE_API const beatcore_tempo_candidate *beatcore_tempo_candidates(const beatcore_tracker *tracker,
                                                                       size_t *count);

/* With the grid option, the last analysis's main grid; otherwise all NaN. */
BEATCORE_API beatcore_grid beatcore_main_grid(const beatcore_tracker *tracker);

/* The tempo of any beats (count seconds, in order) as an analysis fits its
 * own: *tempo receives the global tempo (NaN as beatcore_tempo), curve (room
 * for count points; NULL when count is 0) the curve's points and
 * *curve_count their number. The last analysis's results are untouched.
 * Returns BEATCORE_OK, BEATCORE_ERROR_ARGUMENT (a time not finite, or one
 * before the previous) or BEATCORE_ERROR_MEMORY. */
BEATCORE_API int beatcore_fit_tempo(beatcore_tracker *tracker, const double *beats, size_t count, double *tempo,
                                    beatcore_tempo_point *curve, size_t *curve_count);

/* The last analysis's beat activation (0..1, one value per frame, frame i
 * centred on i / beatcore_frame_rate() seconds), and the network's
 * downbeat activation alike (none with the onsets activation); for plots
 * and diagnostics. Valid until the next analysis or close. */
BEATCORE_API const float *beatcore_activation(const beatcore_tracker *tracker, size_t *count);
BEATCORE_API const float *beatcore_downbeat_activation(const beatcore_tracker *tracker, size_t *count);
BEATCORE_API double beatcore_frame_rate(void);

/* The last analysis's envelope: the peak magnitude of the mono audio it
 * analysed (0..1 at full scale) over each 1 / beatcore_envelope_rate()
 * seconds, for drawing the waveform. Valid until the next analysis or close. */
BEATCORE_API const float *beatcore_envelope(const beatcore_tracker *tracker, size_t *count);
BEATCORE_API double beatcore_envelope_rate(void);

/* Writes a click track of the last successful analysis of a file to path
 * (UTF-8; created or truncated): the analysed file decoded again and mixed
 * to mono at 44.1 kHz, at half level, with a short click on every beat (a
 * higher one on downbeats, when bars were tracked), as a 16-bit WAV file
 * whose comment is beatcore_click_track_comment(). A failure may leave path
 * part written: write to a temporary file and rename it. Returns
 * BEATCORE_OK, an error reading the audio as beatcore_analyse does,
 * BEATCORE_ERROR_WRITE, or BEATCORE_ERROR_CANCELLED. */
BEATCORE_API int beatcore_write_click_track(beatcore_tracker *tracker, const char *path);

/* The comment of the click tracks written, by which one can be told from
 * other audio (and replaced) later. */
BEATCORE_API const char *beatcore_click_track_comment(void);

/* The length of the last analysed audio in seconds (0 when it failed). */
BEATCORE_API double beatcore_duration(const beatcore_tracker *tracker);

/* 1 when the file at path (UTF-8) opens and holds an audio stream that can
 * be decoded, else 0; opens only the container, so that a folder's videos
 * are sorted from its sound files in milliseconds. */
BEATCORE_API int beatcore_holds_audio(const char *path);

/* The core's version, "MAJOR.MINOR.PATCH": the project's. */
BEATCORE_API const char *beatcore_version(void);

/* Asks a running analysis on this handle to stop soon with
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
