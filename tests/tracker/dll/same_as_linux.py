#!/usr/bin/env python3
"""The Windows core (beatcore.dll under Wine) against the Linux core built
from the same sources: both loaded by beatcore_probe, as DBNBeatTracker.py
loads them, on generated songs in several formats, a non-ASCII file name and
bad files. Statuses and error lines must be the same and every beat within
1 ms. Runs with WINEPREFIX and the rest of Wine's settings in the environment.
"""

import argparse
import itertools
import os
import shutil
import subprocess
import sys
import wave
from pathlib import Path

BEAT_TOLERANCE_S = 0.001
SONG_BPM = 128
SONG_SECONDS = 12
FEWEST_SONG_BEATS = 15  # the songs must give beats, or comparing them says nothing
# Not ASCII, outside the BMP too (a UTF-16 surrogate pair), and not in any one code page.
NON_ASCII_NAME = "Ünïcødé – 曲 🎵.wav"
STANDARD_INPUT = ("song.wav", "song.flac")  # also analysed as "-", read from standard input

# Encodings of the song made with Debian's ffmpeg: name -> its arguments.
ENCODINGS = {
    "song.flac": [],
    "song-48k.flac": ["-ar", "48000"],
    "song.mp3": ["-c:a", "libmp3lame", "-b:a", "192k"],
    "song.m4a": ["-c:a", "aac", "-b:a", "192k"],
}


def make_files(work, beatsynth, ffmpeg):
    """The files both builds analyse: (name, path, expect beats)."""
    if work.exists():
        shutil.rmtree(work)
    work.mkdir(parents=True)
    song = work / "song.wav"
    subprocess.run([sys.executable, beatsynth, "song", song, "--bpm", str(SONG_BPM),
                    "--seconds", str(SONG_SECONDS), "--channels", "2"], check=True)
    files = [("wav", song, True)]
    for name, arguments in ENCODINGS.items():
        subprocess.run([ffmpeg, "-nostdin", "-loglevel", "error", "-i", song, *arguments, work / name],
                       check=True)
        files.append((name, work / name, True))
    shutil.copy(song, work / NON_ASCII_NAME)
    files.append(("non-ASCII name", work / NON_ASCII_NAME, True))

    truncated = work / "truncated.flac"
    data = (work / "song.flac").read_bytes()
    truncated.write_bytes(data[: len(data) // 2])
    (work / "notes.txt").write_text("not audio\n")
    (work / "zero-bytes.wav").write_bytes(b"")
    with wave.open(str(work / "no-samples.wav"), "wb") as empty:
        empty.setnchannels(2)
        empty.setsampwidth(2)
        empty.setframerate(44100)
    (work / "folder").mkdir()
    for name in ("truncated.flac", "notes.txt", "zero-bytes.wav", "no-samples.wav", "folder", "missing.wav"):
        files.append((name, work / name, False))
    return files


def parse(output):
    """beatcore_probe's output: the lines before the first file, and a list
    of {status, error, frames, envelope, beats} per file."""
    preamble, results = [], []
    for line in output.split("\n"):
        key, _, value = line.partition(" ")
        if key == "file":
            results.append({"beats": []})
        elif not results:
            preamble.append(line)
        elif key == "beat":
            results[-1]["beats"].append(float(value))
        elif key in FILE_KEYS:
            results[-1][key] = value
    return preamble, results


FILE_KEYS = ("status", "error", "frames", "envelope")  # compared exactly, with the beats within BEAT_TOLERANCE_S


def run_probe(command, stdin=None):
    # Bytes, not text: text mode would turn a stray "\r" into a line end.
    done = subprocess.run(command, stdin=stdin, capture_output=True)
    if done.returncode != 0:
        sys.exit(f"{' '.join(map(str, command[:3]))} ... failed ({done.returncode}): "
                 f"{done.stderr.decode(errors='replace').strip()}")
    return parse(done.stdout.decode("utf-8", "replace"))


def windows_path(path):
    """The path as a Windows program sees it: Wine's Z: drive is the Unix root."""
    return "Z:" + str(path.resolve()).replace("/", "\\")


def differences(name, linux, windows, expect_beats):
    """Why the two results for a file differ (empty when they agree)."""
    problems = [f"{name}: {key} {linux.get(key)!r} on Linux, {windows.get(key)!r} on Windows"
                for key in FILE_KEYS if linux.get(key) != windows.get(key)]
    if expect_beats and len(linux["beats"]) < FEWEST_SONG_BEATS:
        problems.append(f"{name}: only {len(linux['beats'])} beats on Linux")
    if len(linux["beats"]) != len(windows["beats"]):
        problems.append(f"{name}: {len(linux['beats'])} beats on Linux, {len(windows['beats'])} on Windows")
    else:
        worst = max((abs(a - b) for a, b in zip(linux["beats"], windows["beats"])), default=0.0)
        if worst > BEAT_TOLERANCE_S:
            problems.append(f"{name}: beats differ by up to {worst * 1000:.2f} ms")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--native-probe", "--native-core", "--windows-probe", "--windows-core",
                   "--wine", "--beatsynth", "--ffmpeg", "--work"):
        parser.add_argument(option, type=Path, required=True)
    options = parser.parse_args()

    files = make_files(options.work, options.beatsynth, options.ffmpeg)
    paths = [path for _, path, _ in files]
    linux_probe = [options.native_probe, options.native_core]
    windows_probe = [options.wine, options.windows_probe, windows_path(options.windows_core)]
    linux_preamble, linux = run_probe(linux_probe + paths)
    windows_preamble, windows = run_probe(windows_probe + list(map(windows_path, paths)))
    # Standard input ("-"), as a stream whose length is not known.
    for name in STANDARD_INPUT:
        with open(options.work / name, "rb") as stream:
            linux += run_probe(linux_probe + ["-"], stdin=stream)[1]
        with open(options.work / name, "rb") as stream:
            windows += run_probe(windows_probe + ["-"], stdin=stream)[1]
        files.append((f"{name} on standard input", None, True))
    if len(linux) != len(files) or len(windows) != len(files):
        sys.exit(f"expected {len(files)} results, got {len(linux)} on Linux and {len(windows)} on Windows")

    problems = [f"the core says {windows_line!r} on Windows, {linux_line!r} on Linux"
                for linux_line, windows_line in itertools.zip_longest(linux_preamble, windows_preamble)
                if linux_line != windows_line]
    for (name, _, expect_beats), linux_result, windows_result in zip(files, linux, windows):
        problems += differences(name, linux_result, windows_result, expect_beats)
        print(f"{name}: status {windows_result['status']}, {len(windows_result['beats'])} beats"
              + (f", {windows_result['error']}" if windows_result["error"] else ""))
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
