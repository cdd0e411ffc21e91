"""Ctrl+C, or a request to terminate: status 128 + the signal's number, no
output file, no temporary file left behind."""

import os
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
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)

_fixtures = None


def setUpModule():
    global _fixtures
    support.require_build()
    _fixtures = Path(tempfile.mkdtemp(prefix="tracker-interrupt-"))
    support.synthesise("drums", _fixtures / "long.wav", 120, CLIP_S,
                       "--repeat", str(REPEATS), "--rate", str(LOW_RATE_HZ))
    shutil.copy(_fixtures / "long.wav", _fixtures / "long-too.wav")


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


def wait_for_temporary_file(folder, process, test):
    """The temporary result is made before the analysis starts: once it is
    there, the tracker is analysing."""
    deadline = time.monotonic() + support.RUN_TIMEOUT_S
    while not support.temporary_files(folder):
        if process.poll() is not None:
            test.fail(f"the tracker ended before it could be interrupted: {process.communicate()[1]}")
        test.assertLess(time.monotonic(), deadline)
        time.sleep(POLL_S)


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


if __name__ == "__main__":
    unittest.main()
