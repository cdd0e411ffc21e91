"""A batch on a Dask cluster, one task per file. Imported only with
--scheduler: the front needs nothing beyond the standard library otherwise.
A worker imports the package beatfront from the bin folder, which the task
puts on its path, and runs its job as a local batch does."""

import contextlib
import itertools
import os
import sys
import time

from . import binding
from .binding import BIN_FOLDER, beatcore
from .destination import remove_stale_temporaries
from .errors import TrackerError, os_reason
from .formats import FORMATS
from .jobs import Job, track_file
from .report import failure_record, finished_record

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
    task per file, on workers that import this same front (the package
    beatfront) and core from its bin folder and see the audio and the results under the same paths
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
            raise TrackerError("cannot reach the scheduler", address, os_reason(error)) from None
        except ValueError as error:
            raise TrackerError("cannot reach the scheduler", address, f"not an address ({error})") from None

    def close(self):
        self._client.close()

    def run(self, jobs, tracker_options, add, stop):
        """Runs each job as a task and calls add(record) on this thread as
        each ends. Returns early when a stop is requested: the tasks not yet
        begun are cancelled; one already running finishes on its worker, its
        result whole or not written. The jobs of a batch differ only by their
        paths. tracker_options, a beatcore.Options, travels as a plain dict: a
        worker unpickles the arguments before the task puts beatcore on its
        path."""
        if not jobs:
            return
        task = _task(BIN_FOLDER)
        settings = {"format_name": jobs[0].output_format.name, "overwrite": jobs[0].overwrite,
                    "tracker_options": tracker_options._asdict()}
        waiting = iter(jobs)
        running = {}  # future -> job
        finished = self._distributed.as_completed()

        def submit(count):
            batch = list(itertools.islice(waiting, count))
            if not batch:
                return
            futures = self._client.map(task, [os.path.abspath(job.audio) for job in batch],
                                       [os.path.abspath(job.output) for job in batch],
                                       pure=False, retries=TASK_RETRIES, **settings)
            running.update(zip(futures, batch))
            finished.update(futures)

        try:
            submit(TASKS_IN_FLIGHT)
            while running and stop.goes_on():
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
        if stop.goes_on():  # what killed workers left: every task of the run has ended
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


def _task(bin_folder):
    """The function a worker runs for a file. Being nested, it cannot be
    pickled by reference, so Dask sends it by value (with cloudpickle): a
    worker needs nothing of the front beforehand, only to see bin_folder."""
    def track(audio, output, **settings):
        import importlib
        import sys
        if bin_folder not in sys.path:
            sys.path.insert(0, bin_folder)
        return importlib.import_module("beatfront.cluster").track_on_worker(audio, output, **settings)
    return track


def track_on_worker(audio, output, format_name, overwrite, tracker_options):
    """One job of a batch on a cluster's worker, run as a local batch runs it
    (a core handle costs microseconds to open); returns its record.
    tracker_options: the fields of a beatcore.Options, which the front's own
    tracker accepted."""
    job = Job(audio, output, FORMATS[format_name], bars=tracker_options["bars"], overwrite=overwrite)
    started = time.monotonic()
    try:
        binding.require_binding()
        binding.load_core()
        with beatcore.Tracker(beatcore.Options(**tracker_options)) as tracker:
            outcome = track_file(tracker, job)
    except TrackerError as error:
        outcome = error
    return finished_record(job, outcome, time.monotonic() - started)
