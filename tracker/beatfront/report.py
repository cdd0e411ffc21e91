"""What the user is told: error lines, a batch's progress, summary and
manifest, and the exit status, computed in one place. A record of plain
values tells what became of each input: the progress shows it, the manifest
keeps it as a JSON line, and a cluster's worker sends it back."""

import os
import signal
import sys
import time

from . import PROG
from .errors import TrackerError, cannot_write
from .formats import grid_notes

EXIT_SUCCESS = 0
EXIT_FAILURE = 1
EXIT_SIGNALLED = 128  # plus the signal's number, as a shell reports a program a signal ended
PROGRESS_BAR_WIDTH = 30  # characters


def say(message):
    print(f"{PROG}: {message}", file=sys.stderr, flush=True)


def error_line(error):
    return f"{PROG}: error: {error}"


def report_error(error):
    print(error_line(error), file=sys.stderr, flush=True)


def exit_status(failed, stop):
    """The status a run ends with: 128 + N when signal N stopped it (told
    instead of a summary), else 1 when anything failed."""
    if stop.requested:
        say("interrupted" if stop.signal_number == signal.SIGINT else "stopped")
        return EXIT_SIGNALLED + stop.signal_number
    return EXIT_FAILURE if failed else EXIT_SUCCESS


def finished_record(job, outcome, seconds):
    """An analysed input: its Analysis, or the TrackerError that stopped it."""
    if isinstance(outcome, TrackerError):
        return failure_record(job.audio, job.output, outcome, seconds)
    record = {"audio": job.audio, "status": "done", "output": job.output, "beats": len(outcome.beats),
              "tempo": outcome.tempo, "seconds": round(seconds, 3)}
    notes = grid_notes(outcome)
    if notes:
        record["notes"] = notes
    return record


def note_line(audio, note):
    return f"{PROG}: note: '{audio}': {note}"


def report_note(audio, note):
    print(note_line(audio, note), file=sys.stderr, flush=True)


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
            raise cannot_write(path, error) from None

    def add(self, record):
        if self._descriptor is None:
            return
        import json  # here: a manifest is batch's alone
        try:
            os.write(self._descriptor, (json.dumps(record) + "\n").encode("utf-8", "surrogateescape"))
        except OSError as error:
            self.error = cannot_write(self.path, error)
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
            self._line(error_line(record['error']))
            if self.on_terminal:
                self._draw_bar()
            return
        self.done += 1
        if status == "failed":
            self.failures += 1
            self._line(error_line(record['error']))
            if self.on_terminal:
                self._draw_bar()
            return
        self.skips += status == "skipped"
        for note in record.get("notes", ()):
            self._line(note_line(record["audio"], note))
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
