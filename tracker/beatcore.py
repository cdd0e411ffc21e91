"""The beat tracker as a Python library: the tracker core (libbeatcore.so,
beatcore.dll or libbeatcore.dylib beside this module) through ctypes: its
beats, bars and tempo. Standard library only; the command line
(DBNBeatTracker.py) is built on it.

    import beatcore

    with beatcore.Tracker() as tracker:  # the core's defaults: beatcore.default_options()
        song = tracker.track("song.mp3")
        tracker.write_click_track("check.wav")  # song.mp3 with a click on each beat
    song.beats        # beat times in seconds, increasing
    song.tempo        # the global tempo in BPM, two decimals (None without beats)
    song.tempo_curve  # (time, BPM) at each beat, as the tempo moves
    song.duration     # the audio's length in seconds

    options = beatcore.default_options()._replace(bars=True, min_bpm=80)
    with beatcore.Tracker(options) as tracker:
        song = tracker.track_samples(samples, 44100, channels=2)  # float32, interleaved
    song.downbeats     # the times of the beats that begin a bar
    song.beats_in_bar  # each beat's number in its bar, 1 on the downbeat
    song.meter         # beats per bar of most of the music (None without beats)
    song.meter_curve   # (time, beats per bar) where the bar length is set or changes

    with beatcore.Tracker(beatcore.default_options()._replace(grid=True)) as tracker:
        song = tracker.track("played-to-a-click.wav")
    song.grid          # the constant grids the beats were placed on (Grid)

A Tracker analyses one piece of audio at a time; use one per thread to
analyse several at once (the analysis runs without the interpreter lock). A
failure raises CoreError, whose reason is one line that does not name the
file.
"""

from __future__ import annotations

import array
import ctypes
import math
import os
import sys
from collections import namedtuple  # not typing.NamedTuple: importing typing would cost every run

LIBRARY_NAMES = {"win32": "beatcore.dll", "darwin": "libbeatcore.dylib"}
LINUX_LIBRARY_NAME = "libbeatcore.so"

# Status codes, as in beat_core.h.
OK = 0
ERROR_OPTIONS = 1
ERROR_OPEN = 2
ERROR_DECODE = 3
ERROR_EMPTY = 4
ERROR_MEMORY = 5
ERROR_CANCELLED = 6
ERROR_INTERNAL = 7
ERROR_WRITE = 8
ERROR_ARGUMENT = 9
# The statuses that say the file itself could not be read.
UNREADABLE_FILE = (ERROR_OPEN, ERROR_DECODE, ERROR_EMPTY)

# Where the beat activation comes from (Options.activation), as in beat_core.h.
ACTIVATION_NETWORK = 0
ACTIVATION_ONSETS = 1
BAR_LENGTHS_CAPACITY = 16  # beatcore_options.beats_per_bar's room, as in beat_core.h


class CoreError(Exception):
    """A failed core call: status is one of the codes above, reason one line."""

    def __init__(self, status, reason):
        super().__init__(reason)
        self.status = status
        self.reason = reason


class LoadError(Exception):
    """The core library is missing or unusable at path."""

    def __init__(self, path, reason):
        super().__init__(f"cannot load the tracker core '{path}': {reason}")
        self.path = path
        self.reason = reason


class Analysis(namedtuple("Analysis", "beats tempo tempo_curve duration downbeats beats_in_bar meter meter_curve "
                                      "grid tempo_candidates", defaults=(None, ()))):
    """What the tracker found in one file:
    beats             seconds from the start, increasing (a list of floats)
    tempo             the global tempo in BPM, two decimals; None with fewer than two beats
    tempo_curve       (beat time, local tempo in BPM) pairs
    duration          seconds of audio
    With downbeats tracked (otherwise empty, or None):
    downbeats         the beats that begin a bar
    beats_in_bar      each beat's number in its bar, 1 on the downbeat (ints)
    meter             beats per bar of most of the beats; None without beats
    meter_curve       (time, beats per bar) where a run of bars of one length begins
    With Options.grid, else None:
    grid              the constant grids the beats were placed on, a Grid
    With Options.tempo_candidates, else empty:
    tempo_candidates  (BPM, weight) of each metrical level, the most likely first"""

    __slots__ = ()


class Options(namedtuple("Options", "min_bpm max_bpm activation bars beats_per_bar grid tempo_candidates")):
    """How a Tracker tracks: the fields of the core's beatcore_options. Start
    from default_options() and _replace() what differs; the core judges the
    values (CoreError(ERROR_OPTIONS) with its reason).
    min_bpm           the slowest tempo considered, in beats per minute (a float)
    max_bpm           the fastest
    activation        ACTIVATION_NETWORK (better on real recordings) or ACTIVATION_ONSETS (about twice as fast)
    bars              also number each beat in its bar; the beats are the same either way
    beats_per_bar     the bar lengths considered with bars, in beats (a tuple of ints)
    grid              place each run of beats that keeps one period (played to a click) on it; the tempo follows
    tempo_candidates  also weigh the tempo's metrical levels (Analysis.tempo_candidates)"""

    __slots__ = ()


def default_options() -> Options:
    """The options a Tracker() tracks with, as the core defines them."""
    return _options(core_library().beatcore_default_options())


class Tracker:
    """One core handle: tracks one piece of audio at a time; cancel() may be
    called from any thread until close()."""

    def __init__(self, options: Options | None = None):
        """options: an Options, None for default_options(). Raises
        CoreError(ERROR_OPTIONS) with the core's reason for a value it
        refuses, naming the option and the value."""
        self._core = core_library()
        self._handle = None
        handle = self._core.beatcore_new()
        if not handle:
            raise CoreError(ERROR_MEMORY, "out of memory")
        self._handle = handle
        if options is not None:
            try:
                self._core.beatcore_set_options(handle, ctypes.byref(_options_struct(options)))
            except CoreError:
                self.close()
                raise
        self.options = default_options() if options is None else options  # as the core took them

    def track(self, path) -> Analysis:
        """Analyses the audio file at path (str, bytes or os.PathLike)."""
        self._core.beatcore_analyse(self._handle, path_argument(path))
        return self._analysis()

    def track_samples(self, samples, sample_rate, channels=1) -> Analysis:
        """Analyses audio in memory as track() does a file once decoded: the
        same audio gives the same beats. samples: any buffer of float32
        samples (full scale -1..1), channels interleaved: array.array("f"),
        bytes, a memoryview, a C-contiguous numpy float32 array (of shape
        (frames,) or (frames, channels)). sample_rate in Hz, a whole number.
        A read-only buffer (bytes) is copied once; others are read in place.
        Raises CoreError(ERROR_ARGUMENT) for a sample rate or channels the
        core refuses, CoreError(ERROR_EMPTY) without samples."""
        view = memoryview(samples)
        if view.format not in _FLOAT32_FORMATS:
            raise TypeError(f"samples must be float32, not of format {view.format!r}")
        if not isinstance(channels, int) or not 0 <= channels <= _LARGEST_UNSIGNED:
            raise ValueError(f"channels {channels!r} is not a number of channels")
        data = view.cast("B")
        frame_bytes = ctypes.sizeof(ctypes.c_float) * max(channels, 1)  # 0 channels: the core says why
        if len(data) % frame_bytes:
            raise ValueError(f"samples hold {len(data)} bytes, not whole frames of {channels} float32 channels")
        buffer = _readable_buffer(data)
        pointer = ctypes.cast(buffer, ctypes.POINTER(ctypes.c_float)) if len(data) else None
        self._core.beatcore_analyse_samples(self._handle, pointer, len(data) // frame_bytes, channels, sample_rate)
        return self._analysis()

    def _analysis(self):
        analysis = _analysis(self._core, self._handle, self._values)
        if self.options.grid:
            analysis = analysis._replace(grid=_grid(self._core, self._handle, self._values))
        if self.options.tempo_candidates:
            analysis = analysis._replace(tempo_candidates=[
                (candidate.bpm, candidate.weight) for candidate in self._values(self._core.beatcore_tempo_candidates)])
        return analysis

    def _values(self, read):
        """The list one of the core's per-beat readers hands back."""
        count = ctypes.c_size_t()
        values = read(self._handle, ctypes.byref(count))
        return values[:count.value] if count.value else []

    def _floats(self, read):
        """One of the core's float arrays, as an array.array("f")."""
        count = ctypes.c_size_t()
        values = read(self._handle, ctypes.byref(count))
        size = count.value * ctypes.sizeof(ctypes.c_float)
        return array.array("f", ctypes.string_at(values, size) if size else b"")

    def write_click_track(self, path):
        """Writes the last tracked file, mixed to mono at half level, with a
        short click on every beat, to path as a 16-bit WAV file (44.1 kHz),
        to check the beats by ear. A failure (CoreError: ERROR_WRITE, or an
        error reading the audio again) may leave path part written."""
        self._core.beatcore_write_click_track(self._handle, path_argument(path))

    def activation(self) -> array.array:
        """The last analysis's beat activation, one value in 0..1 per frame
        (frame_rate() per second), for plots and diagnostics."""
        return self._floats(self._core.beatcore_activation)

    def downbeat_activation(self) -> array.array:
        """The network's downbeat activation of the last analysis, per frame
        like activation(); empty with ACTIVATION_ONSETS."""
        return self._floats(self._core.beatcore_downbeat_activation)

    def envelope(self) -> array.array:
        """The peak magnitude of the last analysed audio (mixed to mono; 1 at
        full scale) over each 1 / envelope_rate() seconds, for drawing its
        waveform."""
        return self._floats(self._core.beatcore_envelope)

    def cancel(self):
        """Makes a running track() raise CoreError(ERROR_CANCELLED) soon."""
        if self._handle is not None:
            self._core.beatcore_cancel(self._handle)

    def close(self):
        if self._handle is not None:
            self._core.beatcore_close(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *_exception):
        self.close()


# The memoryview formats of float32 samples, and of raw bytes taken as such.
_FLOAT32_FORMATS = ("f", "<f" if sys.byteorder == "little" else ">f", "=f", "@f", "B", "b", "c")


def _readable_buffer(data):
    """A ctypes array over the bytes of data: in place where the buffer is
    writable (ctypes takes no other in place), else a copy."""
    array_type = ctypes.c_char * len(data)
    try:
        return array_type.from_buffer(data)
    except TypeError:  # read-only: bytes, a read-only memoryview
        return array_type.from_buffer_copy(data)


def frame_rate():
    """Activation frames per second."""
    return core_library().beatcore_frame_rate()


def envelope_rate():
    """Envelope points per second (Tracker.envelope())."""
    return core_library().beatcore_envelope_rate()


def click_track_comment():
    """The comment of the click tracks the core writes (bytes), by which one
    can be told from other audio."""
    return core_library().beatcore_click_track_comment()


def version():
    """The tracker's version, "MAJOR.MINOR.PATCH"."""
    return core_library().beatcore_version().decode("ascii")


def holds_audio(path):
    """Whether the file at path holds an audio stream the core can decode.
    Only the container is opened: a video file's sound is found in
    milliseconds, without decoding it."""
    return bool(core_library().beatcore_holds_audio(path_argument(path)))


def path_argument(path):
    """The path as the core takes it: UTF-8 bytes. On POSIX the file system's
    own bytes are handed on, so that names which are not valid UTF-8 still open."""
    if isinstance(path, bytes):
        return path
    if os.name == "posix":
        return os.fsencode(path)
    return os.fspath(path).encode("utf-8", "surrogatepass")


# --- Tempo and grids: fitted by the core (beat_core.h) ------------------------------

SHORTEST_GRID_BEATS = 8  # a shorter run is never on a grid, as BEATCORE_SHORTEST_GRID_BEATS in beat_core.h


class GridStretch(namedtuple("GridStretch", "first_beat last_beat beats bpm worst_offset")):
    """One run of beats: on a constant grid, or drifting (bpm None).
    first_beat, last_beat  seconds
    beats                  how many
    bpm                    the grid's tempo; None: the beats are left as tracked
    worst_offset           seconds: how far the tracked beat furthest off the line was from it"""

    __slots__ = ()


class Grid(namedtuple("Grid", "first_beat bpm first_downbeat stretches")):
    """The grid of the stretch on a grid with the most beats (what a DJ tool
    stores: its first beat, its first downbeat and the BPM), and every stretch.
    first_beat      seconds; None: no stretch is on a grid
    bpm             the grid's tempo
    first_downbeat  None without bars, or without a downbeat on the grid
    stretches       a list of GridStretch"""

    __slots__ = ()


def global_tempo(beats):
    """The tempo most of the music is at, in BPM with two decimals, or None
    with fewer than two beats; as the core fits an analysis's beats.
    Raises CoreError(ERROR_ARGUMENT) for times not finite or out of order."""
    return _fitted_tempo(beats)[0]


def tempo_curve(beats):
    """(time, BPM with two decimals) at each beat that has a neighbour in its run."""
    return _fitted_tempo(beats)[1]


def _fitted_tempo(beats):
    times = (ctypes.c_double * len(beats))(*beats)
    curve = (_TempoPointStruct * len(beats))()
    tempo, count = ctypes.c_double(), ctypes.c_size_t()
    core = core_library()
    handle = core.beatcore_new()  # for the reason of a refusal; a handle costs microseconds
    if not handle:
        raise CoreError(ERROR_MEMORY, "out of memory")
    try:
        core.beatcore_fit_tempo(handle, times, len(beats), ctypes.byref(tempo), curve, ctypes.byref(count))
    finally:
        core.beatcore_close(handle)
    return _known(tempo.value), [(point.time, point.bpm) for point in curve[:count.value]]


def _known(value):
    """None for the core's NaN."""
    return None if math.isnan(value) else value


def _analysis(core, handle, values):
    beats, beats_in_bar, bar_lengths = (values(core.beatcore_beats), values(core.beatcore_beats_in_bar),
                                        values(core.beatcore_bar_lengths))
    meter_curve = [(time, length) for i, (time, length) in enumerate(zip(beats, bar_lengths))
                   if i == 0 or length != bar_lengths[i - 1]]
    meter = max(sorted(set(bar_lengths)), key=bar_lengths.count) if bar_lengths else None  # a tie: the shorter
    curve = [(point.time, point.bpm) for point in values(core.beatcore_tempo_curve)]
    return Analysis(beats, _known(core.beatcore_tempo(handle)), curve, core.beatcore_duration(handle),
                    [time for time, number in zip(beats, beats_in_bar) if number == 1], beats_in_bar,
                    meter, meter_curve)


def _grid(core, handle, values):
    """The grid of the last analysis, tracked with Options.grid."""
    main = core.beatcore_main_grid(handle)
    stretches = [GridStretch(s.first_beat, s.last_beat, s.beats, _known(s.bpm), s.worst_offset)
                 for s in values(core.beatcore_grid_stretches)]
    return Grid(_known(main.first_beat), _known(main.bpm), _known(main.first_downbeat), stretches)


# --- The core library -------------------------------------------------------------

class _TrackerStruct(ctypes.Structure):
    """The core's opaque beatcore_tracker."""


class _TempoPointStruct(ctypes.Structure):
    """beatcore_tempo_point."""

    _fields_ = (("time", ctypes.c_double), ("bpm", ctypes.c_double))


class _TempoCandidateStruct(ctypes.Structure):
    """beatcore_tempo_candidate."""

    _fields_ = (("bpm", ctypes.c_double), ("weight", ctypes.c_double))


class _GridStretchStruct(ctypes.Structure):
    """beatcore_grid_stretch."""

    _fields_ = (("first_beat", ctypes.c_double), ("last_beat", ctypes.c_double), ("beats", ctypes.c_size_t),
                ("bpm", ctypes.c_double), ("worst_offset", ctypes.c_double))


class _GridStruct(ctypes.Structure):
    """beatcore_grid."""

    _fields_ = (("first_beat", ctypes.c_double), ("bpm", ctypes.c_double), ("first_downbeat", ctypes.c_double))


class _OptionsStruct(ctypes.Structure):
    """beatcore_options, field for field."""

    _fields_ = (
        ("min_bpm", ctypes.c_double),
        ("max_bpm", ctypes.c_double),
        ("activation", ctypes.c_int),
        ("bars", ctypes.c_int),
        ("beats_per_bar", ctypes.c_uint * BAR_LENGTHS_CAPACITY),
        ("beats_per_bar_count", ctypes.c_size_t),
        ("grid", ctypes.c_int),
        ("tempo_candidates", ctypes.c_int),
    )


_TrackerPointer = ctypes.POINTER(_TrackerStruct)
_LARGEST_UNSIGNED = 2 ** (8 * ctypes.sizeof(ctypes.c_uint)) - 1


def _options(struct):
    """An Options from the core's beatcore_options."""
    return Options(struct.min_bpm, struct.max_bpm, struct.activation, bool(struct.bars),
                   tuple(struct.beats_per_bar[:struct.beats_per_bar_count]), bool(struct.grid),
                   bool(struct.tempo_candidates))


def _options_struct(options):
    """The core's beatcore_options from an Options. ctypes would wrap a bar
    length beyond a C unsigned round to another silently, and the struct
    holds BAR_LENGTHS_CAPACITY of them: those are refused here."""
    lengths = tuple(options.beats_per_bar)
    for length in lengths:
        if not isinstance(length, int) or not 0 <= length <= _LARGEST_UNSIGNED:
            raise CoreError(ERROR_OPTIONS, f"beats_per_bar {length!r} is not a number of beats")
    if len(lengths) > BAR_LENGTHS_CAPACITY:
        raise CoreError(ERROR_OPTIONS, f"beats_per_bar lists {len(lengths)} lengths, more than the "
                                       f"{BAR_LENGTHS_CAPACITY} the core holds")
    return _OptionsStruct(options.min_bpm, options.max_bpm, options.activation, 1 if options.bars else 0,
                          (ctypes.c_uint * BAR_LENGTHS_CAPACITY)(*lengths), len(lengths), 1 if options.grid else 0,
                          1 if options.tempo_candidates else 0)


def _check_status(status, _function, arguments):
    if status != OK:
        reason = _core.beatcore_last_error(arguments[0])
        raise CoreError(status, reason.decode("utf-8", "replace") if reason else "unknown failure")
    return status


_COUNT = ctypes.POINTER(ctypes.c_size_t)

# Every function of beat_core.h: name, argument types, result type, error check.
CORE_FUNCTIONS = (
    ("beatcore_default_options", (), _OptionsStruct, None),
    ("beatcore_new", (), _TrackerPointer, None),
    ("beatcore_set_options", (_TrackerPointer, ctypes.POINTER(_OptionsStruct)), ctypes.c_int, _check_status),
    ("beatcore_analyse", (_TrackerPointer, ctypes.c_char_p), ctypes.c_int, _check_status),
    ("beatcore_analyse_samples", (_TrackerPointer, ctypes.POINTER(ctypes.c_float), ctypes.c_size_t, ctypes.c_uint,
                                  ctypes.c_double), ctypes.c_int, _check_status),
    ("beatcore_beats", (_TrackerPointer, _COUNT), ctypes.POINTER(ctypes.c_double), None),
    ("beatcore_beats_in_bar", (_TrackerPointer, _COUNT), ctypes.POINTER(ctypes.c_uint), None),
    ("beatcore_bar_lengths", (_TrackerPointer, _COUNT), ctypes.POINTER(ctypes.c_uint), None),
    ("beatcore_tempo", (_TrackerPointer,), ctypes.c_double, None),
    ("beatcore_tempo_curve", (_TrackerPointer, _COUNT), ctypes.POINTER(_TempoPointStruct), None),
    ("beatcore_grid_stretches", (_TrackerPointer, _COUNT), ctypes.POINTER(_GridStretchStruct), None),
    ("beatcore_main_grid", (_TrackerPointer,), _GridStruct, None),
    ("beatcore_tempo_candidates", (_TrackerPointer, _COUNT), ctypes.POINTER(_TempoCandidateStruct), None),
    ("beatcore_fit_tempo", (_TrackerPointer, ctypes.POINTER(ctypes.c_double), ctypes.c_size_t,
                            ctypes.POINTER(ctypes.c_double), ctypes.POINTER(_TempoPointStruct), _COUNT),
     ctypes.c_int, _check_status),
    ("beatcore_activation", (_TrackerPointer, _COUNT), ctypes.POINTER(ctypes.c_float), None),
    ("beatcore_downbeat_activation", (_TrackerPointer, _COUNT), ctypes.POINTER(ctypes.c_float), None),
    ("beatcore_envelope", (_TrackerPointer, _COUNT), ctypes.POINTER(ctypes.c_float), None),
    ("beatcore_write_click_track", (_TrackerPointer, ctypes.c_char_p), ctypes.c_int, _check_status),
    ("beatcore_click_track_comment", (), ctypes.c_char_p, None),
    ("beatcore_frame_rate", (), ctypes.c_double, None),
    ("beatcore_envelope_rate", (), ctypes.c_double, None),
    ("beatcore_duration", (_TrackerPointer,), ctypes.c_double, None),
    ("beatcore_version", (), ctypes.c_char_p, None),
    ("beatcore_holds_audio", (ctypes.c_char_p,), ctypes.c_int, None),
    ("beatcore_cancel", (_TrackerPointer,), None, None),
    ("beatcore_last_error", (_TrackerPointer,), ctypes.c_char_p, None),
    ("beatcore_close", (_TrackerPointer,), None, None),
)

_core = None  # the loaded library, once core_library() has been called


def library_path():
    """Where the core library must be (a pathlib.Path): beside this module,
    under its platform's name."""
    from pathlib import Path  # here: the loading itself goes by the plain name
    return Path(_library_file())


def _library_file():
    name = LIBRARY_NAMES.get(sys.platform, LINUX_LIBRARY_NAME)
    return os.path.join(os.path.dirname(os.path.realpath(__file__)), name)


def core_library():
    """Loads the core on first use (importing this module loads nothing).
    Raises LoadError."""
    global _core
    if _core is None:
        _core = _load_library(_library_file())
    return _core


def _load_library(file):
    """The library at file (_library_file()); a failure names it as library_path() does."""
    if not os.path.isfile(file):
        raise LoadError(library_path(), f"no such file (it is built beside {os.path.basename(__file__)}; "
                                        "build the project first)")
    try:
        library = ctypes.CDLL(file)  # on Windows beatcore.dll needs no DLLs of its own
        for name, argument_types, result_type, error_check in CORE_FUNCTIONS:
            function = getattr(library, name)
            function.argtypes = argument_types
            function.restype = result_type
            if error_check is not None:
                function.errcheck = error_check
    except AttributeError as error:  # a symbol missing: a library from another version
        raise LoadError(library_path(), f"it lacks a function ({error})") from None
    except OSError as error:
        raise LoadError(library_path(), str(error)) from None
    return library
