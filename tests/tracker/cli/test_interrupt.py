"""Ctrl+C, or a request to terminate: status 128 + the signal's number, no
output file, no temporary file left behind, whenever the signal comes."""

import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

import cli_support as support

# A long file, made quickly by repeating a clip: its analysis lasts long
# enough to be interrupted in the middle.
CLIP_S = 30
REPEATS = 60
LOW_RATE_HZ = 22050  # half the data to write, and the resampler runs too
POLL_S = 0.01
EXIT_SIGNALLED = 128
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT)
# The process-group test: a short song, interrupted this many times at random
# moments of the tracker's life, from its first line to its exit.
# Its first run, timed, says how long it lives; a run that ends before its
# signal (the first was slowed by a busy machine) makes the next aim earlier.
SHORT_CLIP_S = 90
GROUP_INTERRUPTS = 30
MAX_ATTEMPTS = 3 * GROUP_INTERRUPTS
SHRINK = 0.75
HANG_TIMEOUT_S = 60  # far beyond any clean stop: a run still going by then hangs
SIGTERM_BIT = 1 << (signal.SIGTERM - 1)  # in /proc/PID/status's mask of caught signals

_fixtures = None


def setUpModule():
    global _fixtures
    support.require_build()
    _fixtures = Path(tempfile.mkdtemp(prefix="tracker-interrupt-"))
    support.synthesise("drums", _fixtures / "long.wav", 120, CLIP_S,
                       "--repeat", str(REPEATS), "--rate", str(LOW_RATE_HZ))
    shutil.copy(_fixtures / "long.wav", _fixtures / "long-too.wav")
    support.synthesise("drums", _fixtures / "short.wav", 120, SHORT_CLIP_S)


def tearDownModule():
    shutil.rmtree(_fixtures, ignore_errors=True)


def start_tracker(*arguments):
    # Python turns SIGINT into KeyboardInterrupt only where it is not ignored,
    # and a test runner may have inherited it ignored.
    def default_signals():
        for number in STOP_SIGNALS:
            signal.signal(number, signal.SIG_DFL)
    return subprocess.Popen([sys.executable, str(support.TRACKER), *map(os.fspath, arguments)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=default_signals)


def wait_for_temporary_file(folder, process, test, known=()):
    """The temporary result is made before the analysis starts: once it is
    there, the tracker is analysing. Returns its name (one not in known)."""
    deadline = time.monotonic() + support.RUN_TIMEOUT_S
    while not set(support.temporary_files(folder)) - set(known):
        if process.poll() is not None:
            test.fail(f"the tracker ended before it could be interrupted: {process.communicate()[1]}")
        test.assertLess(time.monotonic(), deadline)
        time.sleep(POLL_S)
    return (set(support.temporary_files(folder)) - set(known)).pop()


@unittest.skipIf(os.name != "posix", "sends SIGINT")
class Interrupt(support.TempDirTestCase):
    def stop(self, process, number=signal.SIGINT):
        process.send_signal(number)
        _, stderr = process.communicate(timeout=support.RUN_TIMEOUT_S)
        self.assertEqual(process.returncode, EXIT_SIGNALLED + number, stderr)
        self.assertNotIn("Traceback", stderr)

    def test_single_leaves_no_output(self):
        for number in STOP_SIGNALS:
            with self.subTest(signal=signal.Signals(number).name):
                output = self.dir / "long.beats"
                process = start_tracker("single", "-o", output, _fixtures / "long.wav")
                wait_for_temporary_file(self.dir, process, self)
                self.stop(process, number)
                self.assertEqual(sorted(os.listdir(self.dir)), [])

    def test_batch_cancels_every_running_analysis(self):
        process = start_tracker("batch", _fixtures / "long.wav", _fixtures / "long-too.wav",
                                "-o", self.dir, "-j", "2")
        wait_for_temporary_file(self.dir, process, self)
        self.stop(process)
        self.assertEqual(support.temporary_files(self.dir), [])
        self.assertEqual(sorted(os.listdir(self.dir)), [], "no analysis should have finished")


@unittest.skipIf(os.name != "posix", "sends SIGKILL")
class KilledOutright(support.TempDirTestCase):
    def test_the_next_run_of_a_target_removes_its_stale_temporary_files_only(self):
        """SIGKILL leaves the temporary file; a later run writing the same
        result removes it, and leaves those of other results alone."""
        stale = {}
        for name in ("song.beats", "other.beats"):
            process = start_tracker("single", "-o", self.dir / name, _fixtures / "long.wav")
            stale[name] = wait_for_temporary_file(self.dir, process, self, known=stale.values())
            process.kill()
            process.communicate()
        result = support.run_tracker("single", "-o", self.dir / "song.beats", _fixtures / "short.wav")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(support.temporary_files(self.dir), [stale["other.beats"]])


def start_launcher(audio, output):
    """trackbeats in a process group of its own, as a shell runs a job. The
    output's folder must hold nothing else: any shim the launcher's
    environment needs goes one folder up."""
    return subprocess.Popen([support.TRACKBEATS, os.fspath(audio), os.fspath(output)], cwd=support.BIN_DIR,
                            env=support.launcher_environment(Path(output).parent.parent), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True,
                            preexec_fn=lambda: [signal.signal(n, signal.SIG_DFL) for n in STOP_SIGNALS])


def tracker_under(launcher, test):
    """The pid of the tracker trackbeats started, once it handles stop signals."""
    deadline = time.monotonic() + support.RUN_TIMEOUT_S
    while True:
        test.assertIsNone(launcher.poll(), "trackbeats ended before its tracker could be found")
        test.assertLess(time.monotonic(), deadline)
        try:
            children = Path(f"/proc/{launcher.pid}/task/{launcher.pid}/children").read_text().split()
            if children:
                pid = int(children[0])
                if SIGTERM_BIT & int(_status_field(pid, "SigCgt"), 16):
                    return pid
        except OSError:  # between fork and exec, or gone
            pass
        time.sleep(POLL_S / 10)


def _status_field(pid, name):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split()[1]
    raise OSError(f"no {name} for {pid}")


def has_ended(pid):
    try:
        return _status_field(pid, "State") in ("Z", "X")  # a zombie has ended
    except OSError:
        return True


@unittest.skipUnless(sys.platform.startswith("linux") and support.TRACKBEATS,
                     "needs Linux's /proc and trackbeats")
class ThroughTheLauncher(support.TempDirTestCase):
    def setUp(self):
        super().setUp()
        self.results = self.dir / "results"
        self.results.mkdir()
    def test_process_group_sigint_at_any_moment(self):
        """What a shell's Ctrl+C or a supervisor sends: every process of the
        job gets SIGINT, the tracker once from the terminal and once passed
        on. Each stop must be clean: status 130, no traceback, no temporary
        file, no partial result, and no hang."""
        output = self.results / "short.beats"
        whole = self.run_to_the_end(output)
        lifetime = whole["seconds"]
        interrupted = attempts = 0
        while interrupted < GROUP_INTERRUPTS:
            attempts += 1
            self.assertLessEqual(attempts, MAX_ATTEMPTS, "most signals should land while it runs")
            with self.subTest(attempt=attempts):
                launcher = start_launcher(_fixtures / "short.wav", output)
                tracker_under(launcher, self)
                time.sleep(random.uniform(0, lifetime))
                if launcher.poll() is None:
                    os.killpg(launcher.pid, signal.SIGINT)
                else:  # the first run was slower than this one: aim earlier
                    lifetime *= SHRINK
                try:
                    _, stderr = launcher.communicate(timeout=HANG_TIMEOUT_S)
                except subprocess.TimeoutExpired:
                    os.killpg(launcher.pid, signal.SIGKILL)
                    self.fail("the tracker hung after SIGINT")
                self.assertNotIn("Traceback", stderr)
                self.assertEqual(support.temporary_files(self.results), [])
                if launcher.returncode == 0:  # it had finished before the signal
                    self.assertEqual(output.read_bytes(), whole["beats"])
                else:
                    interrupted += 1
                    self.assertEqual(launcher.returncode, EXIT_SIGNALLED + signal.SIGINT, stderr)
                    if output.exists():  # the result was complete before the stop
                        self.assertEqual(output.read_bytes(), whole["beats"])
                if output.exists():
                    output.unlink()

    def run_to_the_end(self, output):
        launcher = start_launcher(_fixtures / "short.wav", output)
        tracker_under(launcher, self)
        started = time.monotonic()
        _, stderr = launcher.communicate(timeout=support.RUN_TIMEOUT_S)
        self.assertEqual(launcher.returncode, 0, stderr)
        whole = {"seconds": time.monotonic() - started, "beats": output.read_bytes()}
        output.unlink()
        return whole

    def test_a_killed_launcher_takes_the_tracker_with_it(self):
        """SIGKILL cannot be passed on: the tracker learns of it from the
        system and stops cleanly instead of writing a result nobody waits for."""
        output = self.results / "long.beats"
        launcher = start_launcher(_fixtures / "long.wav", output)
        tracker = tracker_under(launcher, self)
        wait_for_temporary_file(self.results, launcher, self)
        launcher.kill()
        launcher.wait()
        deadline = time.monotonic() + HANG_TIMEOUT_S
        while not has_ended(tracker):
            self.assertLess(time.monotonic(), deadline, "the tracker outlived its launcher")
            time.sleep(POLL_S)
        self.assertEqual(sorted(os.listdir(self.results)), [])


if __name__ == "__main__":
    unittest.main()
