"""Finds the beats in music and writes their times, one a line.

    python DBNBeatTracker.py single [-o OUTPUT] AUDIO
    python DBNBeatTracker.py batch AUDIO... [-o DIR] [-j N]

The analysis is done by the tracker core, a shared library kept beside this
script (libbeatcore.so, beatcore.dll or libbeatcore.dylib) and loaded with
ctypes; this front needs nothing beyond Python's standard library.
"""

import signal

# Signals that stop the tracker as Ctrl+C does, cleaning up (where the platform
# has them). From the first line of the script on, a stop signal never raises:
# until main() takes over it is only noted here, so that one arriving during
# the imports is neither lost nor a traceback.
STOP_SIGNAL_NAMES = ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT")
_signals_before_main = []


def _note_early_stop(number, _frame):
    _signals_before_main.append(number)


if __name__ == "__main__":
    for _name in STOP_SIGNAL_NAMES:
        _number = getattr(signal, _name, None)
        if _number is not None and signal.getsignal(_number) in (signal.SIG_DFL,
                                                                 signal.default_int_handler):
            signal.signal(_number, _note_early_stop)

import argparse  # noqa: E402 (after the handlers, on purpose)
import contextlib  # noqa: E402
import ctypes  # noqa: E402
import errno  # noqa: E402
import os  # noqa: E402
import queue  # noqa: E402
import re  # noqa: E402
import secrets  # noqa: E402
import stat  # noqa: E402
import sys  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

PROG = "DBNBeatTracker.py"

DEFAULT_MIN_BPM = 55.0
DEFAULT_MAX_BPM = 215.0
# The tempo range the core accepts, beats per minute (see beat_core.h).
CORE_LOWEST_BPM = 10.0
CORE_HIGHEST_BPM = 1000.0

BEATS_SUFFIX = ".beats"
STANDARD_OUTPUT = "-"

EXIT_SUCCESS = 0
EXIT_FAILURE = 1
EXIT_SIGNALLED = 128  # plus the signal's number, as a shell reports a program a signal ended

# The main thread waits in steps this long, so that a stop is seen promptly on
# every platform (a lock wait without a timeout cannot be interrupted on Windows).
WAIT_STEP_S = 0.1
PROGRESS_BAR_WIDTH = 30  # characters

# The launcher that runs this script as `single -o OUTPUT AUDIO`; on Linux the
# tracker ends when it does (see end_with_launcher).
LAUNCHER_NAME = "trackbeats"
PR_SET_PDEATHSIG = 1  # prctl's request, from <linux/prctl.h>

# An existing file is replaced only when it holds a beat list: lines of a time
# in seconds, optionally followed by further fields (a beat's number in its
# bar), and blank lines.
BEAT_LIST_LINE = re.compile(rb"[ \t]*(\d+(\.\d*)?([ \t]+\S+)*[ \t]*)?\r?")
# A day of beats at 1000 BPM is 17 MB; anything larger is no result of ours.
LARGEST_BEAT_LIST_BYTES = 32 * 1024 * 1024

LIBRARY_NAMES = {"win32": "beatcore.dll", "darwin": "libbeatcore.dylib"}
LINUX_LIBRARY_NAME = "libbeatcore.so"

# Status codes of beatcore_analyse, as in beat_core.h.
CORE_OK = 0
CORE_ERROR_OPTIONS = 1
CORE_ERROR_OPEN = 2
CORE_ERROR_DECODE = 3
CORE_ERROR_EMPTY = 4
CORE_ERROR_MEMORY = 5
CORE_ERROR_CANCELLED = 6
CORE_ERROR_INTERNAL = 7

FORMAT_HELP = """\
output:
  one beat a line: its time in seconds from the start of the file, with three
  decimals, in increasing order, "\\n" line ends, no header. Music without a
  detectable beat (silence, a held tone) gives an empty file. A file is
  written whole or not at all: a failed or interrupted run leaves no partial
  file and never replaces an existing one.

audio:
  whatever FFmpeg decodes (WAV, AIFF, FLAC, Ogg, Opus, MP3, AAC/ALAC in M4A,
  WMA, the sound of MP4/MKV/WebM videos, ...), any number of channels (mixed
  down) and any sample rate; "-" reads standard input.

exit status:
  0    every file analysed and its beats written
  1    something failed; one line on standard error names the file and why
  2    the command line was not understood
  130  interrupted (Ctrl+C); 128 + N when stopped by signal N (143 for
       SIGTERM, 129 for SIGHUP, 131 for SIGQUIT); in either case nothing
       partial was written
"""


class TrackerError(Exception):
    """A failure the user can cause or fix, shown as one line:
    "<action> '<subject>': <reason>", for example
    "cannot read 'song.mp3': not a known audio format"."""

    def __init__(self, action, subject, reason):
        super().__init__(f"{action} '{subject}': {reason}")


class CoreError(Exception):
    """A failed core call: the core's status code and its one-line reason."""

    def __init__(self, status, reason):
        super().__init__(reason)
        self.status = status
        self.reason = reason


class Cancelled(Exception):
    """An analysis or a write abandoned because a stop was asked for."""


# --- The core library ---------------------------------------------------------

class _TrackerStruct(ctypes.Structure):
    """The core's opaque beatcore_tracker."""


_TrackerPointer = ctypes.POINTER(_TrackerStruct)


def _check_handle(handle, _function, _arguments):
    if not handle:  # beatcore_open fails only for want of memory
        raise CoreError(CORE_ERROR_MEMORY, "out of memory")
    return handle


def _check_status(status, _function, arguments):
    if status != CORE_OK:
        reason = _core.beatcore_last_error(arguments[0])
        raise CoreError(status, reason.decode("utf-8", "replace") if reason else "unknown failure")
    return status


# Every function of beat_core.h: name, argument types, result type, error check.
CORE_FUNCTIONS = (
    ("beatcore_open", (ctypes.c_double, ctypes.c_double), _TrackerPointer, _check_handle),
    ("beatcore_analyse", (_TrackerPointer, ctypes.c_char_p), ctypes.c_int, _check_status),
    ("beatcore_beats", (_TrackerPointer, ctypes.POINTER(ctypes.c_size_t)),
     ctypes.POINTER(ctypes.c_double), None),
    ("beatcore_activation", (_TrackerPointer, ctypes.POINTER(ctypes.c_size_t)),
     ctypes.POINTER(ctypes.c_float), None),
    ("beatcore_frame_rate", (), ctypes.c_double, None),
    ("beatcore_cancel", (_TrackerPointer,), None, None),
    ("beatcore_last_error", (_TrackerPointer,), ctypes.c_char_p, None),
    ("beatcore_close", (_TrackerPointer,), None, None),
)

_core = None  # the loaded library, once core_library() has been called


def library_path():
    """Where the core library must be: beside this script, under its platform's name."""
    name = LIBRARY_NAMES.get(sys.platform, LINUX_LIBRARY_NAME)
    return Path(__file__).resolve().parent / name


def core_library():
    """Loads the core on first use (importing this module loads nothing)."""
    global _core
    if _core is None:
        _core = _load_library(library_path())
    return _core


def _load_library(path):
    if not path.is_file():
        raise TrackerError("cannot load the tracker core", path,
                           f"no such file (it is built beside {PROG}; build the project first)")
    try:
        if sys.platform == "win32":  # the core's own DLLs sit beside it
            os.add_dll_directory(str(path.parent))
        library = ctypes.CDLL(str(path))
        for name, argument_types, result_type, error_check in CORE_FUNCTIONS:
            function = getattr(library, name)
            function.argtypes = argument_types
            function.restype = result_type
            if error_check is not None:
                function.errcheck = error_check
    except AttributeError as error:  # a symbol missing: a library from another version
        raise TrackerError("cannot load the tracker core", path, f"it lacks a function ({error})")
    except OSError as error:
        raise TrackerError("cannot load the tracker core", path, str(error))
    return library


def core_path_argument(path):
    """The path as the core takes it: UTF-8 bytes. On POSIX the file system's own
    bytes are handed on, so that names which are not valid UTF-8 still open."""
    if os.name == "posix":
        return os.fsencode(path)
    return os.fspath(path).encode("utf-8", "surrogatepass")


class Tracker:
    """One core handle: analyses one file at a time on one thread; cancel()
    may be called from any thread until close()."""

    def __init__(self, min_bpm, max_bpm):
        self._core = core_library()
        self._handle = self._core.beatcore_open(min_bpm, max_bpm)

    def beats(self, audio):
        """Beat times of an audio file in seconds, increasing."""
        self._core.beatcore_analyse(self._handle, core_path_argument(audio))
        count = ctypes.c_size_t()
        times = self._core.beatcore_beats(self._handle, ctypes.byref(count))
        return times[:count.value] if count.value else []

    def cancel(self):
        if self._handle is not None:
            self._core.beatcore_cancel(self._handle)

    def close(self):
        self._core.beatcore_close(self._handle)
        self._handle = None


def analyse(tracker, audio):
    """The beats of one file; a failure becomes one line naming the file."""
    try:
        return tracker.beats(audio)
    except CoreError as error:
        if error.status == CORE_ERROR_CANCELLED:
            raise Cancelled() from None
        action = "cannot read" if error.status in (CORE_ERROR_OPEN, CORE_ERROR_DECODE,
                                                   CORE_ERROR_EMPTY) else "cannot analyse"
        raise TrackerError(action, audio, error.reason) from None


# --- Output -------------------------------------------------------------------

def beat_lines(beats):
    return "".join(f"{t:.3f}\n" for t in beats)


def _os_reason(error):
    """An OSError's reason in words that fit an output path."""
    reasons = {
        errno.ENOENT: "the folder does not exist",
        errno.ENOTDIR: "a part of the folder path is not a folder",
        errno.EACCES: "permission denied",
        errno.EPERM: "permission denied",
        errno.EISDIR: "is a directory",
        errno.EROFS: "read-only file system",
        errno.ENOSPC: "no space left on the device",
        errno.ENAMETOOLONG: "file name too long",
        errno.ELOOP: "too many levels of symbolic links",
    }
    text = error.strerror or str(error)
    return reasons.get(error.errno, text[:1].lower() + text[1:])


def _cannot_write(output, error):
    return TrackerError("cannot write", output, _os_reason(error))


class Destination:
    """Where a result goes, decided before the analysis so that a result that
    cannot be written is reported before a long wait:
    - a FIFO, a device or another special file, or a link to one, is written in
      place once the result is complete, as the shell's `>` would;
    - otherwise the file the name leads to (a link's final target, in its own
      folder) is replaced whole: written beside it as a temporary file,
      synced, and renamed over it, keeping the replaced file's mode and owner.
      Only an empty file or a beat list is ever replaced: any other existing
      file (audio, a document) is refused and left as it is."""

    def __init__(self, output, audio):
        self.output = output
        if not output:
            raise TrackerError("cannot write", output, "the file name is empty")
        if output.endswith(("/", os.sep)):  # a name with a separator at the end names a folder
            reason = "is a directory" if os.path.isdir(output) else "not a directory"
            raise TrackerError("cannot write", output, reason)
        try:
            existing = os.stat(output)
        except FileNotFoundError:
            existing = None  # a new file, or a link to one
        except OSError as error:
            raise _cannot_write(output, error) from None
        self.in_place = existing is not None and not stat.S_ISREG(existing.st_mode)
        self.existing = existing
        if existing is None or self.in_place:
            if existing is not None and stat.S_ISDIR(existing.st_mode):
                raise TrackerError("cannot write", output, "is a directory")
            if self.in_place and not os.access(output, os.W_OK):
                raise TrackerError("cannot write", output, "permission denied")
        elif _same_file(audio, output):
            raise TrackerError("cannot write", output, "it is the audio file itself")
        elif not _holds_beat_list(output, existing):
            raise TrackerError("cannot write", output,
                               "it is an existing file that holds no beat list, left as it is")
        self.path = Path(os.path.realpath(output))

    @contextlib.contextmanager
    def writer(self, keep_going):
        """A text stream for the block to write the whole result to. Nothing
        reaches the destination unless the block succeeds and keep_going()
        still holds at its end."""
        if self.in_place:
            text = _TextCollector()
            yield text
            _write_in_place(self.output, text.getvalue(), keep_going)
            return
        try:
            temporary, descriptor = _create_temporary(self.path, self.existing)
        except OSError as error:
            raise _cannot_write(self.output, error) from None
        try:
            with os.fdopen(descriptor, "w", encoding="ascii", newline="\n") as out:
                yield out
                out.flush()
                os.fsync(out.fileno())  # the data is on disk before the name points at it
            if not keep_going():
                raise Cancelled()
            os.replace(temporary, self.path)
        except BaseException as error:
            _remove_quietly(temporary)
            if isinstance(error, OSError):
                raise _cannot_write(self.output, error) from None
            raise


class _TextCollector:
    """The result kept in memory until it can be written in place."""

    def __init__(self):
        self._parts = []

    def write(self, text):
        self._parts.append(text)

    def getvalue(self):
        return "".join(self._parts)


def _holds_beat_list(path, existing):
    """Whether an existing regular file is empty or a beat list (ours, or an
    annotation in the same layout), the only files a result may replace."""
    if existing.st_size > LARGEST_BEAT_LIST_BYTES:
        return False
    try:
        with open(path, "rb") as file:
            content = file.read(LARGEST_BEAT_LIST_BYTES + 1)
    except OSError:
        return False
    return all(BEAT_LIST_LINE.fullmatch(line) for line in content.split(b"\n"))


def _create_temporary(target, existing):
    """Creates a new, empty file beside target and returns its path and
    descriptor. Its name is short whatever target's is, so that any name the
    file system allows can be written. A new result is readable as a plain
    new file would be (the process's umask applies); a replacement gets the
    mode and, where allowed, the owner of the file it replaces."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
    while True:
        temporary = target.with_name(f".beats-{secrets.token_hex(4)}.tmp")
        try:
            descriptor = os.open(temporary, flags, 0o666)
            break
        except FileExistsError:
            continue
    if existing is not None and hasattr(os, "fchmod"):
        try:
            os.fchmod(descriptor, stat.S_IMODE(existing.st_mode))
            os.fchown(descriptor, existing.st_uid, existing.st_gid)
        except PermissionError:  # only root may give a file away
            pass
    return temporary, descriptor


def _write_in_place(output, text, keep_going):
    """Writes text to a FIFO or device. A FIFO without a reader is waited
    for, as the shell would, but only while keep_going() holds."""
    flags = os.O_WRONLY | getattr(os, "O_BINARY", 0)
    nonblocking = getattr(os, "O_NONBLOCK", 0)
    while True:
        if not keep_going():
            raise Cancelled()
        try:
            descriptor = os.open(output, flags | nonblocking)
            break
        except OSError as error:
            if error.errno != errno.ENXIO:  # ENXIO: a FIFO with no reader yet
                raise _cannot_write(output, error) from None
            time.sleep(WAIT_STEP_S)
    try:
        if nonblocking:
            os.set_blocking(descriptor, True)
        with os.fdopen(descriptor, "wb") as out:
            out.write(text.encode("ascii"))
    except OSError as error:
        raise _cannot_write(output, error) from None


def _remove_quietly(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def write_standard_output(text):
    """Writes through the byte stream where there is one, so that the line
    ends stay "\n" on Windows too."""
    if sys.stdout is None:  # started with its standard output closed
        raise TrackerError("cannot write", "standard output", "it is closed")
    binary = getattr(sys.stdout, "buffer", None)
    try:
        if binary is None:
            sys.stdout.write(text)
        else:
            sys.stdout.flush()
            binary.write(text.encode("ascii"))
        sys.stdout.flush()
    except OSError as error:
        # Nothing more can reach it, not even the flush at exit.
        sys.stdout = open(os.devnull, "w")
        reason = "broken pipe" if isinstance(error, BrokenPipeError) else _os_reason(error)
        raise TrackerError("cannot write", "standard output", reason) from None


def _same_file(first, second):
    try:
        return os.path.samefile(first, second)
    except OSError:  # one of them does not exist (yet)
        return False


def track_file(tracker, audio, output, keep_going=lambda: True):
    """Analyses audio and writes its beats to output (None: standard output).
    Returns the number of beats."""
    if output is None:
        beats = analyse(tracker, audio)
        if not keep_going():
            raise Cancelled()
        write_standard_output(beat_lines(beats))
        return len(beats)
    destination = Destination(output, audio)
    with destination.writer(keep_going) as out:
        beats = analyse(tracker, audio)
        out.write(beat_lines(beats))
    return len(beats)


# --- Stopping -------------------------------------------------------------------

class StopRequest:
    """Turns the stop signals (Ctrl+C, SIGTERM, ...) into a request that the
    work checks at its own safe points. The handler raises nothing, takes no
    lock and only cancels the running analyses, so a signal can never break
    a lock, a queue or a cleanup half way, whenever it comes. Python runs
    handlers on the main thread only, which is also the only thread that
    opens and closes core handles: a handle being cancelled is never freed."""

    def __init__(self):
        self.signal_number = None
        self._trackers = []  # the open core handles

    @property
    def requested(self):
        return self.signal_number is not None

    def keep_going(self):
        return self.signal_number is None

    def install(self):
        """Takes over the stop signals the caller has not set ignored, and any
        that came before it did."""
        for number in _stop_signal_numbers():
            if signal.getsignal(number) in (signal.SIG_DFL, signal.default_int_handler,
                                            _note_early_stop):
                signal.signal(number, self._on_signal)
        for number in _signals_before_main:
            self._on_signal(number, None)

    def _on_signal(self, number, _frame):
        if self.signal_number is None:
            self.signal_number = number
        self.cancel_all()

    def cancel_all(self):
        for tracker in tuple(self._trackers):
            tracker.cancel()

    def open_tracker(self, min_bpm, max_bpm):
        tracker = Tracker(min_bpm, max_bpm)
        self._trackers.append(tracker)
        return tracker

    def close_tracker(self, tracker):
        self._trackers.remove(tracker)  # before the close: never cancel a freed handle
        tracker.close()


def _stop_signal_numbers():
    return [getattr(signal, name) for name in STOP_SIGNAL_NAMES if hasattr(signal, name)]


def end_with_launcher(stop):
    """Has Linux send SIGTERM when the launcher that started this tracker
    dies, so that a launcher killed outright (SIGKILL, which it cannot pass
    on) leaves no tracker writing a result nobody waits for. Only under the
    launcher: a tracker run from a shell outlives it as programs do."""
    if not sys.platform.startswith("linux"):
        return
    parent = os.getppid()
    try:
        parent_program = os.path.basename(os.readlink(f"/proc/{parent}/exe"))
    except OSError:
        return
    if parent_program.split(" ")[0] != LAUNCHER_NAME:  # " (deleted)" after a rebuild
        return
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0) != 0:
            return
    except (OSError, AttributeError):
        return
    if os.getppid() != parent:  # it died before the request was made
        stop._on_signal(signal.SIGTERM, None)


# --- Running jobs on worker threads ----------------------------------------------

def run_jobs(jobs, worker_count, min_bpm, max_bpm, on_finished, stop):
    """Runs track_file for each (audio, output) in jobs on worker_count threads,
    each with its own core handle (ctypes releases the interpreter lock during
    the analysis, so they run in parallel). Calls on_finished(audio, output,
    outcome) on this thread as each ends: the number of beats, or the
    TrackerError. Returns early, once every worker has cleaned up, when a
    stop is requested."""
    if not jobs:
        return
    waiting = queue.Queue()
    for job in jobs:
        waiting.put(job)
    finished = queue.Queue()
    halted = threading.Event()  # a bug on one thread stops the others too

    def keep_going():
        return stop.keep_going() and not halted.is_set()

    def work(tracker):
        while keep_going():
            try:
                audio, output = waiting.get_nowait()
            except queue.Empty:
                return
            finished.put((audio, output, attempt(tracker, audio, output)))

    def attempt(tracker, audio, output):
        try:
            return track_file(tracker, audio, output, keep_going)
        except Exception as error:  # shown by the main thread, a bug's traceback included
            return error

    trackers = []
    try:
        for _ in range(min(worker_count, len(jobs))):
            trackers.append(stop.open_tracker(min_bpm, max_bpm))
    except (CoreError, TrackerError) as error:
        for tracker in trackers:
            stop.close_tracker(tracker)
        for audio, output in jobs:  # every job would fail alike
            on_finished(audio, output, TrackerError("cannot analyse", audio, str(error)))
        return
    workers = [threading.Thread(target=work, args=(tracker,), daemon=True) for tracker in trackers]
    for worker in workers:
        worker.start()
    bug = None
    try:
        remaining = len(jobs)
        while remaining and keep_going():
            try:
                audio, output, outcome = finished.get(timeout=WAIT_STEP_S)
            except queue.Empty:
                continue
            remaining -= 1
            if isinstance(outcome, Cancelled):
                continue
            if isinstance(outcome, Exception) and not isinstance(outcome, TrackerError):
                bug = outcome
                halted.set()
                continue
            on_finished(audio, output, outcome)
    finally:
        _wait_for_workers(workers, stop)
        for tracker in trackers:
            stop.close_tracker(tracker)
    if bug is not None:
        raise bug


def _wait_for_workers(workers, stop):
    """Waits for every worker to end. While stopping, cancels again each step:
    that also catches an analysis that started after the first cancel."""
    for worker in workers:
        while worker.is_alive():
            if not stop.keep_going():
                stop.cancel_all()
            worker.join(WAIT_STEP_S)


# --- Commands -----------------------------------------------------------------

def report(message):
    print(f"{PROG}: {message}", file=sys.stderr, flush=True)


def report_error(error):
    report(f"error: {error}")


def run_single(args, stop):
    output = None if args.output in (None, STANDARD_OUTPUT) else args.output
    failures = []

    def on_finished(_audio, _output, outcome):
        if isinstance(outcome, TrackerError):
            failures.append(outcome)
    run_jobs([(args.audio, output)], 1, args.min_bpm, args.max_bpm, on_finished, stop)
    for failure in failures:
        report_error(failure)
    return EXIT_FAILURE if failures else EXIT_SUCCESS


def batch_output(audio, folder):
    """DIR/<name>.beats, or <name>.beats beside the audio file when folder is None."""
    audio = Path(audio)
    return str((audio.parent if folder is None else Path(folder)) / (audio.stem + BEATS_SUFFIX))


def batch_jobs(audio_files, folder):
    """(audio, output) for each input, and the inputs whose output another
    input already writes (two songs.* in one folder, or a file named twice)."""
    jobs, clashes, claimed = [], [], {}
    for audio in audio_files:
        output = batch_output(audio, folder)
        key = os.path.normcase(os.path.abspath(output))
        if key in claimed:
            clashes.append(TrackerError("cannot write the result of", audio,
                                        f"'{output}' is already that of '{claimed[key]}'"))
        else:
            claimed[key] = audio
            jobs.append((audio, output))
    return jobs, clashes


def run_batch(args, stop):
    if args.output is not None and not Path(args.output).is_dir():
        reason = "is not a folder" if Path(args.output).exists() else "the folder does not exist"
        raise TrackerError("cannot write into", args.output, reason)
    jobs, clashes = batch_jobs(args.audio, args.output)
    progress = Progress(len(args.audio), sys.stderr.isatty())
    for clash in clashes:
        progress.failed(clash)

    def on_finished(audio, output, outcome):
        if isinstance(outcome, TrackerError):
            progress.failed(outcome)
        else:
            progress.succeeded(audio, output, outcome)
    try:
        run_jobs(jobs, args.jobs, args.min_bpm, args.max_bpm, on_finished, stop)
    finally:
        progress.end()
    if stop.requested:
        return EXIT_FAILURE  # main reports the stop instead of a summary
    report(progress.summary())
    return EXIT_FAILURE if progress.failures else EXIT_SUCCESS


class Progress:
    """Batch progress on standard error: on a terminal one bar, redrawn as files
    finish; elsewhere (a log, a pipe) one line per finished file."""

    def __init__(self, total, on_terminal):
        self.total = total
        self.on_terminal = on_terminal
        self.done = 0
        self.failures = 0
        self.started = time.monotonic()
        self.bar_length = 0  # characters of the bar now on the terminal
        if on_terminal:
            self._draw_bar()

    def succeeded(self, audio, output, beat_count):
        self.done += 1
        if self.on_terminal:
            self._draw_bar()
        else:
            self._line(f"[{self.done}/{self.total}] '{audio}' -> '{output}': {beat_count} beats")

    def failed(self, error):
        self.done += 1
        self.failures += 1
        self._line(f"{PROG}: error: {error}")
        if self.on_terminal:
            self._draw_bar()

    def end(self):
        if self.on_terminal:
            sys.stderr.write("\n")
            sys.stderr.flush()

    def summary(self):
        elapsed = time.monotonic() - self.started
        return (f"{self.done - self.failures} of {self.total} files analysed, "
                f"{self.failures} failed, in {elapsed:.1f} s")

    def _line(self, text):
        if self.on_terminal:  # clear the bar, print the line; the bar is redrawn below it
            sys.stderr.write("\r" + " " * self.bar_length + "\r")
        print(text, file=sys.stderr, flush=True)

    def _draw_bar(self):
        filled = PROGRESS_BAR_WIDTH * self.done // self.total
        bar = "#" * filled + "." * (PROGRESS_BAR_WIDTH - filled)
        failed = f", {self.failures} failed" if self.failures else ""
        text = f"[{bar}] {self.done}/{self.total} files{failed}"
        self.bar_length = len(text)
        sys.stderr.write("\r" + text)
        sys.stderr.flush()


def tempo_range_problem(min_bpm, max_bpm):
    """Why the core would refuse this tempo range, or None."""
    def accepted(bpm):
        return CORE_LOWEST_BPM <= bpm <= CORE_HIGHEST_BPM  # false for NaN too
    if not (accepted(min_bpm) and accepted(max_bpm)):
        return f"tempi must lie between {CORE_LOWEST_BPM:g} and {CORE_HIGHEST_BPM:g} BPM"
    if min_bpm >= max_bpm:
        return "--min-bpm must be below --max-bpm"
    return None


# --- Command line -------------------------------------------------------------

def positive_int(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number of at least 1, got '{text}'")
    return value


def build_parser():
    parser = argparse.ArgumentParser(
        prog=PROG, description=__doc__.split("\n\n")[0],
        epilog=FORMAT_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    tempo = argparse.ArgumentParser(add_help=False)
    tempo.add_argument("--min-bpm", type=float, default=DEFAULT_MIN_BPM, metavar="BPM",
                       help=f"slowest tempo considered, in beats per minute "
                            f"(default {DEFAULT_MIN_BPM:g})")
    tempo.add_argument("--max-bpm", type=float, default=DEFAULT_MAX_BPM, metavar="BPM",
                       help=f"fastest tempo considered, in beats per minute "
                            f"(default {DEFAULT_MAX_BPM:g})")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                     title="commands (COMMAND --help tells more)")

    single = commands.add_parser(
        "single", parents=[tempo],
        help='single [-o OUTPUT] AUDIO: analyse one file; the beats go to OUTPUT, '
             'or to standard output when it is missing or "-"',
        description="Analyses one audio file and writes its beats.",
        epilog=FORMAT_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    single.add_argument("-o", "--output", metavar="OUTPUT",
                        help='file to write the beats to (default, or "-": standard output)')
    single.add_argument("audio", metavar="AUDIO", help='audio file to analyse ("-": standard input)')
    single.set_defaults(run=run_single)

    batch = commands.add_parser(
        "batch", parents=[tempo],
        help="batch AUDIO... [-o DIR] [-j N]: analyse many files, N at a time; "
             "each result is DIR/<name>.beats, or <name>.beats beside its input",
        description="Analyses audio files N at a time and writes <name>.beats for each.\n"
                    "Progress and a summary go to standard error; a file that fails\n"
                    "does not stop the others, and makes the exit status 1.",
        epilog=FORMAT_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    batch.add_argument("audio", metavar="AUDIO", nargs="+", help="audio files to analyse")
    batch.add_argument("-o", "--output", metavar="DIR",
                       help="folder for the results (default: beside each input)")
    batch.add_argument("-j", "--jobs", metavar="N", type=positive_int, default=os.cpu_count() or 1,
                       help="files analysed at a time "
                            "(default: the number of cores, here %(default)s)")
    batch.set_defaults(run=run_batch)
    return parser


def parse_command_line(argv):
    """trackbeats always runs `single -o OUTPUT AUDIO` with the user's paths as
    they are. In that exact shape the two paths are taken literally, whatever
    they look like: an audio file named "--help" is analysed, not a request
    for help, and an output named "-o", "--" or "--min-bpm" is a file name.
    argparse sees stand-ins for them, so that it reads none as an option."""
    parser = build_parser()
    if len(argv) == 4 and argv[:2] == ["single", "-o"]:
        args = parser.parse_args(["single", "-o", "OUTPUT", "AUDIO"])
        args.output, args.audio = argv[2], argv[3]
        return args
    return parser.parse_args(argv)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    stop = StopRequest()
    if threading.current_thread() is threading.main_thread():  # where handlers can be set
        stop.install()
        end_with_launcher(stop)
    try:
        args = parse_command_line(argv)
        problem = tempo_range_problem(args.min_bpm, args.max_bpm)
        if problem:
            tempo_range = f"{args.min_bpm:g}..{args.max_bpm:g} BPM"
            raise TrackerError("bad tempo range", tempo_range, problem)
        core_library()
        status = EXIT_SUCCESS if stop.requested else args.run(args, stop)
    except TrackerError as error:
        report_error(error)
        status = EXIT_FAILURE
    if stop.requested:
        report("interrupted" if stop.signal_number == signal.SIGINT else "stopped")
        return EXIT_SIGNALLED + stop.signal_number
    return status


if __name__ == "__main__":
    sys.exit(main())
