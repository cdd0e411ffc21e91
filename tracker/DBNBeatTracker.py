#!/usr/bin/env python3
"""Finds the beats in music and writes their times, one a line.

    python DBNBeatTracker.py single [-o OUTPUT] [--downbeats] AUDIO
    python DBNBeatTracker.py batch AUDIO... [-o DIR] [-j N] [--scheduler ADDRESS]

The analysis is done by the tracker core, a shared library kept beside this
script (libbeatcore.so, beatcore.dll or libbeatcore.dylib) and reached through
beatcore.py, also beside it; this front needs nothing beyond Python's
standard library.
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
import collections  # noqa: E402
import contextlib  # noqa: E402
import ctypes  # noqa: E402 (for prctl)
import errno  # noqa: E402
import io  # noqa: E402
import itertools  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import shlex  # noqa: E402 (for the hint of a forgotten command)
import queue  # noqa: E402
import re  # noqa: E402
import stat  # noqa: E402
import sys  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
import zlib  # noqa: E402 (for the temporary files' tags)
from pathlib import Path  # noqa: E402
from typing import Callable, NamedTuple, Optional  # noqa: E402

try:  # the core's binding, beside this script
    import beatcore  # noqa: E402
except ImportError as _error:
    beatcore, _BEATCORE_IMPORT_ERROR = None, _error

PROG = "DBNBeatTracker.py"
VERSION = "0.1.0"  # the project's, as the core's (beatcore.version()) is

STANDARD_OUTPUT = "-"
STANDARD_INPUT = "-"  # as AUDIO, read by the core
# What a folder given to batch holds that counts as audio: what the core reads.
AUDIO_EXTENSIONS = (".wav", ".wave", ".flac", ".ogg", ".oga", ".opus", ".mp3", ".aif", ".aiff", ".aifc",
                    ".caf", ".au", ".snd", ".w64", ".rf64", ".m4a", ".aac", ".wma", ".mka", ".ac3", ".ape",
                    ".wv")
# Containers that may hold video as well as sound: taken from a folder only
# when the core finds an audio stream in them.
VIDEO_EXTENSIONS = (".mp4", ".m4v", ".mov", ".mkv", ".webm")

EXIT_SUCCESS = 0
EXIT_FAILURE = 1
EXIT_USAGE = 2  # the command line was not understood, as argparse ends
EXIT_SIGNALLED = 128  # plus the signal's number, as a shell reports a program a signal ended

# The main thread waits in steps this long, so that a stop is seen promptly on
# every platform (a lock wait without a timeout cannot be interrupted on Windows).
WAIT_STEP_S = 0.1
PROGRESS_BAR_WIDTH = 30  # characters

# The launcher that runs this script as `single -o OUTPUT AUDIO`; on Linux the
# tracker ends when it does (see end_with_launcher).
LAUNCHER_NAME = "trackbeats"
PR_SET_PDEATHSIG = 1  # prctl's request, from <linux/prctl.h>

# An existing file is replaced only when it holds a beat list in one of the
# formats written here. Lines of a time in seconds, optionally followed by
# further fields (a beat's number in its bar, an Audacity label), and blank lines:
BEAT_LIST_LINE = re.compile(rb"[ \t]*(\d+(\.\d*)?([ \t]+\S+)*[ \t]*)?\r?")
# a table with a header whose first column is the time, and numbers below it:
TABLE_HEADER = re.compile(rb"time([,\t][a-z_]+)*\r?")
TABLE_CELL = re.compile(rb"(\d+(\.\d*)?)?")
# or a JSON document with these keys.
DOCUMENT_KEYS = ("tracker_version", "beats")
# or, for --click, a WAV file whose header holds the comment that the core
# writes into click tracks (click_track.h).
CLICK_TRACK_COMMENT = b"click track of the beats found by trackbeats"
CLICK_TRACK_HEADER_BYTES = 4096
# A day of beats at 1000 BPM in JSON, with its tempo curve, is about 45 MB;
# anything larger is no result of ours.
LARGEST_BEAT_LIST_BYTES = 64 * 1024 * 1024
# A temporary file beside a result being written: its target's tag, then random digits.
TEMPORARY_NAME = re.compile(r"\.beats-([0-9a-f]{8})-[0-9a-f]{8}\.tmp")

FORMAT_HELP = """\
output formats (--format; times in seconds from the start, three decimals,
increasing, "\\n" line ends; no beat, as in silence or a held tone, gives no
rows):
  beats     (.beats) one beat time a line, no header: the default; with
            --downbeats "TIME<TAB>NUMBER", the beat's number in its bar (1 on
            the downbeat)
  csv, tsv  (.csv, .tsv) a header "time,tempo", then each beat's time and the
            local tempo there in BPM (two decimals); with --downbeats
            "time,beat_in_bar,bar,tempo", bars counted from 1 at the first
            downbeat (0 before it)
  json      (.json) {"tracker_version", "duration" (s), "tempo": {"global"
            (BPM, two decimals, or null), "curve": [[time, BPM], ...]}, "beats"};
            with --downbeats also "meter": {"global" (beats per bar, or null),
            "curve": [[time, beats per bar], ...]}, "beat_in_bar", "downbeats"
  audacity  (.txt) an Audacity label track: "START<TAB>END<TAB>LABEL" a line,
            a point label on each beat, numbered from 1 (with --downbeats
            "BAR.BEAT", such as 12.1 on the downbeat of bar 12)
  The global tempo is a fit over all the beats at the dominant tempo. A file
  is written whole or not at all: a failed or interrupted run leaves no
  partial file and never replaces an existing one.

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
        self.subject = subject


class FolderError(TrackerError):
    """A folder given to batch that yields no file to analyse."""


class Cancelled(Exception):
    """An analysis or a write abandoned because a stop was asked for."""


# --- The core library ---------------------------------------------------------

def require_binding():
    """beatcore.py, beside this script, or one line naming where it must be."""
    if beatcore is None:
        raise TrackerError("cannot load the tracker core", Path(__file__).resolve().parent / "beatcore.py",
                           f"cannot import it ({_BEATCORE_IMPORT_ERROR}; it is built beside {PROG})")


def load_core():
    """The core, loaded: a missing or unusable library is one line naming it."""
    try:
        beatcore.core_library()
    except beatcore.LoadError as error:
        raise TrackerError("cannot load the tracker core", error.path, error.reason) from None


def analyse(tracker, audio):
    """The analysis of one file; a failure becomes one line naming the file."""
    try:
        return tracker.track(audio)
    except beatcore.CoreError as error:
        if error.status == beatcore.ERROR_CANCELLED:
            raise Cancelled() from None
        action = "cannot read" if error.status in beatcore.UNREADABLE_FILE else "cannot analyse"
        raise TrackerError(action, audio, error.reason) from None


def check_tempo_range(min_bpm, max_bpm):
    """Whether the core tracks min_bpm..max_bpm: it alone knows the limits."""
    try:
        beatcore.Tracker(min_bpm, max_bpm).close()
    except beatcore.CoreError as error:
        tempo_range = f"{min_bpm:g}..{max_bpm:g} BPM"
        raise TrackerError("bad tempo range", tempo_range, error.reason) from None


def bar_lengths(text):
    """--beats-per-bar's list, "3,4", as numbers; the core checks them."""
    try:
        lengths = tuple(int(field) for field in text.split(","))
    except ValueError:
        raise TrackerError("bad beats per bar", text,
                           "expected whole numbers separated by commas, such as 3,4") from None
    try:
        beatcore.Tracker(downbeats=True, beats_per_bar=lengths).close()
    except beatcore.CoreError as error:
        raise TrackerError("bad beats per bar", text, error.reason) from None
    return lengths


# --- Formats ------------------------------------------------------------------

# Each format renders a beatcore.Analysis, with its bars (bars true: --downbeats) or without.

def beat_lines(analysis, bars):
    if bars:
        return "".join(f"{t:.3f}\t{n}\n" for t, n in zip(analysis.beats, analysis.beats_in_bar))
    return "".join(f"{t:.3f}\n" for t in analysis.beats)


def bar_places(analysis):
    """(bar, number in it) of each beat, bars counted from 1 at the first
    downbeat (0 for the beats before it)."""
    places, bar = [], 0
    for number in analysis.beats_in_bar:
        bar += number == 1
        places.append((bar, number))
    return places


def _table(delimiter):
    """Rows of each beat's time (its place in its bar) and the local tempo
    there (empty where a beat has no neighbour to measure it by), under a
    header naming the columns."""
    def render(analysis, bars):
        tempo_at = dict(analysis.tempo_curve)
        rows = [delimiter.join(BAR_TABLE_COLUMNS if bars else TABLE_COLUMNS)]
        places = [(str(number), str(bar)) for bar, number in bar_places(analysis)] if bars else None
        for i, time in enumerate(analysis.beats):
            tempo = tempo_at.get(time)
            cells = [f"{time:.3f}", *(places[i] if bars else ()), "" if tempo is None else f"{tempo:.2f}"]
            rows.append(delimiter.join(cells))
        return "\n".join(rows) + "\n"
    return render


TABLE_COLUMNS = ("time", "tempo")
BAR_TABLE_COLUMNS = ("time", "beat_in_bar", "bar", "tempo")


def beat_document(analysis, bars):
    """JSON, one key a line; the lists are written compactly on theirs."""
    document = {
        "tracker_version": beatcore.version(),
        "duration": round(analysis.duration, 3),
        "tempo": {"global": analysis.tempo,
                  "curve": [[round(time, 3), tempo] for time, tempo in analysis.tempo_curve]},
    }
    if bars:
        document["meter"] = {"global": analysis.meter,
                             "curve": [[round(time, 3), length] for time, length in analysis.meter_curve]}
    document["beats"] = [round(time, 3) for time in analysis.beats]
    if bars:
        document["beat_in_bar"] = analysis.beats_in_bar
        document["downbeats"] = [round(time, 3) for time in analysis.downbeats]
    lines = (f"  {json.dumps(key)}: {json.dumps(value)}" for key, value in document.items())
    return "{\n" + ",\n".join(lines) + "\n}\n"


def audacity_labels(analysis, bars):
    """A label track: a point label (start = end) on each beat, its number the
    text, or BAR.BEAT."""
    labels = [f"{bar}.{number}" for bar, number in bar_places(analysis)] if bars else range(1, len(analysis.beats) + 1)
    return "".join(f"{time:.3f}\t{time:.3f}\t{label}\n" for time, label in zip(analysis.beats, labels))


class OutputFormat(NamedTuple):
    extension: str  # of batch results
    render: Callable  # (beatcore.Analysis, bars) -> text


FORMATS = {
    "beats": OutputFormat(".beats", beat_lines),
    "csv": OutputFormat(".csv", _table(",")),
    "tsv": OutputFormat(".tsv", _table("\t")),
    "json": OutputFormat(".json", beat_document),
    "audacity": OutputFormat(".txt", audacity_labels),
}
DEFAULT_FORMAT = "beats"


def tempo_line(analysis):
    """What --tempo prints: the global tempo in BPM, nothing without one."""
    return "" if analysis.tempo is None else f"{analysis.tempo:.2f}\n"


# --- Output -------------------------------------------------------------------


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
      Only an empty file or an earlier result of the same kind (a beat list,
      a click track) is ever replaced: any other existing file (audio, a
      document) is refused and left as it is. Without replace, no existing
      file is replaced at all (a batch's, whose inputs often lie beside
      reference beats named as its results would be)."""

    def __init__(self, output, audio, kind=None, replace=True):
        kind = BEAT_LIST if kind is None else kind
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
        if not replace and os.path.lexists(output):
            raise _exists(output)
        self.in_place = existing is not None and not stat.S_ISREG(existing.st_mode)
        self.existing = existing
        if existing is None or self.in_place:
            if existing is not None and stat.S_ISDIR(existing.st_mode):
                raise TrackerError("cannot write", output, "is a directory")
            if self.in_place and not kind.may_be_special:
                raise TrackerError("cannot write", output, f"a {kind.name} goes to a regular file only")
            if self.in_place and not os.access(output, os.W_OK):
                raise TrackerError("cannot write", output, "permission denied")
        elif _same_file(audio, output):
            raise TrackerError("cannot write", output, "it is the audio file itself")
        elif existing.st_size and not kind.replaceable(output, existing):
            raise TrackerError("cannot write", output,
                               f"it is an existing file that holds no {kind.name}, left as it is")
        self.replace = replace
        self.path = Path(os.path.realpath(output))

    @contextlib.contextmanager
    def writer(self, keep_going):
        """A text stream for the block to write the whole result to. Nothing
        reaches the destination unless the block succeeds and keep_going()
        still holds at its end."""
        if self.in_place:
            text = io.StringIO()  # kept in memory until it can be written in place
            yield text
            _write_in_place(self.output, text.getvalue(), keep_going)
            return
        with self._replacement(keep_going) as (_, descriptor):
            with os.fdopen(descriptor, "w", encoding="ascii", newline="\n") as out:
                yield out
                out.flush()
                os.fsync(out.fileno())  # the data is on disk before the name points at it

    @contextlib.contextmanager
    def named_file(self, keep_going):
        """The path of a temporary file beside the destination, for the block
        to have written by name (by the core); renamed over the destination
        when the block succeeds and keep_going() still holds at its end."""
        with self._replacement(keep_going) as (temporary, descriptor):
            try:
                yield str(temporary)
                os.fsync(descriptor)  # the same file: what the core wrote is on disk
            finally:
                os.close(descriptor)

    @contextlib.contextmanager
    def _replacement(self, keep_going):
        """A new temporary file beside the destination, its path and an open
        descriptor (the block closes it), renamed over the destination once
        the block is done, or removed."""
        try:
            temporary, descriptor = _create_temporary(self.path, self.existing)
        except OSError as error:
            raise _cannot_write(self.output, error) from None
        try:
            yield temporary, descriptor
            if not keep_going():
                raise Cancelled()
            _publish(temporary, self.path, self.replace)
        except BaseException as error:
            _remove_quietly(temporary)
            if isinstance(error, FileExistsError):
                raise _exists(self.output) from None
            if isinstance(error, OSError):
                raise _cannot_write(self.output, error) from None
            raise


def _exists(output):
    return TrackerError("cannot write", output, "it exists (--overwrite replaces it, --skip-existing passes over it)")


def _publish(temporary, target, replace):
    """Gives the finished temporary file the target's name. Without replace,
    a file that took the name during the analysis is not replaced either
    (FileExistsError): a hard link, or Windows' rename, fails where the name
    is taken."""
    if replace:
        os.replace(temporary, target)
    elif os.name == "nt":
        os.rename(temporary, target)
    else:
        try:
            os.link(temporary, target)
        except FileExistsError:
            raise
        except OSError:  # a file system without hard links (FAT): the name was free a moment ago
            if os.path.lexists(target):
                raise FileExistsError(errno.EEXIST, "exists", str(target)) from None
            os.rename(temporary, target)
            return
        os.unlink(temporary)


def _holds_beat_list(path, existing):
    """Whether an existing regular file is empty or a beat list in a format
    written here (ours, or an annotation in the same layout), the only files
    a result may replace."""
    if existing.st_size > LARGEST_BEAT_LIST_BYTES:
        return False
    try:
        with open(path, "rb") as file:
            content = file.read(LARGEST_BEAT_LIST_BYTES + 1)
    except OSError:
        return False
    lines = content.split(b"\n")
    return (all(BEAT_LIST_LINE.fullmatch(line) for line in lines)
            or _is_beat_table(lines) or _is_beat_document(content))


def _is_beat_table(lines):
    """A csv or tsv header starting with the time, and rows of numbers."""
    if not TABLE_HEADER.fullmatch(lines[0]):
        return False
    delimiter = b"\t" if b"\t" in lines[0] else b","
    columns = lines[0].count(delimiter) + 1
    for line in lines[1:]:
        cells = line.rstrip(b"\r").split(delimiter)
        if line and (len(cells) != columns or not all(TABLE_CELL.fullmatch(cell) for cell in cells)):
            return False
    return True


def _is_beat_document(content):
    if not content.lstrip().startswith(b"{"):
        return False
    try:
        document = json.loads(content)
    except ValueError:
        return False
    return isinstance(document, dict) and all(key in document for key in DOCUMENT_KEYS)


def _is_click_track(path, _existing):
    """A WAV file whose header carries the comment the core writes into click tracks."""
    try:
        with open(path, "rb") as file:
            header = file.read(CLICK_TRACK_HEADER_BYTES)
    except OSError:
        return False
    return header[:4] in (b"RIFF", b"RF64") and header[8:12] == b"WAVE" and CLICK_TRACK_COMMENT in header


class ResultKind(NamedTuple):
    """What a destination receives: which existing files it may replace, and
    whether it may be a FIFO or a device."""
    name: str
    replaceable: Callable  # (path, os.stat_result) -> bool
    may_be_special: bool


BEAT_LIST = ResultKind("beat list", _holds_beat_list, True)
# A WAV file is finished by going back to its header, which a FIFO cannot do.
CLICK_TRACK = ResultKind("click track", _is_click_track, False)


def _temporary_tag(target):
    """Eight hex digits from target's name, carried by the names of its
    temporary files: a later run tells by them which stale ones are its own."""
    return f"{zlib.crc32(os.fsencode(os.path.basename(target))):08x}"


def _create_temporary(target, existing):
    """Creates a new, empty file beside target and returns its path and
    descriptor. Its name (.beats-TAG-RANDOM.tmp) is short whatever target's
    is, so that any name the file system allows can be written. A new result
    is readable as a plain new file would be (the process's umask applies); a
    replacement gets the mode and, where allowed, the owner of the file it
    replaces."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
    while True:
        temporary = target.with_name(f".beats-{_temporary_tag(target)}-{os.urandom(4).hex()}.tmp")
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


def remove_stale_temporaries(targets):
    """Removes the temporary files that earlier writers of these targets left
    behind when they were killed outright (SIGKILL, a lost cluster worker),
    reading each folder once however many targets it holds. A writer that
    still runs loses its temporary file, so its rename fails: two runs must
    not write the same results at once."""
    tags_by_folder = {}
    for target in targets:
        path = os.path.realpath(target)
        tags_by_folder.setdefault(os.path.dirname(path), set()).add(_temporary_tag(path))
    for folder, tags in tags_by_folder.items():
        try:
            with os.scandir(folder) as entries:
                names = [entry.name for entry in entries if entry.name.startswith(".beats-")]
        except OSError:
            continue  # a folder that cannot be read holds nothing we wrote
        for name in names:
            match = TEMPORARY_NAME.fullmatch(name)
            if match and match.group(1) in tags:
                _remove_quietly(os.path.join(folder, name))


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


class Job(NamedTuple):
    """One file to analyse and where its result goes."""
    audio: str
    output: Optional[str]  # None: standard output
    output_format: Optional[OutputFormat]  # None: no result written (--tempo alone)
    click: Optional[str] = None  # where the click track goes, if anywhere
    bars: bool = False  # the result numbers the beats in their bars (--downbeats)
    overwrite: bool = True  # whether an existing result at output may be replaced (see Destination)


def track_file(tracker, job, keep_going=lambda: True):
    """Analyses job's audio and writes the result, and the click track if
    asked for: a failure of either leaves both unwritten. Returns the
    beatcore.Analysis."""
    click = None if job.click is None else Destination(job.click, job.audio, CLICK_TRACK)
    if job.output is None:
        analysis = analyse(tracker, job.audio)
        write_click_track(tracker, job, click, keep_going)
        if not keep_going():
            raise Cancelled()
        if job.output_format is not None:
            write_standard_output(job.output_format.render(analysis, job.bars))
        return analysis
    destination = Destination(job.output, job.audio, replace=job.overwrite)
    if click is not None and click.path == destination.path:
        raise TrackerError("cannot write", job.click, "it is the file the beats go to")
    with destination.writer(keep_going) as out:
        analysis = analyse(tracker, job.audio)
        write_click_track(tracker, job, click, keep_going)
        out.write(job.output_format.render(analysis, job.bars))
    return analysis


def write_click_track(tracker, job, click, keep_going):
    """The analysed audio with a click on each beat, to the click destination."""
    if click is None:
        return
    with click.named_file(keep_going) as temporary:
        try:
            tracker.write_click_track(temporary)
        except beatcore.CoreError as error:
            if error.status == beatcore.ERROR_CANCELLED:
                raise Cancelled() from None
            if error.status in beatcore.UNREADABLE_FILE:
                raise TrackerError("cannot read", job.audio, error.reason) from None
            raise TrackerError("cannot write", job.click, error.reason) from None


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

    def open_tracker(self, tracker_options):
        tracker = beatcore.Tracker(**tracker_options)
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

def run_jobs(jobs, worker_count, tracker_options, on_finished, stop):
    """Runs track_file for each Job on worker_count threads, each with its own
    core handle (ctypes releases the interpreter lock during the analysis, so
    they run in parallel). Calls on_finished(job, outcome, seconds) on this
    thread as each ends: the beatcore.Analysis, or the TrackerError, and the
    time it took. Returns early, once every worker has cleaned up, when a stop
    is requested."""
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
                job = waiting.get_nowait()
            except queue.Empty:
                return
            started = time.monotonic()
            outcome = attempt(tracker, job)
            finished.put((job, outcome, time.monotonic() - started))

    def attempt(tracker, job):
        try:
            return track_file(tracker, job, keep_going)
        except Exception as error:  # shown by the main thread, a bug's traceback included
            return error

    trackers = []
    try:
        for _ in range(min(worker_count, len(jobs))):
            trackers.append(stop.open_tracker(tracker_options))
    except beatcore.CoreError as error:
        for tracker in trackers:
            stop.close_tracker(tracker)
        for job in jobs:  # every job would fail alike
            on_finished(job, TrackerError("cannot analyse", job.audio, str(error)), 0.0)
        return
    workers = [threading.Thread(target=work, args=(tracker,), daemon=True) for tracker in trackers]
    for worker in workers:
        worker.start()
    bug = None
    try:
        remaining = len(jobs)
        while remaining and keep_going():
            try:
                job, outcome, seconds = finished.get(timeout=WAIT_STEP_S)
            except queue.Empty:
                continue
            remaining -= 1
            if isinstance(outcome, Cancelled):
                continue
            if isinstance(outcome, Exception) and not isinstance(outcome, TrackerError):
                bug = outcome
                halted.set()
                continue
            on_finished(job, outcome, seconds)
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


# --- Running jobs on a Dask cluster ------------------------------------------------

# Tasks handed to the scheduler at a time; more follow as results come in, so
# that a batch of a million files never sits whole in the scheduler's memory.
TASKS_IN_FLIGHT = 1000
# Further attempts at a task that raised (a worker that could not import the
# front while the shared file system had a bad moment). A worker that dies in
# a task is the scheduler's to count: after its allowed-failures such deaths
# (3 unless configured) the task fails.
TASK_RETRIES = 2
# The client looks for finished tasks this often: short, as the last results
# of a run wait for it.
CLUSTER_POLL_S = 0.01


class Cluster:
    """A running Dask scheduler (--scheduler ADDRESS) that runs a batch, one
    task per file, on workers that import this same front and core from this
    script's folder and see the audio and the results under the same paths
    (a shared file system). Each result is written by the worker that
    computes it, as a local batch writes it."""

    def __init__(self, address):
        try:
            import distributed  # only here: the front needs nothing else beyond the standard library
        except ImportError:
            raise TrackerError("cannot use the scheduler", address,
                               f"--scheduler needs the python3-distributed package, which {sys.executable} "
                               "cannot import (Debian's /usr/bin/python3 can)") from None
        self._distributed = distributed
        self.address = address
        # Dask's client logs a lost scheduler with tracebacks, to a handler of
        # its own and, from its event loop's callbacks, to Python's last
        # resort; the error lines here say what the user needs.
        import logging
        for handler in logging.getLogger("distributed").handlers:
            handler.setLevel(logging.CRITICAL)
        logging.getLogger().addHandler(logging.NullHandler())
        try:  # Dask's connect timeout applies (distributed.comm.timeouts.connect)
            self._client = distributed.Client(address)
        except OSError as error:
            raise TrackerError("cannot reach the scheduler", address, _os_reason(error)) from None
        except ValueError as error:
            raise TrackerError("cannot reach the scheduler", address, f"not an address ({error})") from None

    def close(self):
        self._client.close()

    def run(self, jobs, format_name, overwrite, tracker_options, add, stop):
        """Runs each job as a task and calls add(record) on this thread as
        each ends. Returns early when a stop is requested: the tasks not yet
        begun are cancelled; one already running finishes on its worker, its
        result whole or not written."""
        settings = {"bin_folder": str(Path(__file__).resolve().parent), "module": Path(__file__).stem,
                    "format_name": format_name, "overwrite": overwrite, **tracker_options}
        waiting = iter(jobs)
        running = {}  # future -> job
        finished = self._distributed.as_completed()

        def submit(count):
            batch = list(itertools.islice(waiting, count))
            if not batch:
                return
            futures = self._client.map(_track_on_worker, [os.path.abspath(job.audio) for job in batch],
                                       [os.path.abspath(job.output) for job in batch],
                                       pure=False, retries=TASK_RETRIES, **settings)
            running.update(zip(futures, batch))
            finished.update(futures)

        try:
            submit(TASKS_IN_FLIGHT)
            while running and stop.keep_going():
                if self._client.status not in ("running", "connecting"):
                    raise OSError("the client closed")
                done = finished.next_batch(block=False)
                if not done:
                    time.sleep(CLUSTER_POLL_S)
                    continue
                records = self._results(done)
                for future in done:
                    job = running.pop(future)
                    if future in records:  # its paths as the user named them
                        add(dict(records[future], audio=job.audio, output=job.output))
                    else:
                        add(failure_record(job.audio, job.output, self._failure(future, job)))
                submit(len(done))
        except OSError:  # a broken connection, not mended within Dask's connect timeout
            raise TrackerError("lost the scheduler", self.address,
                               "the connection to it broke; --skip-existing resumes the batch") from None
        finally:
            self._cancel(running)
        if stop.keep_going():  # what killed workers left: every task of the run has ended
            remove_stale_temporaries(job.output for job in jobs)

    def _cancel(self, futures):
        """Cancels what is still queued or running, if the scheduler is
        there to hear it: one that went away took its queue with it."""
        if not futures or self._client.status != "running":
            return
        try:
            self._client.cancel(list(futures))
        except OSError:  # the scheduler broke off before the client noticed
            pass

    def _results(self, futures):
        """The records that the tasks which ended well returned, fetched together."""
        from concurrent.futures import CancelledError  # what Dask raises for a cancelled task; loaded with it

        ended = [future for future in futures if future.status == "finished"]
        try:
            return dict(zip(ended, self._client.gather(ended)))
        except CancelledError:  # one was cancelled since it ended (a lost scheduler cancels all): each on its own
            records = {}
            for future in ended:
                with contextlib.suppress(CancelledError):
                    records[future] = future.result()
            return records

    def _failure(self, future, job):
        """Why a task ended without a record, as a failure of its input."""
        if future.status == "cancelled" and self._client.status != "running":
            raise OSError("the client closed")
        if future.status == "cancelled":
            reason = "its task was cancelled on the cluster"
        elif isinstance(future.exception(), self._distributed.KilledWorker):
            reason = "every worker that took it died while analysing it (too little memory?)"
        else:
            error = future.exception()
            reason = f"its task failed on the cluster ({type(error).__name__}: {error})"
        return TrackerError("cannot analyse", job.audio, reason)


def _track_on_worker(audio, output, bin_folder, module, **settings):
    """The task a cluster's worker runs. It is defined in the script, which
    runs as __main__, so Dask sends it to the workers by value; there it
    imports this front by name from the same folder and runs the job with it."""
    import importlib
    import sys
    if bin_folder not in sys.path:
        sys.path.insert(0, bin_folder)
    return importlib.import_module(module).track_on_worker(audio, output, **settings)


def track_on_worker(audio, output, format_name, overwrite, **tracker_options):
    """One job of a batch on a cluster's worker, run as a local batch runs it
    (a core handle costs microseconds to open); returns its record."""
    job = Job(audio, output, FORMATS[format_name], bars=tracker_options["downbeats"], overwrite=overwrite)
    started = time.monotonic()
    try:
        require_binding()
        load_core()
        with beatcore.Tracker(**tracker_options) as tracker:
            outcome = track_file(tracker, job)
    except TrackerError as error:
        outcome = error
    return finished_record(job, outcome, time.monotonic() - started)


# --- Commands -----------------------------------------------------------------

def report(message):
    print(f"{PROG}: {message}", file=sys.stderr, flush=True)


def report_error(error):
    report(f"error: {error}")


def tracker_options(args):
    """How the command line asks the core to track: beatcore.Tracker's arguments."""
    return {"min_bpm": args.min_bpm, "max_bpm": args.max_bpm, "learned": args.learned,
            "downbeats": args.downbeats, "beats_per_bar": args.beats_per_bar}


def run_single(args, stop):
    output = None if args.output in (None, STANDARD_OUTPUT) else args.output
    tempo_alone = args.tempo and args.output is None
    outcomes = []  # none when stopped
    job = Job(args.audio, output, None if tempo_alone else FORMATS[args.format], args.click, args.downbeats)
    remove_stale_temporaries(target for target in (output, args.click) if target is not None)
    run_jobs([job], 1, tracker_options(args), lambda _job, outcome, _seconds: outcomes.append(outcome), stop)
    if outcomes and isinstance(outcomes[0], TrackerError):
        report_error(outcomes[0])
        return EXIT_FAILURE
    if outcomes and args.tempo:
        write_standard_output(tempo_line(outcomes[0]))
    return EXIT_SUCCESS


NOT_AUDIO = "not audio (by their name)"
VIDEO_WITHOUT_SOUND = "without an audio stream"


class FolderContents(NamedTuple):
    audio: list  # paths, in name order
    passed_over: collections.Counter  # why -> how many files
    subfolders_left_out: bool  # (not recursive) it has subfolders


def audio_files_in(folder, recursive):
    """The audio files in folder (and its subfolders when recursive), by
    their extension, and the videos among them that hold sound, in name
    order; hidden files and folders are passed over unseen (among them the
    "._" shadow files some systems leave beside each file)."""
    found, passed_over, subfolders = [], collections.Counter(), False
    for parent, folders, files in os.walk(folder):
        visible = sorted(name for name in folders if not name.startswith("."))
        subfolders = subfolders or (bool(visible) and not recursive)
        folders[:] = visible if recursive else []
        for name in sorted(files):
            extension = os.path.splitext(name)[1].lower()
            path = os.path.join(parent, name)
            if name.startswith("."):
                continue
            if extension in AUDIO_EXTENSIONS or (extension in VIDEO_EXTENSIONS and beatcore.holds_audio(path)):
                found.append(path)
            else:
                passed_over[VIDEO_WITHOUT_SOUND if extension in VIDEO_EXTENSIONS else NOT_AUDIO] += 1
    return FolderContents(found, passed_over, subfolders)


class BatchInput(NamedTuple):
    audio: str
    result_folder: str  # where its result goes


def batch_inputs(paths, out_folder, recursive):
    """Each audio file to analyse, with the folder its result goes to: beside
    it, or under out_folder, in the same subfolders as below a folder given
    as input. Returns them, the errors of folders holding no audio, and how
    many files the folders held that are not audio, by why."""
    inputs, errors, passed_over = [], [], collections.Counter()
    for path in paths:
        if not os.path.isdir(path):
            folder = os.path.dirname(path) if out_folder is None else out_folder
            inputs.append(BatchInput(path, folder))
            continue
        contents = audio_files_in(path, recursive)
        found = contents.audio
        passed_over.update(contents.passed_over)
        if not found:
            hint = " (-r looks in its subfolders too)" if contents.subfolders_left_out else ""
            errors.append(FolderError("cannot read", path, f"the folder holds no audio files{hint}"))
        for audio in found:
            below = os.path.relpath(os.path.dirname(audio), path)
            folder = os.path.dirname(audio) if out_folder is None else os.path.join(out_folder, below)
            inputs.append(BatchInput(audio, folder))
    return inputs, errors, passed_over


def result_name(audio, extension, keep_audio_extension):
    """<name><extension>, or <name>.<audio extension><extension> (song.mp3.beats)."""
    name = os.path.basename(audio)
    return (name if keep_audio_extension else os.path.splitext(name)[0]) + extension


def _path_key(path):
    """Paths that name one file on this system give the same key."""
    return os.path.normcase(os.path.abspath(path))


def batch_jobs(inputs, output_format, bars=False, overwrite=False):
    """For each input, in order, its Job, or the error that stops it: another
    input already writes its result (a file named twice, or two alike in
    different folders, written into one). Inputs that differ only by their
    extension (song.mp3 and song.flac, bound for one folder) keep it in their
    results' names (song.mp3.beats, song.flac.beats), so that neither hides
    the other."""
    extensions = {}
    for audio, folder in inputs:
        stem, extension = os.path.splitext(os.path.basename(audio))
        extensions.setdefault(_path_key(os.path.join(folder, stem)), set()).add(extension)
    entries, claimed = [], {}
    for audio, folder in inputs:
        stem = os.path.splitext(os.path.basename(audio))[0]
        shared = len(extensions[_path_key(os.path.join(folder, stem))]) > 1
        output = str(Path(folder) / result_name(audio, output_format.extension, shared))
        key = _path_key(output)
        if key in claimed:
            entries.append(TrackerError("cannot write the result of", audio,
                                        f"'{output}' is already that of '{claimed[key]}'"))
        else:
            claimed[key] = audio
            entries.append(Job(audio, output, output_format, bars=bars, overwrite=overwrite))
    return entries


def make_folders(output, jobs):
    """Creates -o DIR when missing, and the subfolders the results go to."""
    for folder in [output] + sorted({os.path.dirname(job.output) for job in jobs}):
        try:
            os.makedirs(folder, exist_ok=True)
        except FileExistsError:
            raise TrackerError("cannot write into", folder, "is not a folder") from None
        except OSError as error:
            raise TrackerError("cannot create the folder", folder, _os_reason(error)) from None


def _for_a_worker(entry):
    """A cluster's worker reads files only: not this process's standard input."""
    if isinstance(entry, Job) and entry.audio == STANDARD_INPUT:
        return TrackerError("cannot read", entry.audio, "standard input does not reach a cluster's workers")
    return entry


class Shard(NamedTuple):
    """--shard I/N: of the batch's entries, numbered from 0 in the order it
    lists them, this run takes those whose number leaves I when divided by N."""
    index: int
    count: int

    def select(self, entries):
        return entries[self.index::self.count]


def run_batch(args, stop):
    if args.output is not None and os.path.exists(args.output) and not os.path.isdir(args.output):
        raise TrackerError("cannot write into", args.output, "is not a folder")
    cluster = None if args.scheduler is None else Cluster(args.scheduler)
    try:
        return _run_batch(args, stop, cluster)
    finally:
        if cluster is not None:
            cluster.close()


def _run_batch(args, stop, cluster):
    inputs, failures, passed_over = batch_inputs(args.audio, args.output, args.recursive)
    entries = failures + batch_jobs(inputs, FORMATS[args.format], args.downbeats, args.overwrite)
    if args.shard is not None:
        entries = args.shard.select(entries)
    if cluster is not None:
        entries = [_for_a_worker(entry) for entry in entries]
    jobs = [entry for entry in entries if isinstance(entry, Job)]
    if args.output is not None:
        make_folders(args.output, jobs)
    manifest = None if args.manifest is None else Manifest(args.manifest)
    files = sum(not isinstance(entry, FolderError) for entry in entries)
    progress = Progress(files, sys.stderr.isatty(), passed_over)

    def add(record, of_a_file=True):
        progress.add(record, of_a_file)
        if manifest is not None:
            manifest.add(record)
    try:
        for entry in entries:
            if isinstance(entry, TrackerError):
                add(failure_record(entry.subject, None, entry), not isinstance(entry, FolderError))
        exists = [args.skip_existing and os.path.lexists(job.output) for job in jobs]
        for job in itertools.compress(jobs, exists):
            add(skipped_record(job))
        jobs = [job for job, skip in zip(jobs, exists) if not skip]
        remove_stale_temporaries(job.output for job in jobs)
        on_finished = lambda job, outcome, seconds: add(finished_record(job, outcome, seconds))  # noqa: E731
        if cluster is None:
            run_jobs(jobs, args.jobs, tracker_options(args), on_finished, stop)
        else:
            cluster.run(jobs, args.format, args.overwrite, tracker_options(args), add, stop)
    finally:
        progress.end()
        if manifest is not None:
            manifest.close()
    if stop.requested:
        return EXIT_FAILURE  # main reports the stop instead of a summary
    if manifest is not None and manifest.error is not None:
        report_error(manifest.error)
    report(progress.summary())
    failed = progress.failed or (manifest is not None and manifest.error is not None)
    return EXIT_FAILURE if failed else EXIT_SUCCESS


# --- What became of each input ----------------------------------------------------
# A record per input, of plain values: the progress shows it, the manifest
# keeps it as a JSON line, and a cluster's worker sends it back.

def finished_record(job, outcome, seconds):
    """An analysed input: its Analysis, or the TrackerError that stopped it."""
    if isinstance(outcome, TrackerError):
        return failure_record(job.audio, job.output, outcome, seconds)
    return {"audio": job.audio, "status": "done", "output": job.output, "beats": len(outcome.beats),
            "tempo": outcome.tempo, "seconds": round(seconds, 3)}


def failure_record(audio, output, error, seconds=None):
    record = {"audio": audio, "status": "failed", "output": output, "error": str(error)}
    if seconds is not None:
        record["seconds"] = round(seconds, 3)
    return record


def skipped_record(job):
    return {"audio": job.audio, "status": "skipped", "output": job.output}


class Manifest:
    """--manifest FILE.jsonl: a JSON line per finished input, appended and
    flushed as each finishes, each by one write, so that the lines of several
    runs appending to one file do not mix on a local file system. A manifest
    that cannot be opened stops the batch before any analysis; one that
    fails later is reported at the end, the batch going on without it."""

    def __init__(self, path):
        self.path = path
        self.error = None
        try:
            self._descriptor = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | getattr(os, "O_BINARY", 0),
                                       0o666)
        except OSError as error:
            raise _cannot_write(path, error) from None

    def add(self, record):
        if self._descriptor is None:
            return
        try:
            os.write(self._descriptor, (json.dumps(record) + "\n").encode("utf-8", "surrogateescape"))
        except OSError as error:
            self.error = _cannot_write(self.path, error)
            self.close()

    def close(self):
        if self._descriptor is not None:
            os.close(self._descriptor)
            self._descriptor = None


class Progress:
    """Batch progress on standard error: on a terminal one bar, redrawn as files
    finish; elsewhere (a log, a pipe) one line per finished file."""

    def __init__(self, total, on_terminal, passed_over=None):
        self.total = total
        self.on_terminal = on_terminal
        self.passed_over = passed_over or {}  # why -> how many files of the input folders
        self.done = 0
        self.failures = 0
        self.skips = 0
        self.folder_failures = 0
        self.started = time.monotonic()
        self.bar_length = 0  # characters of the bar now on the terminal
        if on_terminal:
            self._draw_bar()

    def add(self, record, of_a_file=True):
        """Counts and shows a record of what became of one input: a file, or
        a folder that yielded none."""
        status = record["status"]
        if not of_a_file:
            self.folder_failures += 1
            self._line(f"{PROG}: error: {record['error']}")
            if self.on_terminal:
                self._draw_bar()
            return
        self.done += 1
        if status == "failed":
            self.failures += 1
            self._line(f"{PROG}: error: {record['error']}")
            if self.on_terminal:
                self._draw_bar()
            return
        self.skips += status == "skipped"
        if self.on_terminal:
            self._draw_bar()
            return
        if status == "skipped":
            what = "skipped, it exists"
        else:
            tempo = "" if record["tempo"] is None else f", {record['tempo']:.2f} BPM"
            what = f"{record['beats']} beats{tempo}"
        self._line(f"[{self.done}/{self.total}] '{record['audio']}' -> '{record['output']}': {what}")

    def end(self):
        if self.on_terminal:
            sys.stderr.write("\n")
            sys.stderr.flush()

    def summary(self):
        elapsed = time.monotonic() - self.started
        skipped = f"{self.skips} skipped, " if self.skips else ""
        passed_over = ", ".join(f"{count} {why}" for why, count in sorted(self.passed_over.items()))
        folders = self.folder_failures
        return (f"{self.done - self.failures - self.skips} of {self.total} files analysed, "
                f"{skipped}{self.failures} failed, in {elapsed:.1f} s"
                + (f"; passed over: {passed_over}" if passed_over else "")
                + (f"; {folders} folder{'s' * (folders > 1)} without audio files" if folders else ""))

    @property
    def failed(self):
        return bool(self.failures or self.folder_failures)

    def _line(self, text):
        if self.on_terminal:  # clear the bar, print the line; the bar is redrawn below it
            sys.stderr.write("\r" + " " * self.bar_length + "\r")
        print(text, file=sys.stderr, flush=True)

    def _draw_bar(self):
        filled = PROGRESS_BAR_WIDTH * self.done // max(self.total, 1)
        bar = "#" * filled + "." * (PROGRESS_BAR_WIDTH - filled)
        failed = f", {self.failures} failed" if self.failures else ""
        text = f"[{bar}] {self.done}/{self.total} files{failed}"
        self.bar_length = len(text)
        sys.stderr.write("\r" + text)
        sys.stderr.flush()


# --- Command line -------------------------------------------------------------

def positive_int(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number of at least 1, got '{text}'")
    return value


def shard(text):
    """I/N, 0 <= I < N."""
    index, _, count = text.partition("/")
    try:
        value = Shard(int(index), int(count))
    except ValueError:
        value = None
    if value is None or not 0 <= value.index < value.count:
        raise argparse.ArgumentTypeError(f"expected I/N with 0 <= I < N (such as 0/4), got '{text}'")
    return value


class ShowVersion(argparse.Action):
    """--version: the front's version and the core's, which it loads to ask."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, help=None):
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, help=help)

    def __call__(self, parser, _namespace, _values, _option_string=None):
        try:
            load_core()
        except TrackerError as error:
            parser.exit(EXIT_FAILURE, f"{PROG}: error: {error}\n")
        print(f"{PROG} {VERSION} (tracker core {beatcore.version()})")
        parser.exit(EXIT_SUCCESS)


def build_parser():
    parser = argparse.ArgumentParser(
        prog=PROG, description=__doc__.split("\n\n")[0],
        epilog=FORMAT_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action=ShowVersion, help="print the front's and the core's versions")
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--min-bpm", type=float, default=beatcore.DEFAULT_MIN_BPM, metavar="BPM",
                       help=f"slowest tempo considered, in beats per minute "
                            f"(default {beatcore.DEFAULT_MIN_BPM:g})")
    common.add_argument("--max-bpm", type=float, default=beatcore.DEFAULT_MAX_BPM, metavar="BPM",
                       help=f"fastest tempo considered, in beats per minute "
                            f"(default {beatcore.DEFAULT_MAX_BPM:g})")
    activation = common.add_mutually_exclusive_group()
    activation.add_argument("--learned", dest="learned", action="store_true", default=True,
                            help="take the beats from the learned activation (the default)")
    activation.add_argument("--onsets", dest="learned", action="store_false",
                            help="take the beats from the onsets alone: about half the time, "
                                 "weaker on real recordings")
    common.add_argument("--downbeats", action="store_true",
                        help="also find the bars: each beat's number in its bar (1 on the downbeat) "
                             "and the meter, in every format (see below); the beats stay the same")
    common.add_argument("--beats-per-bar", metavar="B[,B...]",
                        help="the bar lengths --downbeats considers, in beats (2 to 12; default "
                             f"{','.join(map(str, beatcore.DEFAULT_BEATS_PER_BAR))}); implies --downbeats")
    common.add_argument("-f", "--format", choices=FORMATS, default=DEFAULT_FORMAT,
                       help=f"what the result looks like (default {DEFAULT_FORMAT}; see below)")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                     title="commands (COMMAND --help tells more)")

    single = commands.add_parser(
        "single", parents=[common],
        help='single [-o OUTPUT] [--tempo] AUDIO: analyse one file; the beats go to OUTPUT, '
             'or to standard output when it is missing or "-"',
        description="Analyses one audio file and writes its beats.\n"
                    "With --tempo and no -o, only the tempo is printed.",
        epilog=FORMAT_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    single.add_argument("-o", "--output", metavar="OUTPUT",
                        help='file to write the beats to (default, or "-": standard output)')
    single.add_argument("--tempo", action="store_true",
                        help="print the global tempo (BPM, two decimals) on standard output; "
                             "nothing when there is no beat")
    single.add_argument("--click", metavar="FILE.wav",
                        help="also write the audio, mixed to mono at half level, with a short click "
                             "on every beat (a higher one on downbeats, with --downbeats; a 16-bit WAV "
                             "file at 44.1 kHz), to check the beats by ear")
    single.add_argument("audio", metavar="AUDIO", help='audio file to analyse ("-": standard input)')
    single.set_defaults(run=run_single, command_parser=single)

    batch = commands.add_parser(
        "batch", parents=[common],
        help="batch AUDIO... [-o DIR] [-j N]: analyse many files, N at a time; "
             "each result is DIR/<name>.beats (.csv, ...), or beside its input",
        description="Analyses audio files N at a time and writes <name>.beats (or the\n"
                    "format's extension) for each.\n"
                    "Progress and a summary go to standard error; a file that fails\n"
                    "does not stop the others, and makes the exit status 1.",
        epilog=FORMAT_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    batch.add_argument("audio", metavar="AUDIO", nargs="+",
                       help="audio files to analyse, or folders: their audio files")
    batch.add_argument("-o", "--output", metavar="DIR",
                       help="folder for the results, created when missing; a folder given as "
                            "input keeps its subfolders there (default: beside each input)")
    batch.add_argument("-r", "--recursive", action="store_true",
                       help="take the audio files of the input folders' subfolders too")
    existing = batch.add_mutually_exclusive_group()
    existing.add_argument("--skip-existing", action="store_true",
                          help="leave out the files whose result exists already (to resume a run)")
    existing.add_argument("--overwrite", action="store_true",
                          help="replace the results that exist already, when they hold beats or nothing "
                               "(never audio or other documents); without it, or --skip-existing, an "
                               "existing file at a result's path fails that input and is left as it is")
    batch.add_argument("-j", "--jobs", metavar="N", type=positive_int, default=os.cpu_count() or 1,
                       help="files analysed at a time "
                            "(default: the number of cores, here %(default)s; "
                            "with --scheduler, the workers' threads decide)")
    batch.add_argument("--manifest", metavar="FILE.jsonl",
                       help="append a JSON line per finished input to FILE.jsonl: audio, status "
                            "(done, failed, skipped), output, beats, tempo, seconds, error")
    batch.add_argument("--shard", metavar="I/N", type=shard,
                       help="take only every N-th input, from the I-th on (counting from 0 in "
                            "the order the inputs are listed): one of N runs sharing a batch")
    batch.add_argument("--scheduler", metavar="ADDRESS",
                       help="run on the Dask cluster whose scheduler is at ADDRESS "
                            "(tcp://HOST:PORT), a task per file; its workers must import this "
                            "front and core from this folder and see the audio and DIR under "
                            "the same paths. Needs python3-distributed")
    batch.set_defaults(run=run_batch, command_parser=batch)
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
    if argv and argv[0] not in COMMANDS and not argv[0].startswith("-") and _names_audio(argv[0]):
        parser.error(f"argument COMMAND: invalid choice: '{argv[0]}' (choose from "
                     f"{', '.join(map(repr, COMMANDS))}); did you mean: single {_shell_word(argv[0])}")
    args = parser.parse_args(argv)
    if getattr(args, "tempo", False) and args.output == STANDARD_OUTPUT:
        args.command_parser.error("--tempo prints on standard output: the result needs -o FILE")
    if getattr(args, "click", None) and args.audio == STANDARD_INPUT:
        args.command_parser.error("--click reads the audio a second time: it needs a file, not standard input")
    return args


COMMANDS = ("single", "batch")


def _names_audio(path):
    return os.path.isfile(path) or os.path.splitext(path)[1].lower() in AUDIO_EXTENSIONS + VIDEO_EXTENSIONS


def _shell_word(text):
    """text as a shell would need it typed."""
    if os.name == "nt":
        return f'"{text}"' if any(c in text for c in " \t&|<>^") else text
    return shlex.quote(text)


def settle_options(args):
    """The tempo range and bar lengths, as the core judges them: one it
    refuses is a usage error of the command, with the core's reason."""
    try:
        check_tempo_range(args.min_bpm, args.max_bpm)
        if args.beats_per_bar is None:
            args.beats_per_bar = beatcore.DEFAULT_BEATS_PER_BAR
        else:
            args.beats_per_bar, args.downbeats = bar_lengths(args.beats_per_bar), True
    except TrackerError as error:
        args.command_parser.error(str(error))


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    stop = StopRequest()
    if threading.current_thread() is threading.main_thread():  # where handlers can be set
        stop.install()
        end_with_launcher(stop)
    try:
        require_binding()
        args = parse_command_line(argv)
        load_core()
        settle_options(args)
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
