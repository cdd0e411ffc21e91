"""batch --scheduler: the same batch on a real Dask cluster (a scheduler and
two single-threaded workers on 127.0.0.1) gives the same results as a local
run, loses nothing when a worker is killed mid-file, stops cleanly on
Ctrl+C; a scheduler that cannot be reached, or a Python without Dask, is one
line and status 1."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

import cli_support as support

sys.path.insert(0, str(Path(support.BEATSYNTH).parent))
import dask_cluster  # noqa: E402 (from tools/, beside beatsynth)

SONGS = 40
SONG_S = 6
KINDS = ("drums", "song", "click", "waltz")
# One long file among them, first in name order so that it starts at once:
# its decoding keeps it open on a worker long enough to kill that worker.
LONG_CLIP_S = 30
LONG_REPEATS = 20
LONG_RATE_HZ = 22050
WORKERS = 2
EXIT_INTERRUPTED = 128 + signal.SIGINT
POLL_S = 0.01
KILL_ATTEMPTS = 3  # batches started to catch a worker reading the long file
UNREACHABLE_TIMEOUT = "2s"  # Dask's connect timeout for the unreachable scheduler

_fixtures = None
_python = None  # an interpreter with Dask, for the client


def setUpModule():
    global _fixtures, _python
    support.require_build()
    _python = dask_cluster.dask_python()
    _fixtures = Path(tempfile.mkdtemp(prefix="tracker-cluster-"))
    songs = _fixtures / "songs"
    songs.mkdir()
    support.synthesise_all([(KINDS[n % len(KINDS)], songs / f"song{n:02}.wav", 70 + 3 * n, SONG_S)
                            for n in range(SONGS)])
    support.synthesise("drums", songs / "a-long.wav", 120, LONG_CLIP_S,
                       "--repeat", str(LONG_REPEATS), "--rate", str(LONG_RATE_HZ))
    result = support.run_tracker("batch", songs, "-o", _fixtures / "local")
    assert result.returncode == 0, result.stderr


def tearDownModule():
    shutil.rmtree(_fixtures, ignore_errors=True)


def local_results():
    return {path.name: path.read_bytes() for path in (_fixtures / "local").iterdir()}


def results_in(folder):
    return {path.name: path.read_bytes() for path in Path(folder).iterdir() if not path.name.startswith(".")}


def dask_missing():
    if _python is None:
        return "python3-distributed is missing (scripts/install-deps.sh installs it)"
    missing = dask_cluster.missing_commands()
    return f"{', '.join(missing)} not on PATH (python3-distributed)" if missing else None


def open_files(pid):
    try:
        return [os.readlink(entry) for entry in Path(f"/proc/{pid}/fd").iterdir()]
    except OSError:  # it ended, or one of its files closed while listed
        return []


class ClusterTestCase(support.TempDirTestCase):
    """A cluster of WORKERS workers for the class's tests."""
    scheduler_environment = None

    @classmethod
    def setUpClass(cls):
        reason = dask_missing()
        if reason:
            raise unittest.SkipTest(reason)
        cls.cluster_dir = Path(tempfile.mkdtemp(prefix="tracker-dask-"))
        cls.cluster = dask_cluster.LocalCluster(cls.cluster_dir, WORKERS, cls.scheduler_environment).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()
        shutil.rmtree(cls.cluster_dir, ignore_errors=True)

    def batch_arguments(self, *extra):
        """Relative paths, read against the client's folder: the workers are elsewhere."""
        return [_python, support.TRACKER, "batch", "songs", "-o", self.dir / "results",
                "--scheduler", self.cluster.address, *extra]

    def start_batch(self, *extra, env=None):
        return subprocess.Popen(self.batch_arguments(*extra), cwd=_fixtures, text=True, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))

    def batch_with_a_worker_killed(self, then=lambda: None, env=None):
        """Starts the batch, SIGKILLs the worker that is decoding the long
        file (leaving its temporary file) and calls then() at once. On a
        loaded machine the worker may be done with the file before it is
        seen: the batch then runs again, from an empty results folder."""
        audio = str(_fixtures / "songs" / "a-long.wav")
        for _ in range(KILL_ATTEMPTS):
            batch = self.start_batch(env=env)
            busy = self.worker_reading(audio, batch)
            if busy is not None:
                os.kill(busy, signal.SIGKILL)
                then()
                self.assertNotEqual(support.temporary_files(self.dir / "results"), [],
                                    "the killed worker left its temporary file")
                return batch
            batch.communicate(timeout=support.RUN_TIMEOUT_S)
            shutil.rmtree(self.dir / "results", ignore_errors=True)
        self.fail(f"the batch ended before a worker could be killed, {KILL_ATTEMPTS} times")

    def worker_reading(self, audio, batch):
        """The worker that holds audio open, or None once the batch has ended."""
        deadline = time.monotonic() + support.RUN_TIMEOUT_S
        while batch.poll() is None:
            busy = [pid for pid in self.cluster.worker_pids() if audio in open_files(pid)]
            if busy:
                return busy[0]
            self.assertLess(time.monotonic(), deadline)
            time.sleep(POLL_S)
        return None


class OnACluster(ClusterTestCase):
    def test_results_and_manifest_as_from_a_local_run(self):
        manifest = self.dir / "run.jsonl"
        process = self.start_batch("--manifest", manifest)
        _, stderr = process.communicate(timeout=support.RUN_TIMEOUT_S)
        self.assertEqual(process.returncode, 0, stderr)
        self.assertEqual(results_in(self.dir / "results"), local_results())
        self.assertEqual(support.temporary_files(self.dir / "results"), [])
        self.assertIn(f"{SONGS + 1} of {SONGS + 1} files analysed, 0 failed", stderr)
        records = [json.loads(line) for line in manifest.read_text().splitlines()]
        self.assertEqual(sorted(Path(record["audio"]).name for record in records),
                         sorted(path.name for path in (_fixtures / "songs").glob("*.wav")))
        for record in records:
            self.assertEqual(record["status"], "done")
            self.assertEqual(record["output"], str(self.dir / "results" / (Path(record["audio"]).stem + ".beats")))
            self.assertGreater(record["seconds"], 0)

    def test_a_worker_killed_mid_file_loses_nothing(self):
        results = self.dir / "results"
        process = self.batch_with_a_worker_killed()
        _, stderr = process.communicate(timeout=support.RUN_TIMEOUT_S)
        self.assertEqual(process.returncode, 0, stderr)
        self.assertEqual(results_in(results), local_results())
        self.assertEqual(support.temporary_files(results), [])

    def test_ctrl_c_cancels_what_has_not_begun(self):
        results = self.dir / "results"
        process = self.start_batch()
        deadline = time.monotonic() + support.RUN_TIMEOUT_S
        while not results.is_dir() or not results_in(results):
            self.assertIsNone(process.poll(), "the batch ended before it could be interrupted")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(POLL_S)
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=support.RUN_TIMEOUT_S)
        self.assertEqual(process.returncode, EXIT_INTERRUPTED, stderr)
        self.assertNotIn("Traceback", stderr)
        self.assertTrue(stderr.endswith("DBNBeatTracker.py: interrupted\n"), stderr)
        while support.temporary_files(results):  # the tasks already running finish on their workers
            self.assertLess(time.monotonic(), deadline)
            time.sleep(POLL_S)
        written, expected = results_in(results), local_results()
        self.assertLess(len(written), len(expected), "nothing was cancelled")
        for name, content in written.items():
            self.assertEqual(content, expected[name], name)


class WhereEveryWorkerDies(ClusterTestCase):
    """A scheduler that gives up on a task at its first worker's death."""
    scheduler_environment = {"DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES": "0"}

    def test_its_inputs_fail_and_the_others_go_on(self):
        """The dead worker's file fails, and so may the next one the
        scheduler had handed it; each with one line, the rest written."""
        process = self.batch_with_a_worker_killed()
        _, stderr = process.communicate(timeout=support.RUN_TIMEOUT_S)
        self.assertEqual(process.returncode, 1, stderr)
        failed = []
        for line in support.error_lines(stderr):
            match = re.fullmatch(f"{support.ERROR_PREFIX}cannot analyse 'songs/(.*)\\.wav': every worker that "
                                 r"took it died while analysing it \(too little memory\?\)", line)
            self.assertIsNotNone(match, line)
            failed.append(match.group(1) + ".beats")
        self.assertIn("a-long.beats", failed)
        self.assertLessEqual(len(failed), 2, stderr)
        expected = {name: content for name, content in local_results().items() if name not in failed}
        self.assertEqual(results_in(self.dir / "results"), expected)
        self.assertEqual(support.temporary_files(self.dir / "results"), [])


class WhenTheSchedulerIsLost(ClusterTestCase):
    def test_one_line_and_the_results_so_far_stay(self):
        environment = dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT=UNREACHABLE_TIMEOUT)
        process = self.batch_with_a_worker_killed(then=self.cluster.kill_scheduler, env=environment)
        _, stderr = process.communicate(timeout=support.RUN_TIMEOUT_S)
        self.assertEqual(process.returncode, 1, stderr)
        self.assertNotIn("Traceback", stderr)
        self.assertEqual(support.error_lines(stderr),
                         [f"{support.ERROR_PREFIX}lost the scheduler '{self.cluster.address}': the connection to "
                          "it broke; --skip-existing resumes the batch"])
        expected = local_results()
        for name, content in results_in(self.dir / "results").items():
            self.assertEqual(content, expected[name], name)


class WithoutACluster(support.TempDirTestCase):
    def test_a_scheduler_that_cannot_be_reached(self):
        reason = dask_missing()
        if reason:
            self.skipTest(reason)
        with socket.socket() as probe:  # a port nothing listens on
            probe.bind(("127.0.0.1", 0))
            address = f"tcp://127.0.0.1:{probe.getsockname()[1]}"
        environment = dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT=UNREACHABLE_TIMEOUT)
        result = support.run_tracker("batch", _fixtures / "songs", "-o", self.dir, "--scheduler", address,
                                     python=_python, env=environment)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertTrue(result.stderr.startswith(f"{support.ERROR_PREFIX}cannot reach the scheduler '{address}': "),
                        result.stderr)
        self.assertEqual(os.listdir(self.dir), [])

    def test_a_python_without_dask(self):
        """-S leaves out the site packages, Dask among them."""
        result = subprocess.run([sys.executable, "-S", str(support.TRACKER), "batch", str(_fixtures / "songs"),
                                 "-o", str(self.dir), "--scheduler", "tcp://127.0.0.1:1"],
                                capture_output=True, text=True, timeout=support.RUN_TIMEOUT_S)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertIn("--scheduler needs the python3-distributed package", result.stderr)
        self.assertEqual(os.listdir(self.dir), [])


if __name__ == "__main__":
    unittest.main()
