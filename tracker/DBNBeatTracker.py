#!/usr/bin/env python3
"""Finds the beats in music and writes their times, one a line.

    python DBNBeatTracker.py single [-o OUTPUT] [--downbeats] AUDIO
    python DBNBeatTracker.py batch AUDIO... [-o DIR] [-j N] [--scheduler ADDRESS]

The program trackbeats runs. The front is the package beatfront beside this
script; the analysis is done by the tracker core, a shared library also
beside it (libbeatcore.so, beatcore.dll or libbeatcore.dylib), reached
through beatcore.py. Standard library only.
"""

import signal


class EarlyStops:
    """Holds the stop signals from the first line of the script on, so that
    one arriving during the imports is neither lost nor a traceback: it is
    only noted, for the front's handler (beatfront.stopping) to take over."""
    NAMES = ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT")  # beatfront.stopping's STOP_SIGNAL_NAMES

    def __init__(self):
        self.numbers = []
        for name in self.NAMES:
            number = getattr(signal, name, None)
            if number is not None and signal.getsignal(number) in (signal.SIG_DFL, signal.default_int_handler):
                signal.signal(number, self)

    def __call__(self, number, _frame):
        self.numbers.append(number)


if __name__ == "__main__":
    early_stops = EarlyStops()
    import sys
    try:
        from beatfront.cli import main
    except ModuleNotFoundError as error:
        if error.name != "beatfront":
            raise
        from pathlib import Path
        sys.exit(f"DBNBeatTracker.py: error: cannot load the front '{Path(__file__).resolve().parent / 'beatfront'}': "
                 "it is not beside DBNBeatTracker.py")
    sys.exit(main(early_stops=early_stops))
