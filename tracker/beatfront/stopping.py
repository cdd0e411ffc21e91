"""Stop signals (Ctrl+C, SIGTERM, ...) turned into a request that the work
checks at its own safe points, and the tracker's end with the launcher."""

import ctypes
import os
import signal
import sys

from .binding import beatcore

# Signals that stop the tracker as Ctrl+C does, cleaning up (where the
# platform has them). DBNBeatTracker.py holds the same ones from its first line.
STOP_SIGNAL_NAMES = ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT")

# Waits for the work (threads, a FIFO's reader) are steps this long, so that a
# stop is seen promptly on every platform (a lock wait without a timeout
# cannot be interrupted on Windows).
WAIT_STEP_S = 0.1

# The launcher that runs the front as `single -o OUTPUT AUDIO`; on Linux the
# tracker ends when it does (see end_with_launcher).
LAUNCHER_NAME = "trackbeats"
PR_SET_PDEATHSIG = 1  # prctl's request, from <linux/prctl.h>


class StopRequest:
    """The handler raises nothing, takes no lock and only cancels the running
    analyses, so a signal can never break a lock, a queue or a cleanup half
    way, whenever it comes. Python runs handlers on the main thread only,
    which is also the only thread that opens and closes core handles: a
    handle being cancelled is never freed."""

    def __init__(self):
        self.signal_number = None
        self._trackers = []  # the open core handles

    @property
    def requested(self):
        return self.signal_number is not None

    def goes_on(self):
        return self.signal_number is None

    def install(self, early_stops=None):
        """Takes over the stop signals the caller has not set ignored, and
        those that early_stops (the entry point's handler until now) noted."""
        ours = (signal.SIG_DFL, signal.default_int_handler) + ((early_stops,) if early_stops else ())
        for number in _stop_signal_numbers():
            if signal.getsignal(number) in ours:
                signal.signal(number, self.on_signal)
        for number in getattr(early_stops, "numbers", ()):
            self.on_signal(number, None)

    def on_signal(self, number, _frame):
        if self.signal_number is None:
            self.signal_number = number
        self.cancel_all()

    def cancel_all(self):
        for tracker in tuple(self._trackers):
            tracker.cancel()

    def open_tracker(self, options):
        """A core handle tracking with options (a beatcore.Options), cancelled
        with the others on a stop. Raises beatcore.CoreError."""
        tracker = beatcore.Tracker(options)
        self._trackers.append(tracker)
        return tracker

    def close_tracker(self, tracker):
        self._trackers.remove(tracker)  # before the close: never cancel a freed handle
        tracker.close()


class _Unstoppable:
    """The work of a cluster's task, which Dask cancels from outside."""

    @staticmethod
    def goes_on():
        return True


UNSTOPPABLE = _Unstoppable()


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
        stop.on_signal(signal.SIGTERM, None)
