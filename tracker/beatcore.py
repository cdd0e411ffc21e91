"""The beat tracker as a Python library: the tracker core (libbeatcore.so,
beatcore.dll or libbeatcore.dylib beside this module) through ctypes, and the
tempo derived from its beats. Standard library only; the command line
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

A Tracker analyses one piece of audio at a time; use one per thread to
analyse several at once (the analysis runs without the interpreter lock). A
failure raises CoreError, whose reason is one line that does not name the
file.
"""

from __future__ import annotations

import array
import ctypes
import os
import sys
from pathlib import Path
from typing import List, NamedTuple, Optional, Tuple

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


class Analysis(NamedTuple):
    """What the tracker found in one file."""

    beats: List[float]  # seconds from the start, increasing
    tempo: Optional[float]  # global tempo in BPM, two decimals; None with fewer than two beats
    tempo_curve: List[Tuple[float, float]]  # (beat time, local tempo in BPM)
    duration: float  # seconds of audio
    # With downbeats tracked (otherwise empty, or None):
    downbeats: List[float]  # the beats that begin a bar
    beats_in_bar: List[int]  # each beat's number in its bar, 1 on the downbeat
    meter: Optional[int]  # beats per bar of most of the beats; None without beats
    meter_curve: List[Tuple[float, int]]  # (time, beats per bar) where a run of bars of one length begins
    grid: Optional["Grid"] = None  # with on_grid(): the constant grid the beats were placed on


class Options(NamedTuple):
    """How a Tracker tracks: the fields of the core's beatcore_options. Start
    from default_options() and _replace() what differs; the core judges the
    values (CoreError(ERROR_OPTIONS) with its reason)."""

    min_bpm: float  # the slowest tempo considered, in beats per minute
    max_bpm: float  # the fastest
    activation: int  # ACTIVATION_NETWORK (better on real recordings) or ACTIVATION_ONSETS (about twice as fast)
    bars: bool  # also number each beat in its bar; the beats are the same either way
    beats_per_bar: Tuple[int, ...]  # the bar lengths considered with bars, in beats


def default_options() -> Options:
    """The options a Tracker() tracks with, as the core defines them."""
    return _options(core_library().beatcore_default_options())


class Tracker:
    """One core handle: tracks one piece of audio at a time; cancel() may be
    called from any thread until close()."""

    def __init__(self, options: Optional[Options] = None):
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
        return _analysis(self._values(self._core.beatcore_beats), self._core.beatcore_duration(self._handle),
                         self._values(self._core.beatcore_beats_in_bar),
                         self._values(self._core.beatcore_bar_lengths))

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


# --- Tempo ----------------------------------------------------------------------
#
# Beat times carry timing noise (a beat lands a few milliseconds early or late),
# so the tempo is never read from single intervals: each beat gets a number
# (missed beats are counted, pauses start a new run), and the tempo is the slope
# of a least-squares line through (beat number, time), over a few beats for the
# curve and over all the beats at the dominant tempo for the global figure.

CURVE_HALF_WINDOW_BEATS = 4  # the local tempo is fitted over this many beats each side
RECENT_INTERVALS = 8  # the beat period a new interval is judged against: their median
MOST_MISSED_BEATS = 3  # an interval of up to this many periods plus one is a run with missed beats...
PERIOD_MULTIPLE_TOLERANCE = 0.2  # ...when within this share of a period of a whole multiple
DOMINANT_TEMPO_SHARE = 0.05  # beats whose local tempo is this close to the median one set the global tempo
OUTLIER_MADS = 4.0  # beats this many scaled median absolute deviations off the line are left out...
SMALLEST_OUTLIER_S = 0.02  # ...and never for less than this
MAD_TO_SIGMA = 1.4826  # a median absolute deviation as a normal distribution's sigma
SECONDS_PER_MINUTE = 60.0


def global_tempo(beats):
    """The tempo most of the music is at, in BPM with two decimals, or None
    with fewer than two beats."""
    return _global_tempo(*_runs_and_tempi(beats))


def tempo_curve(beats):
    """(time, BPM with two decimals) at each beat that has a neighbour in its run."""
    return _tempo_curve(*_runs_and_tempi(beats))


def _analysis(beats, duration, beats_in_bar, bar_lengths):
    runs, local = _runs_and_tempi(beats)  # once for both figures
    meter_curve = [(time, length) for i, (time, length) in enumerate(zip(beats, bar_lengths))
                   if i == 0 or length != bar_lengths[i - 1]]
    meter = max(sorted(set(bar_lengths)), key=bar_lengths.count) if bar_lengths else None  # a tie: the shorter
    return Analysis(beats, _global_tempo(runs, local), _tempo_curve(runs, local), duration,
                    [time for time, number in zip(beats, beats_in_bar) if number == 1], beats_in_bar,
                    meter, meter_curve)


# --- A constant grid ---------------------------------------------------------------
#
# Music played to a click has one period, about which the tracked beats scatter
# by a few milliseconds. on_grid() places each run of beats (the runs the tempo
# fit numbers) on the least-squares line through it, where the line fits; where
# the tempo drifts, the run keeps its beats as tracked.

GRID_TOLERANCE_S = 0.035  # half the usual +-70 ms scoring window: a beat further off the line is off the grid...
GRID_SHARE = 0.9  # ...and a run is on a grid when at least this share of its beats is within it
SHORTEST_GRID_BEATS = 8  # a shorter run fits a line too easily to tell a click from a drift


class GridStretch(NamedTuple):
    """One run of beats: on a constant grid, or drifting (bpm None)."""
    first_beat: float  # seconds
    last_beat: float
    beats: int
    bpm: Optional[float]  # the grid's tempo; None: the beats are left as tracked
    worst_offset: float  # seconds: how far the tracked beat furthest off the line was from it


class Grid(NamedTuple):
    """The grid of the stretch on a grid with the most beats (what a DJ tool
    stores: its first beat, its first downbeat and the BPM), and every stretch."""
    first_beat: Optional[float]  # None: no stretch is on a grid
    bpm: Optional[float]
    first_downbeat: Optional[float]  # None without bars, or without a downbeat on the grid
    stretches: List[GridStretch]


def on_grid(analysis):
    """The analysis with its beats on constant grids (Analysis.grid says
    which stretches are, and which drift): the tempo and the curves follow
    the placed beats, the bars are the same."""
    placed, stretches = [], []
    for run in _numbered_runs(analysis.beats):
        times, stretch = _placed_run(run)
        placed.extend(times)
        stretches.append(stretch)
    downbeats = [dict(zip(analysis.beats, placed))[time] for time in analysis.downbeats]
    gridded = [stretch for stretch in stretches if stretch.bpm is not None]
    main = max(gridded, key=lambda stretch: stretch.beats, default=None)
    first_downbeat = None if main is None else next(
        (time for time in downbeats if main.first_beat <= time <= main.last_beat), None)
    grid = Grid(None if main is None else main.first_beat, None if main is None else main.bpm, first_downbeat,
                stretches)
    placed = [min(max(time, 0.0), analysis.duration) for time in placed]  # a grid may reach past an end
    moved = dict(zip(analysis.beats, placed))
    downbeats = [moved[time] for time in analysis.downbeats]
    runs, local = _runs_and_tempi(placed)
    return analysis._replace(beats=placed, tempo=_global_tempo(runs, local), tempo_curve=_tempo_curve(runs, local),
                             downbeats=downbeats, meter_curve=[(moved[time], length)
                                                               for time, length in analysis.meter_curve],
                             grid=grid)


def _placed_run(run):
    """A run's beat times on its line when it fits one, and its GridStretch."""
    times = [t for _, t in run]
    period = _pooled_slope([run]) if len(run) >= SHORTEST_GRID_BEATS else None
    if period is None:
        return times, GridStretch(times[0], times[-1], len(run), None, 0.0)
    residuals = _residuals(run, period)
    within = [beat for beat, r in zip(run, residuals) if abs(r) <= GRID_TOLERANCE_S]
    worst = max(abs(r) for r in residuals)
    if len(within) < GRID_SHARE * len(run):
        return times, GridStretch(times[0], times[-1], len(run), None, worst)
    period = _pooled_slope([within])  # the line again, without the beats far off it
    mean_number = sum(n for n, _ in within) / len(within)
    mean_time = sum(t for _, t in within) / len(within)
    placed = [mean_time + period * (n - mean_number) for n, _ in run]
    return placed, GridStretch(placed[0], placed[-1], len(run), SECONDS_PER_MINUTE / period, worst)


def _runs_and_tempi(beats):
    runs = _numbered_runs(beats)
    return runs, _local_tempi(runs)


def _global_tempo(runs, local):
    known = [bpm for run in local for bpm in run if bpm is not None]
    if not known:  # fewer than two beats in every run
        return None
    typical = _median(known)
    dominant = []
    for run, tempi in zip(runs, local):
        part = []
        for beat, bpm in zip(run, tempi):
            if bpm is not None and abs(bpm / typical - 1) <= DOMINANT_TEMPO_SHARE:
                part.append(beat)
            else:
                dominant.append(part)
                part = []
        dominant.append(part)
    period = _robust_period([part for part in dominant if len(part) >= 2])
    return round(SECONDS_PER_MINUTE / period, 2) if period else round(typical, 2)


def _tempo_curve(runs, local):
    curve = []
    for run, tempi in zip(runs, local):
        curve.extend((time, round(bpm, 2)) for (_, time), bpm in zip(run, tempi) if bpm is not None)
    return curve


def _median(values):
    """The median, without importing statistics (and its imports) into every
    start of the tracker."""
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def _numbered_runs(beats):
    """The beats in runs of [(beat number, time)]: within a run the numbers
    count beats, missed ones included; a pause or an irregular interval
    starts a new run."""
    if not beats:
        return []
    intervals = [b - a for a, b in zip(beats, beats[1:])]
    period = _median(intervals) if intervals else 0.0
    runs, recent = [[(0, beats[0])]], []
    for time, interval in zip(beats[1:], intervals):
        local_period = _median(recent[-RECENT_INTERVALS:]) if recent else period
        periods = interval / local_period
        whole = round(periods)
        number = runs[-1][-1][0]
        if whole == 1:
            recent.append(interval)
            runs[-1].append((number + 1, time))
        elif 2 <= whole <= MOST_MISSED_BEATS + 1 and abs(periods - whole) <= PERIOD_MULTIPLE_TOLERANCE:
            runs[-1].append((number + whole, time))
        else:
            runs.append([(0, time)])
            recent = []
    return runs


def _local_tempi(runs):
    """For each run, the tempo at each beat from the beats around it (None for
    a beat alone in its run)."""
    tempi = []
    for run in runs:
        run_tempi = []
        for i in range(len(run)):
            window = run[max(0, i - CURVE_HALF_WINDOW_BEATS):i + CURVE_HALF_WINDOW_BEATS + 1]
            period = _pooled_slope([window]) if len(window) >= 2 else None
            run_tempi.append(SECONDS_PER_MINUTE / period if period else None)
        tempi.append(run_tempi)
    return tempi


def _robust_period(parts):
    """Seconds per beat fitted over parts of [(beat number, time)], each with
    its own offset; beats far off the line are left out and the line fitted
    again."""
    if not parts:
        return None
    period = _pooled_slope(parts)
    residuals = [_residuals(part, period) for part in parts]
    deviation = _median(abs(r) for part in residuals for r in part)
    limit = max(OUTLIER_MADS * MAD_TO_SIGMA * deviation, SMALLEST_OUTLIER_S)
    kept = [[beat for beat, r in zip(part, part_residuals) if abs(r) <= limit]
            for part, part_residuals in zip(parts, residuals)]
    kept = [part for part in kept if len(part) >= 2]
    return _pooled_slope(kept) if kept else period


def _pooled_slope(parts):
    """The least-squares slope of time over beat number shared by all parts,
    each with its own offset; None when the numbers do not vary."""
    covariance = variance = 0.0
    for part in parts:
        sum_n = sum_t = sum_nn = sum_nt = 0.0
        for n, t in part:  # one pass: this runs once per beat for the curve
            sum_n += n
            sum_t += t
            sum_nn += n * n
            sum_nt += n * t
        covariance += sum_nt - sum_n * sum_t / len(part)
        variance += sum_nn - sum_n * sum_n / len(part)
    return covariance / variance if variance > 0 and covariance > 0 else None


def _residuals(part, period):
    mean_number = sum(n for n, _ in part) / len(part)
    mean_time = sum(t for _, t in part) / len(part)
    return [t - mean_time - period * (n - mean_number) for n, t in part]


# --- The core library -------------------------------------------------------------

class _TrackerStruct(ctypes.Structure):
    """The core's opaque beatcore_tracker."""


class _OptionsStruct(ctypes.Structure):
    """beatcore_options, field for field."""

    _fields_ = (
        ("min_bpm", ctypes.c_double),
        ("max_bpm", ctypes.c_double),
        ("activation", ctypes.c_int),
        ("bars", ctypes.c_int),
        ("beats_per_bar", ctypes.c_uint * BAR_LENGTHS_CAPACITY),
        ("beats_per_bar_count", ctypes.c_size_t),
    )


_TrackerPointer = ctypes.POINTER(_TrackerStruct)
_LARGEST_UNSIGNED = 2 ** (8 * ctypes.sizeof(ctypes.c_uint)) - 1


def _options(struct):
    """An Options from the core's beatcore_options."""
    return Options(struct.min_bpm, struct.max_bpm, struct.activation, bool(struct.bars),
                   tuple(struct.beats_per_bar[:struct.beats_per_bar_count]))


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
                          (ctypes.c_uint * BAR_LENGTHS_CAPACITY)(*lengths), len(lengths))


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
    """Where the core library must be: beside this module, under its platform's name."""
    name = LIBRARY_NAMES.get(sys.platform, LINUX_LIBRARY_NAME)
    return Path(__file__).resolve().parent / name


def core_library():
    """Loads the core on first use (importing this module loads nothing).
    Raises LoadError."""
    global _core
    if _core is None:
        _core = _load_library(library_path())
    return _core


def _load_library(path):
    if not path.is_file():
        raise LoadError(path, f"no such file (it is built beside {Path(__file__).name}; "
                              "build the project first)")
    try:
        library = ctypes.CDLL(str(path))  # on Windows beatcore.dll needs no DLLs of its own
        for name, argument_types, result_type, error_check in CORE_FUNCTIONS:
            function = getattr(library, name)
            function.argtypes = argument_types
            function.restype = result_type
            if error_check is not None:
                function.errcheck = error_check
    except AttributeError as error:  # a symbol missing: a library from another version
        raise LoadError(path, f"it lacks a function ({error})") from None
    except OSError as error:
        raise LoadError(path, str(error)) from None
    return library
