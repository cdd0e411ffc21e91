#!/usr/bin/env python3
"""Batch throughput: `DBNBeatTracker.py batch -j N` on this machine against
the same batch on a local Dask cluster of N single-threaded workers
(`--scheduler`), on 200 generated songs, in the same run.

    /usr/bin/python3 bench/cluster_throughput.py [--bin build/default/bin] [--workers 4] [--runs 3]

Both are run by this interpreter, which must import dask.distributed
(Debian's python3-distributed). Runs alternate, so that both see the same
machine; each figure is the median over the runs. Printed: wall time and
files per second of each, the fixed cost of a run (a rerun with
--skip-existing: start, listing, connecting, no analysis), and the overhead
per task: the extra wall time of the cluster's analysing stretch, spread over
the files and multiplied by the N workers that share it. Target: the
cluster within 10% of the local batch's throughput at N = 4. The songs
(three minutes each) are cached in bench/.cache/cluster-songs (1.6 GB). Run on demand, never by CTest.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import dask_cluster  # noqa: E402 (from tools/)

SONGS = 200
SONG_CLIP_S = 20  # each song is this clip nine times: three minutes, a common track's length
SONG_REPEATS = 9
SONG_RATE_HZ = 22050  # mono: 8 MB a song, 1.6 GB in all
KINDS = ("song", "drums", "waltz", "swing")
CACHE = ROOT / "bench" / ".cache" / "cluster-songs"
TARGET_RATIO = 0.90  # of the local throughput


def generate_songs(folder):
    """SONGS three-minute songs at tempi 70..169 BPM, made once."""
    folder.mkdir(parents=True, exist_ok=True)
    missing = [(n, folder / f"song{n:03}.wav") for n in range(SONGS)
               if not (folder / f"song{n:03}.wav").exists()]

    def make(request):
        number, wav = request
        partial = wav.with_name("." + wav.name)  # hidden, so that no batch takes it
        subprocess.run([sys.executable, str(ROOT / "tools" / "beatsynth.py"), KINDS[number % len(KINDS)],
                        str(partial), "--bpm", str(70 + number // 2), "--seconds", str(SONG_CLIP_S),
                        "--repeat", str(SONG_REPEATS), "--rate", str(SONG_RATE_HZ), "--seed", str(number)], check=True)
        partial.with_suffix(".beats").unlink()
        partial.rename(wav)
    with ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        list(pool.map(make, missing))
    return sorted(folder.glob("song*.wav"))


def timed(command):
    started = time.perf_counter()
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"cluster_throughput.py: error: {' '.join(command[:4])} ... failed: {result.stderr[-2000:]}")
    return time.perf_counter() - started


class Way:
    """One way of running the batch: its command, and its timings."""

    def __init__(self, name, options):
        self.name, self.options = name, options
        self.walls, self.fixed = [], []

    def run(self, bin_dir, songs, results):
        shutil.rmtree(results, ignore_errors=True)
        command = [sys.executable, str(bin_dir / "DBNBeatTracker.py"), "batch", str(songs), "-o", str(results),
                   *self.options]
        self.walls.append(timed(command))
        self.fixed.append(timed(command + ["--skip-existing"]))  # everything there: no analysis

    def wall(self):
        return statistics.median(self.walls)

    def analysing(self):
        """The wall time beyond the run's fixed cost."""
        return statistics.median(wall - fixed for wall, fixed in zip(self.walls, self.fixed))

    def line(self, files):
        return (f"{self.name:<28} {self.wall():7.2f} s  {files / self.wall():6.1f} files/s  "
                f"fixed {statistics.median(self.fixed):5.2f} s  analysing {files / self.analysing():6.1f} files/s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", type=Path, default=ROOT / "build" / "default" / "bin",
                        help="the build's bin folder (default: build/default/bin)")
    parser.add_argument("--workers", type=int, default=4, help="N: local threads and cluster workers")
    parser.add_argument("--runs", type=int, default=3, help="runs of each (median)")
    args = parser.parse_args()
    if not (args.bin / "DBNBeatTracker.py").is_file():
        parser.error(f"no DBNBeatTracker.py in {args.bin}: build first, or give --bin")
    if subprocess.run([sys.executable, "-c", "import distributed"], capture_output=True).returncode != 0:
        parser.error(f"{sys.executable} cannot import dask.distributed: run this with /usr/bin/python3 "
                     "(python3-distributed)")
    songs = generate_songs(CACHE)
    folder = Path(tempfile.mkdtemp(prefix="tracker-cluster-bench-"))
    try:
        with dask_cluster.LocalCluster(folder, args.workers) as cluster:
            local = Way(f"local batch -j {args.workers}", ["-j", str(args.workers)])
            dask = Way(f"Dask, {args.workers} workers x 1 thread", ["--scheduler", cluster.address])
            for _ in range(args.runs):
                for way in (local, dask):
                    way.run(args.bin, CACHE, folder / "results")
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    files = len(songs)
    print(f"{files} three-minute songs, median of {args.runs} runs, run by {sys.executable}:")
    print(local.line(files))
    print(dask.line(files))
    overhead_ms = (dask.analysing() - local.analysing()) * args.workers / files * 1000
    ratio = local.wall() / dask.wall()
    analysing_ratio = local.analysing() / dask.analysing()
    print(f"overhead per task {overhead_ms:.1f} ms; the cluster's throughput is {ratio:.2f} of the local one "
          f"({analysing_ratio:.2f} beyond the fixed cost)")
    print(f"target: within {1 - TARGET_RATIO:.0%} of the local throughput: {'met' if ratio >= TARGET_RATIO else 'MISSED'}")


if __name__ == "__main__":
    main()
