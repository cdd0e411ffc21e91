"""The tracker core, reached through beatcore.py (beside this package): its
loading and its failures as one-line TrackerErrors."""

import os

from . import PROG
from .errors import Cancelled, TrackerError

try:  # the core's binding, in the folder above this package
    import beatcore
except ImportError as _error:
    beatcore, _IMPORT_ERROR = None, _error

BIN_FOLDER = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))


def require_binding():
    """beatcore.py, beside the front, or one line naming where it must be."""
    if beatcore is None:
        raise TrackerError("cannot load the tracker core", os.path.join(BIN_FOLDER, "beatcore.py"),
                           f"cannot import it ({_IMPORT_ERROR}; it is built beside {PROG})")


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


def write_click_track(tracker, path, audio, click):
    """The analysed audio with a click on each beat, written by the core to
    path (the click track's temporary file); a failure names the audio or the
    click track as the user named it."""
    try:
        tracker.write_click_track(path)
    except beatcore.CoreError as error:
        if error.status == beatcore.ERROR_CANCELLED:
            raise Cancelled() from None
        if error.status in beatcore.UNREADABLE_FILE:
            raise TrackerError("cannot read", audio, error.reason) from None
        raise TrackerError("cannot write", click, error.reason) from None


def bar_lengths(text):
    """--beats-per-bar's list, "3,4", as numbers; the core judges them."""
    try:
        return tuple(int(field) for field in text.split(","))
    except ValueError:
        raise TrackerError("bad beats per bar", text,
                           "expected whole numbers separated by commas, such as 3,4") from None
