#!/usr/bin/python3
"""Whether two builds of the tracker give the same results, byte for byte:
every format, with and without --downbeats, --onsets and --grid, and
--tempo, on each audio file given. For changes meant to keep every figure.

    tools/compare_builds.py BEFORE_BIN AFTER_BIN AUDIO...

BEFORE_BIN and AFTER_BIN are build folders' bin/ (DBNBeatTracker.py and its
core beside it). Prints each difference and the count of runs compared;
exits 1 when any differ."""

import argparse
import concurrent.futures
import itertools
import os
import subprocess
import sys

FORMATS = ("beats", "csv", "tsv", "json", "audacity")
FLAGS = ("--downbeats", "--onsets", "--grid")


def runs(audio):
    """Every command line compared for one file."""
    for chosen in itertools.product((False, True), repeat=len(FLAGS)):
        flags = [flag for flag, on in zip(FLAGS, chosen) if on]
        for name in FORMATS:
            yield ["single", *flags, "-f", name, audio]
        yield ["single", *flags, "--tempo", audio]


def output(bin_folder, arguments):
    result = subprocess.run([sys.executable, os.path.join(bin_folder, "DBNBeatTracker.py"), *arguments],
                            capture_output=True, check=False)
    return result.returncode, result.stdout, result.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("audio", nargs="+")
    parser.add_argument("--jobs", type=int, default=8)
    args = parser.parse_args()
    commands = [arguments for audio in args.audio for arguments in runs(audio)]
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        before = list(pool.map(lambda arguments: output(args.before, arguments), commands))
        after = list(pool.map(lambda arguments: output(args.after, arguments), commands))
    differing = 0
    for arguments, old, new in zip(commands, before, after):
        if old != new:
            differing += 1
            print("differs:", " ".join(arguments))
            for label, (a, b) in zip(("status", "stdout", "stderr"), zip(old, new)):
                if a != b:
                    print(f"  {label}: before {a[:300]!r}\n  {' ' * len(label)}  after  {b[:300]!r}")
    failed = sum(1 for status, _, _ in before if status != 0)
    print(f"{len(commands)} runs compared ({failed} failed alike before), {differing} differ")
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
