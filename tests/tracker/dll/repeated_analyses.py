#!/usr/bin/env python3
"""beatcore.dll under Wine, analysing with the learned activation, whose
network runs on the core's worker threads: the same song in many separate
processes, and several files one after another in one process, on one
handle and on a handle each. Every process must end by itself within its
timeout, with status 0 and the probe's last line, and give each file the
result it gives alone.

A fault at a thread's exit (a crash, a hang) shows in some runs only, from
one in three to one in ten or fewer: hence the many processes. Runs with
WINEPREFIX and the rest of Wine's settings in the environment.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from same_as_linux import parse, windows_path

RUNS = 50
AT_ONCE = 4
# A run takes about a second, more on a busy machine; one still going after
# this long hangs.
RUN_TIMEOUT_S = 60
SKIP = 77  # ctest's SKIP_RETURN_CODE for this test


def make_files(work, beatsynth, ffmpeg):
    """The song analysed many times, and the files analysed one after
    another: songs, and failures whose reasons come from FFmpeg's log (its
    decoder's, its demuxer's) and from the core itself."""
    if work.exists():
        shutil.rmtree(work)
    work.mkdir(parents=True)
    song, other = work / "song.wav", work / "other.wav"
    subprocess.run([sys.executable, beatsynth, "song", song, "--bpm", "97", "--seconds", "20"], check=True)
    subprocess.run([sys.executable, beatsynth, "song", other, "--bpm", "131", "--seconds", "8"], check=True)
    for name in ("other.flac", "other.m4a"):
        subprocess.run([ffmpeg, "-nostdin", "-loglevel", "error", "-i", other, work / name], check=True)
    for name in ("other.flac", "other.m4a"):
        data = (work / name).read_bytes()
        (work / f"cut-{name}").write_bytes(data[: len(data) // 2])
    (work / "notes.txt").write_text("not audio\n")
    names = ["song.wav", "cut-other.flac", "other.flac", "cut-other.m4a", "notes.txt", "other.wav",
             "missing.wav", "song.wav"]
    return song, [work / name for name in names]


def summary(result):
    """A file's result in a line: its status, error and number of beats."""
    return f"status {result['status']}, error {result['error']!r}, {len(result['beats'])} beats"


def run_probe(command):
    """(what went wrong or None, the probe's results). The probe and anything
    Wine starts for it (a debugger after a crash) go in their own session, so
    that a hang can be ended whole."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = process.communicate(timeout=RUN_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        return f"hung (still running after {RUN_TIMEOUT_S} s)", []
    text = out.decode("utf-8", "replace")
    # Wine may end a crashed process with status 0, its debugger's report
    # in the output: a crash shows as the probe's last line missing.
    if process.returncode != 0 or not text.endswith("\nend\n"):
        said = [line for line in (text + err.decode(errors="replace")).splitlines()
                if "Unhandled" in line or "beatcore_probe:" in line]
        # Else the last words of either stream: Wine's own, or where the probe stopped.
        last = said[:1] or (err.decode(errors="replace").splitlines() or text.splitlines())[-3:]
        return f"crashed (status {process.returncode}{': ' + ' | '.join(last) if last else ''})", []
    return None, parse(text)[1]  # the files; the lines before them are compared by same_as_linux


def many_runs(probe, song):
    """Problems of RUNS separate processes analysing the same song."""
    with ThreadPoolExecutor(AT_ONCE) as pool:
        outcomes = list(pool.map(lambda _: run_probe(probe + [windows_path(song)]), range(RUNS)))
    failures = [f"run {i + 1}: {problem}" for i, (problem, _) in enumerate(outcomes) if problem]
    results = [result for problem, result in outcomes if not problem]
    differing = sum(result != results[0] for result in results)
    print(f"{RUNS} runs of {song.name}, {AT_ONCE} at once: {len(results)} ended with status 0, "
          f"{len(failures)} crashed or hung, {differing} gave another result than the first")
    problems = failures
    if differing:
        problems.append(f"{differing} of {len(results)} runs gave another result than the first")
    if results and not results[0][0]["beats"]:
        problems.append(f"{song.name}: no beats")
    return problems


def one_after_another(probe, files):
    """Problems of analysing the files in one process, on one handle and on
    a handle each, against each file analysed in a process of its own."""
    paths = [windows_path(path) for path in files]
    with ThreadPoolExecutor(AT_ONCE) as pool:
        alone = list(pool.map(lambda path: run_probe(probe + [path]), paths))
    problems = [f"{path.name} alone: {problem}" for path, (problem, _) in zip(files, alone) if problem]
    expected = [result[0] if result else None for _, result in alone]
    for label, options in (("one handle", []), ("a handle each", ["--handle-per-file"])):
        problem, results = run_probe(probe[:2] + options + probe[2:] + paths)
        if problem:
            problems.append(f"{len(files)} files on {label}: {problem}")
            continue
        for path, result, single in zip(files, results, expected):
            if single is not None and result != single:
                problems.append(f"{path.name} on {label}, after the files before it: {summary(result)}; "
                                f"alone: {summary(single)}" + (" (other beats)" if result["beats"] != single["beats"] else ""))
        print(f"{len(files)} files on {label}: " + ", ".join(f"{path.name} status {result['status']}"
                                                           for path, result in zip(files, results)))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--windows-probe", "--windows-core", "--wine", "--beatsynth", "--ffmpeg", "--work"):
        parser.add_argument(option, type=Path, required=True)
    options = parser.parse_args()
    # On one CPU the core starts no threads, and this would test nothing.
    if len(os.sched_getaffinity(0)) < 2:
        print("one CPU: the core would start no threads")
        return SKIP

    song, files = make_files(options.work, options.beatsynth, options.ffmpeg)
    probe = [options.wine, options.windows_probe, "--learned", windows_path(options.windows_core)]
    problems = many_runs(probe, song) + one_after_another(probe, files)
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
