#!/usr/bin/env python3
"""Whether two builds find the same beats, byte for byte.

    python bench/same_beats.py --bin build/default/bin --out DIR [AUDIO_DIR...]
    python bench/same_beats.py --compare DIR_BEFORE DIR_AFTER

The first form runs `DBNBeatTracker.py single` on every audio file in the
folders (by default the synthetic set, bench/.cache/synthetic, and the dev
sets ../shared/beats-dev and ../shared/real-dev when they are there), plainly, with --downbeats and with --onsets, and
writes each result to DIR as SET/NAME.beats, .downbeats and .onsets. The second lists every result that
differs or is missing between two such folders, and exits 1 if any does.
Run on demand to check that a change meant to be faster keeps the beats;
never by CTest (the dev sets are report-only). Standard library only.
"""

import argparse
import concurrent.futures
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_SETS = [ROOT / "bench" / ".cache" / "synthetic", ROOT.parent / "shared" / "beats-dev",
                ROOT.parent / "shared" / "real-dev"]
AUDIO_SUFFIXES = {".wav", ".flac", ".mp3", ".ogg"}
RUNS = {".beats": [], ".downbeats": ["--downbeats"], ".onsets": ["--onsets"]}  # result suffix: options


def track(python, bin_dir, audio, output, options):
    done = subprocess.run([python, str(bin_dir / "DBNBeatTracker.py"), "single", *options, "-o", str(output),
                           str(audio)], capture_output=True, text=True)
    return None if done.returncode == 0 else f"{audio}: {done.stderr.strip()}"


def run(args):
    sets = [Path(s) for s in args.sets] or [s for s in DEFAULT_SETS if s.is_dir()]
    jobs = []
    for folder in sets:
        target = Path(args.out) / folder.name
        target.mkdir(parents=True, exist_ok=True)
        for audio in sorted(folder.iterdir()):
            if audio.suffix.lower() in AUDIO_SUFFIXES:
                jobs += [(audio, target / (audio.stem + suffix), options) for suffix, options in RUNS.items()]
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        failures = [f for f in pool.map(lambda job: track(args.python, Path(args.bin), *job), jobs) if f]
    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"same_beats.py: {len(jobs) - len(failures)} results in {args.out} from {len(sets)} sets")
    return 1 if failures else 0


def compare(before, after):
    names = {p.relative_to(before) for p in before.rglob("*") if p.is_file()}
    names |= {p.relative_to(after) for p in after.rglob("*") if p.is_file()}
    differing = []
    for name in sorted(names):
        old, new = before / name, after / name
        if not (old.is_file() and new.is_file()) or old.read_bytes() != new.read_bytes():
            differing.append(name)
            print(f"differs: {name}")
    print(f"same_beats.py: {len(names) - len(differing)} of {len(names)} results identical")
    return 1 if differing or not names else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("sets", nargs="*", help="folders of audio (default: the synthetic and dev sets)")
    parser.add_argument("--bin", help="folder holding DBNBeatTracker.py and the core")
    parser.add_argument("--out", help="folder to write the results to")
    parser.add_argument("--compare", nargs=2, metavar=("BEFORE", "AFTER"), help="compare two result folders")
    parser.add_argument("--python", default="/usr/bin/python3", help="interpreter for the tracker")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count(), help="analyses at once")
    args = parser.parse_args()
    if args.compare:
        return compare(Path(args.compare[0]), Path(args.compare[1]))
    if not (args.bin and args.out):
        parser.error("give --bin and --out, or --compare")
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
