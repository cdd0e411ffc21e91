"""Jobs on local threads, each with its own core handle (ctypes releases the
interpreter lock during the analysis, so they run in parallel)."""

import queue
import threading
import time

from .binding import beatcore
from .errors import Cancelled, TrackerError
from .jobs import track_file
from .stopping import WAIT_STEP_S


class _Work:
    """Whether the workers go on: not once a stop is requested, nor once a
    bug on one thread has halted the others."""

    def __init__(self, stop):
        self._stop = stop
        self._halted = threading.Event()

    def goes_on(self):
        return self._stop.goes_on() and not self._halted.is_set()

    def halt(self):
        self._halted.set()


def run_jobs(jobs, worker_count, tracker, on_finished, stop):
    """Runs track_file for each Job on worker_count threads, each with its own
    core handle: the first tracker (the caller's, left open), the others
    opened like it. Calls on_finished(job, outcome, seconds) on this
    thread as each ends: the beatcore.Analysis, or the TrackerError, and the
    time it took. Returns early, once every worker has cleaned up, when a stop
    is requested."""
    if not jobs:
        return
    waiting = queue.Queue()
    for job in jobs:
        waiting.put(job)
    finished = queue.Queue()
    work = _Work(stop)

    def serve(tracker):
        while work.goes_on():
            try:
                job = waiting.get_nowait()
            except queue.Empty:
                return
            started = time.monotonic()
            outcome = attempt(tracker, job)
            finished.put((job, outcome, time.monotonic() - started))

    def attempt(tracker, job):
        try:
            return track_file(tracker, job, work)
        except Exception as error:  # shown by the main thread, a bug's traceback included
            return error

    opened = []
    try:
        for _ in range(min(worker_count, len(jobs)) - 1):
            opened.append(stop.open_tracker(tracker.options))
    except beatcore.CoreError as error:  # out of memory
        for extra in opened:
            stop.close_tracker(extra)
        for job in jobs:  # every job would fail alike
            on_finished(job, TrackerError("cannot analyse", job.audio, str(error)), 0.0)
        return
    workers = [threading.Thread(target=serve, args=(each,), daemon=True) for each in [tracker] + opened]
    for worker in workers:
        worker.start()
    bug = None
    try:
        remaining = len(jobs)
        while remaining and work.goes_on():
            try:
                job, outcome, seconds = finished.get(timeout=WAIT_STEP_S)
            except queue.Empty:
                continue
            remaining -= 1
            if isinstance(outcome, Cancelled):
                continue
            if isinstance(outcome, Exception) and not isinstance(outcome, TrackerError):
                bug = outcome
                work.halt()
                continue
            on_finished(job, outcome, seconds)
    finally:
        _wait_for_workers(workers, stop)
        for extra in opened:
            stop.close_tracker(extra)
    if bug is not None:
        raise bug


def _wait_for_workers(workers, stop):
    """Waits for every worker to end. While stopping, cancels again each step:
    that also catches an analysis that started after the first cancel."""
    for worker in workers:
        while worker.is_alive():
            if not stop.goes_on():
                stop.cancel_all()
            worker.join(WAIT_STEP_S)
