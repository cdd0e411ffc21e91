"""Shared by the DBNBeatTracker.py tests: where the build put things, audio
fixtures made with tools/beatsynth.py, running the tracker, beat scoring.

CTest hands the locations over in the environment:
    TRACKER_BIN_DIR  the build's bin folder (DBNBeatTracker.py beside libbeatcore.so)
    TRACKBEATS       the trackbeats executable
    BEATSYNTH        tools/beatsynth.py
The tests run under the interpreter CTest found as `python`, and run the
tracker with that same interpreter.
"""

import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import wave
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

BIN_DIR = Path(os.environ.get("TRACKER_BIN_DIR", "."))
TRACKER = BIN_DIR / "DBNBeatTracker.py"
BINDING = BIN_DIR / "beatcore.py"
TRACKBEATS = os.environ.get("TRACKBEATS", "")
BEATSYNTH = os.environ.get("BEATSYNTH", "")

ERROR_PREFIX = "DBNBeatTracker.py: error: "
# One beat a line: seconds with exactly three decimals.
BEAT_LINE = re.compile(r"\d+\.\d{3}\n")

TOLERANCE_S = 0.07  # the usual beat-tracking window: +-70 ms
MIN_F_MEASURE = 0.95
# Generous: an analysis takes well under a second, but sanitiser builds are slow.
RUN_TIMEOUT_S = 300

SAMPLE_RATE = 44100
SAMPLE_WIDTH = 2  # bytes: 16-bit PCM
FULL_SCALE = 32767


def require_build():
    """Fails, rather than skips, when the build is not where CTest said."""
    if not TRACKER.is_file():
        raise AssertionError(f"{TRACKER} not found: run the tests through CTest (TRACKER_BIN_DIR)")


def run_tracker(*arguments, script=TRACKER, cwd=None, timeout=RUN_TIMEOUT_S):
    """Runs DBNBeatTracker.py from the build; returns the CompletedProcess (text)."""
    return subprocess.run([sys.executable, str(script), *map(os.fspath, arguments)],
                          cwd=cwd, capture_output=True, timeout=timeout, text=True,
                          errors="backslashreplace")


def launcher_environment(folder):
    """The environment to run trackbeats in. Under a sanitiser build the core
    needs the sanitiser runtime preloaded into python, but trackbeats carries
    its own copy and refuses a second: so trackbeats runs without the preload
    and finds, first on PATH, a `python` that sets it and runs this interpreter."""
    environment = dict(os.environ)
    preload = environment.pop("LD_PRELOAD", None)
    if preload:
        shim = Path(folder) / "python"
        shim.write_text(f'#!/bin/sh\nLD_PRELOAD="{preload}" exec "{sys.executable}" "$@"\n')
        shim.chmod(0o755)
        environment["PATH"] = f"{folder}{os.pathsep}{environment.get('PATH', '')}"
    return environment


def synthesise(kind, wav, bpm, seconds, *extra):
    """Writes wav and its true beats (<stem>.beats) with beatsynth; returns wav."""
    subprocess.run([sys.executable, BEATSYNTH, kind, os.fspath(wav), "--bpm", str(bpm),
                    "--seconds", str(seconds), *extra], check=True, timeout=RUN_TIMEOUT_S)
    return Path(wav)


def synthesise_all(specs):
    """Makes several fixtures in parallel: specs are argument tuples for synthesise."""
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        return list(pool.map(lambda request: synthesise(*request), specs))


def write_wav(path, samples, rate=SAMPLE_RATE):
    """Writes mono 16-bit PCM from floats in -1..1."""
    with wave.open(os.fspath(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(SAMPLE_WIDTH)
        out.setframerate(rate)
        out.writeframes(b"".join(int(round(s * FULL_SCALE)).to_bytes(SAMPLE_WIDTH, "little", signed=True)
                                 for s in samples))
    return Path(path)


def held_tone(seconds, hz, level=0.5, rate=SAMPLE_RATE):
    return [level * math.sin(2 * math.pi * hz * i / rate) for i in range(int(seconds * rate))]


def true_beats(wav):
    """The first column of beatsynth's <stem>.beats: beat times in seconds."""
    with open(Path(wav).with_suffix(".beats")) as lines:
        return [float(line.split()[0]) for line in lines if line.strip()]


def parse_beats(text, test):
    """Beat times from the tracker's output, checking its format on the way."""
    for number, line in enumerate(text.splitlines(keepends=True), 1):
        test.assertRegex(line, BEAT_LINE.pattern + "$", f"line {number} of the beats")
    beats = [float(line) for line in text.splitlines()]
    test.assertEqual(beats, sorted(set(beats)), "beats must increase")
    return beats


def f_measure(reference, estimated, tolerance=TOLERANCE_S):
    """The usual beat F-measure: estimates matched one to one with references
    within +-tolerance. Both lists are sorted; walking them together is an
    optimal matching because references lie more than 2 x tolerance apart
    (true for every tempo below 400 BPM). The whole file is scored, the first
    seconds included (some evaluations skip the first 5 s; we do not)."""
    if not reference and not estimated:
        return 1.0
    hits = i = j = 0
    while i < len(reference) and j < len(estimated):
        offset = estimated[j] - reference[i]
        if abs(offset) <= tolerance:
            hits, i, j = hits + 1, i + 1, j + 1
        elif offset < 0:
            j += 1
        else:
            i += 1
    if hits == 0:
        return 0.0
    precision, recall = hits / len(estimated), hits / len(reference)
    return 2 * precision * recall / (precision + recall)


def error_lines(stderr):
    return [line for line in stderr.splitlines() if line.startswith(ERROR_PREFIX)]


def temporary_files(folder):
    """What the tracker's whole-or-nothing writing may leave behind: hidden .tmp files."""
    return sorted(p.name for p in Path(folder).iterdir() if p.name.endswith(".tmp"))


class TempDirTestCase(unittest.TestCase):
    """A fresh folder per test, as self.dir."""

    def setUp(self):
        require_build()
        self.dir = Path(tempfile.mkdtemp(prefix="tracker-cli-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
