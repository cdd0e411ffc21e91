/* beatcore_probe.c: loads the tracker core as DBNBeatTracker.py does through
 * ctypes, resolves every function of beat_core.h by name, and analyses each
 * file named on the command line. Built for Linux and for Windows, so that
 * the outputs of the two builds can be compared line by line.
 *
 *     beatcore_probe [--learned] [--handle-per-file] CORE_LIBRARY AUDIO...
 *
 * --learned turns the learned activation on (the network, which runs on the
 * core's worker threads); --handle-per-file opens a handle for each file
 * instead of analysing them all on one.
 *
 * Prints what every build must say alike:
 *     frame_rate R, envelope_rate R, click_track_comment TEXT
 *     fitted BITS POINTS BITS (beatcore_fit_tempo on a fixed list of beats:
 *                         the tempo's and the last curve point's doubles in
 *                         hexadecimal, so that the rounding shows to the bit)
 *     refused TEXT       (beatcore_set_options's reason, one line for each
 *                         of a few options it must refuse)
 * then for each AUDIO, analysed with the onsets activation (--learned: the
 * network's):
 *     file N
 *     status S           (beatcore_analyse's result)
 *     error TEXT         (beatcore_last_error, "" after success; control
 *                         characters as \xHH, so that a stray "\r\n" shows)
 *     frames F           (the activation's length)
 *     envelope E         (the envelope's length)
 *     beat SECONDS       (one line per beat)
 * and last "end", once the handles are closed: under Wine a process that
 * crashed may still end with status 0, and is told by that line missing.
 * Ends with status 0 once every file was analysed, whatever their statuses;
 * 1 when the library or one of its functions cannot be loaded.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "beat_core.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <windows.h>
typedef HMODULE library_handle;
#else
#include <dlfcn.h>
typedef void *library_handle;
#endif

/* What a symbol is resolved to before it is given its own type. */
typedef void (*any_function)(void);

/* Every function of beat_core.h, resolved by name. */
struct core {
    beatcore_options (*default_options)(void);
    beatcore_tracker *(*new)(void);
    int (*set_options)(beatcore_tracker *, const beatcore_options *);
    int (*analyse)(beatcore_tracker *, const char *);
    int (*analyse_samples)(beatcore_tracker *, const float *, size_t, unsigned, double);
    const double *(*beats)(const beatcore_tracker *, size_t *);
    const unsigned *(*beats_in_bar)(const beatcore_tracker *, size_t *);
    const unsigned *(*bar_lengths)(const beatcore_tracker *, size_t *);
    double (*tempo)(const beatcore_tracker *);
    const beatcore_tempo_point *(*tempo_curve)(const beatcore_tracker *, size_t *);
    const beatcore_grid_stretch *(*grid_stretches)(const beatcore_tracker *, size_t *);
    beatcore_grid (*main_grid)(const beatcore_tracker *);
    const beatcore_tempo_candidate *(*tempo_candidates)(const beatcore_tracker *, size_t *);
    int (*fit_tempo)(beatcore_tracker *, const double *, size_t, double *, beatcore_tempo_point *, size_t *);
    const float *(*activation)(const beatcore_tracker *, size_t *);
    const float *(*downbeat_activation)(const beatcore_tracker *, size_t *);
    double (*frame_rate)(void);
    const float *(*envelope)(const beatcore_tracker *, size_t *);
    double (*envelope_rate)(void);
    int (*write_click_track)(beatcore_tracker *, const char *);
    const char *(*click_track_comment)(void);
    double (*duration)(const beatcore_tracker *);
    int (*holds_audio)(const char *);
    const char *(*version)(void);
    void (*cancel)(beatcore_tracker *);
    const char *(*last_error)(const beatcore_tracker *);
    void (*close)(beatcore_tracker *);
};

static void fail(const char *what, const char *name) {
    fprintf(stderr, "beatcore_probe: %s %s\n", what, name);
    exit(1);
}

#if defined(_WIN32)
/* Python 3.8+ ctypes loads a library given by path with LoadLibraryExW and
 * these flags: the DLL's own folder and the default folders, never PATH or
 * the current folder. */
static library_handle load_library(const wchar_t *path) {
    return LoadLibraryExW(path, NULL, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
}

static any_function symbol(library_handle library, const char *name) {
    return (any_function)GetProcAddress(library, name);
}

/* The path as ctypes hands a str to a c_char_p argument: UTF-8. */
static char *utf8(const wchar_t *text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    char *bytes = size > 0 ? malloc((size_t)size) : NULL;
    if (bytes == NULL || WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, size, NULL, NULL) != size)
        fail("cannot convert to UTF-8:", "an argument");
    return bytes;
}
#else
static library_handle load_library(const char *path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }

static any_function symbol(library_handle library, const char *name) {
    void *address = dlsym(library, name);
    any_function function;  /* POSIX lets a data address stand for a function */
    memcpy(&function, &address, sizeof function);
    return function;
}
#endif

static any_function require(library_handle library, const char *name) {
    any_function function = symbol(library, name);
    if (function == NULL) fail("the library lacks", name);
    return function;
}

#define RESOLVE(core, library, function) \
    ((core).function = (__typeof__((core).function))require(library, "beatcore_" #function))

static struct core resolve(library_handle library) {
    struct core core;
    RESOLVE(core, library, default_options);
    RESOLVE(core, library, new);
    RESOLVE(core, library, set_options);
    RESOLVE(core, library, analyse);
    RESOLVE(core, library, analyse_samples);
    RESOLVE(core, library, beats);
    RESOLVE(core, library, beats_in_bar);
    RESOLVE(core, library, bar_lengths);
    RESOLVE(core, library, tempo);
    RESOLVE(core, library, tempo_curve);
    RESOLVE(core, library, grid_stretches);
    RESOLVE(core, library, main_grid);
    RESOLVE(core, library, tempo_candidates);
    RESOLVE(core, library, fit_tempo);
    RESOLVE(core, library, activation);
    RESOLVE(core, library, downbeat_activation);
    RESOLVE(core, library, frame_rate);
    RESOLVE(core, library, envelope);
    RESOLVE(core, library, envelope_rate);
    RESOLVE(core, library, write_click_track);
    RESOLVE(core, library, click_track_comment);
    RESOLVE(core, library, duration);
    RESOLVE(core, library, holds_audio);
    RESOLVE(core, library, version);
    RESOLVE(core, library, cancel);
    RESOLVE(core, library, last_error);
    RESOLVE(core, library, close);
    return core;
}

static void print_escaped(const char *text) {
    for (const unsigned char *c = (const unsigned char *)text; *c != 0; ++c)
        if (*c < 0x20 || *c == 0x7f)
            printf("\\x%02x", *c);
        else
            putchar(*c);
}

/* A double's bits, alike from every C library (printf's %g may differ in the last digit). */
static void print_bits(double value) {
    unsigned char bytes[sizeof value];
    memcpy(bytes, &value, sizeof value);
    for (size_t i = sizeof value; i > 0; --i) printf("%02x", bytes[i - 1]);
}

/* Beats at 123.4 BPM with a beat missed and a stray one, jittered by a few
 * milliseconds: the tempo and the curve end where rounding to two decimals
 * is close. */
static void print_fitted(const struct core *core) {
    enum { count = 40 };
    double beats[count], tempo = 0.0;
    beatcore_tempo_point curve[count];
    size_t points = 0;
    for (int i = 0; i < count; ++i) beats[i] = 1.0 + (i + (i > 9)) * 60.0 / 123.4 + 0.003 * ((i * 7) % 5 - 2);
    beats[20] = (beats[19] + beats[21]) / 2 - 0.1;  /* a stray beat in place of one */
    beatcore_tracker *tracker = core->new();
    if (tracker == NULL) fail("beatcore_new failed:", "out of memory");
    if (core->fit_tempo(tracker, beats, count, &tempo, curve, &points) != BEATCORE_OK || points == 0)
        fail("beatcore_fit_tempo failed:", core->last_error(tracker));
    printf("fitted ");
    print_bits(tempo);
    printf(" %lu ", (unsigned long)points);
    print_bits(curve[points - 1].bpm);
    printf("\n");
    core->close(tracker);
}

static void analyse(const struct core *core, beatcore_tracker *tracker, int index, const char *path) {
    int status = core->analyse(tracker, path);
    size_t frames = 0, envelope = 0, count = 0;
    core->activation(tracker, &frames);
    core->envelope(tracker, &envelope);
    const double *beats = core->beats(tracker, &count);
    printf("file %d\nstatus %d\nerror ", index, status);
    print_escaped(core->last_error(tracker));
    printf("\nframes %lu\nenvelope %lu\n", (unsigned long)frames, (unsigned long)envelope);
    for (size_t i = 0; i < count; ++i) printf("beat %.6f\n", beats[i]);
}

/* The reasons the core gives for options it must refuse: the values named
 * in the same words on every platform (nan, and 2000000 not 2e+06). */
static void print_refusals(const struct core *core) {
    beatcore_options refused[4];
    for (int i = 0; i < 4; ++i) refused[i] = core->default_options();
    refused[0].min_bpm = 300.0;
    refused[1].min_bpm = (double)NAN;
    refused[2].max_bpm = 2000000.0;
    refused[3].beats_per_bar[1] = 13;
    beatcore_tracker *tracker = core->new();
    if (tracker == NULL) fail("beatcore_new failed:", "out of memory");
    for (int i = 0; i < 4; ++i) {
        if (core->set_options(tracker, &refused[i]) != BEATCORE_ERROR_OPTIONS) fail("accepted", "a refused option");
        printf("refused ");
        print_escaped(core->last_error(tracker));
        printf("\n");
    }
    core->close(tracker);
}

/* The command line's options, before the library's path. */
struct options {
    int learned;
    int handle_per_file;
};

static beatcore_tracker *open_tracker(const struct core *core, const struct options *options) {
    beatcore_tracker *tracker = core->new();
    if (tracker == NULL) fail("beatcore_new failed:", "out of memory");
    beatcore_options settings = core->default_options();
    /* The onsets unless --learned: the quicker, under Wine too. */
    settings.activation = options->learned ? BEATCORE_ACTIVATION_NETWORK : BEATCORE_ACTIVATION_ONSETS;
    if (core->set_options(tracker, &settings) != BEATCORE_OK) fail("refused", "the activation");
    return tracker;
}

static int probe(library_handle library, const struct options *options, int count, char **paths) {
    struct core core = resolve(library);
    beatcore_tracker *tracker = NULL;
    printf("frame_rate %g\nenvelope_rate %g\nclick_track_comment %s\n", core.frame_rate(), core.envelope_rate(),
           core.click_track_comment());
    print_refusals(&core);
    print_fitted(&core);
    for (int i = 0; i < count; ++i) {
        if (tracker == NULL) tracker = open_tracker(&core, options);
        analyse(&core, tracker, i, paths[i]);
        if (options->handle_per_file) {
            core.close(tracker);
            tracker = NULL;
        }
    }
    core.close(tracker);
    printf("end\n");
    return fflush(stdout) == 0 ? 0 : 1;
}

#define USAGE "beatcore_probe [--learned] [--handle-per-file] CORE_LIBRARY AUDIO..."

/* Sets the option `name` names; 0 if it names none. */
static int set_option(struct options *options, const char *name) {
    if (strcmp(name, "--learned") == 0)
        options->learned = 1;
    else if (strcmp(name, "--handle-per-file") == 0)
        options->handle_per_file = 1;
    else
        return 0;
    return 1;
}

#if defined(_WIN32)
/* wmain: the arguments arrive as UTF-16, whatever the code page. */
int wmain(int argc, wchar_t **argv) {
    struct options options = {0, 0};
    int first = 1;
    while (first < argc && wcsncmp(argv[first], L"--", 2) == 0)
        if (!set_option(&options, utf8(argv[first++]))) fail("usage:", USAGE);
    if (first >= argc) fail("usage:", USAGE);
    _setmode(_fileno(stdout), _O_BINARY);  /* "\n" line ends, as on Linux */
    library_handle library = load_library(argv[first]);
    if (library == NULL) fail("cannot load", utf8(argv[first]));
    char **paths = malloc(sizeof(char *) * (size_t)argc);
    if (paths == NULL) fail("out of", "memory");
    for (int i = first + 1; i < argc; ++i) paths[i - first - 1] = utf8(argv[i]);
    return probe(library, &options, argc - first - 1, paths);
}
#else
int main(int argc, char **argv) {
    struct options options = {0, 0};
    int first = 1;
    while (first < argc && strncmp(argv[first], "--", 2) == 0)
        if (!set_option(&options, argv[first++])) fail("usage:", USAGE);
    if (first >= argc) fail("usage:", USAGE);
    library_handle library = load_library(argv[first]);
    if (library == NULL) fail("cannot load", dlerror());
    return probe(library, &options, argc - first - 1, argv + first + 1);
}
#endif
