#!/usr/bin/env python3
"""Batch throughput on all cores: `DBNBeatTracker.py batch -j N` against
`aubiotrack` run by `xargs -P N` (one file a process) on the same 200
three-minute songs, in the same run.

    /usr/bin/python3 bench/batch_throughput.py [--bin build/default/bin] [--jobs N] [--runs 3]

N is the number of cores this process may use unless --jobs says otherwise.
Runs alternate, so that both see the same machine; each figure is the median
over the runs. Printed: the wall time, files per second and CPU time a file
(the processes' user and system time) of each, and their ratio (target:
the tracker's files per second at least aubiotrack's).
The songs are cluster_throughput.py's (bench/.cache/cluster-songs). Debian's
aubio-tools is installed through apt-get when aubio is missing. Standard
library only; run on demand, never by CTest.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
from pathlib import Path

import cluster_throughput as songs
import tracker_speed

DEFAULT_RUNS = 3


def tracker_batch(python, bin_dir, files, results, jobs):
    return [python, str(bin_dir / "DBNBeatTracker.py"), "batch", *map(str, files), "-o", str(results),
            "-j", str(jobs)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", type=Path, default=songs.ROOT / "build" / "default" / "bin",
                        help="the build's bin folder (default: build/default/bin)")
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)), help="processes at once")
    parser.add_argument("--runs", type=int, default=DEFAULT_RUNS, help="runs of each (median)")
    parser.add_argument("--python", help="the interpreter to run the tracker with (default: /usr/bin/python3)")
    args = parser.parse_args()
    if not (args.bin / "DBNBeatTracker.py").is_file():
        parser.error(f"no DBNBeatTracker.py in {args.bin}: build first, or give --bin")
    tracker_speed.ensure_aubio()
    files = songs.generate_songs(songs.CACHE)
    python = tracker_speed.python_interpreter(args.python)
    cpus = set(os.sched_getaffinity(0))
    ours, aubiotrack = [], []
    results = Path(tempfile.mkdtemp(prefix="batch-throughput-"))
    listing = results / "files"
    listing.write_text("".join(f"{f}\n" for f in files))
    try:
        for _ in range(args.runs):
            shutil.rmtree(results / "beats", ignore_errors=True)
            ours.append(tracker_speed.measure(
                tracker_batch(python, args.bin, files, results / "beats", args.jobs), cpus)[:2])
            aubiotrack.append(tracker_speed.measure(
                ["xargs", "-a", str(listing), "-d", "\n", f"-P{args.jobs}", "-n1", "aubiotrack", "-i"], cpus)[:2])
        analysed = len(list((results / "beats").glob("*.beats")))
        if analysed != len(files):
            sys.exit(f"batch_throughput.py: error: the tracker wrote {analysed} results for {len(files)} songs")
    finally:
        shutil.rmtree(results, ignore_errors=True)
    print(f"{len(files)} songs of three minutes, {args.jobs} at once on {len(cpus)} cores, median of {args.runs} "
          f"runs, tracker run by {python}:")
    for name, runs in (("DBNBeatTracker.py batch", ours), ("aubiotrack (xargs -P)", aubiotrack)):
        wall = statistics.median(w for w, _ in runs)
        cpu = statistics.median(c for _, c in runs) / len(files)
        print(f"{name:<26} {wall:7.2f} s  {len(files) / wall:6.1f} files/s  CPU {cpu:.3f} s a file")
    ratio = statistics.median(w for w, _ in aubiotrack) / statistics.median(w for w, _ in ours)
    print(f"the tracker's files per second are {ratio:.2f}x aubiotrack's; target at least 1: "
          f"{tracker_speed.verdict(ratio >= 1)}")


if __name__ == "__main__":
    main()
