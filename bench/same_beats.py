#!/usr/bin/env python3
"""Whether two builds find the same beats, byte for byte.

    python bench/same_beats.py --bin build/default/bin --out DIR [--every-option] [AUDIO_DIR|AUDIO...]
    python bench/same_beats.py --compare DIR_BEFORE DIR_AFTER

The first form runs `DBNBeatTracker.py single` on every audio file given
or in the folders (by default the synthetic set, bench/.cache/synthetic,
and the dev sets ../shared/beats-dev and ../shared/real-dev when they are
there), plainly, with --downbeats and with --onsets, and writes what each
run printed to DIR as SET/NAME.beats, .downbeats and .onsets; with
--every-option, every format and --tempo under each combination of
--downbeats, --onsets and --grid (SET/NAME.dog.json: all three,
.plain.beats: none). A run that fails or says something on standard error
has its status and that text after its result. The second form lists every
result that differs or is missing between two such folders, and exits 1 if
any does. Run on demand to check that a change meant to keep every figure
does; never by CTest (the dev sets are report-only). Standard library only.
"""

import argparse
import concurrent.futures
import itertools
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_SETS = [ROOT / "bench" / ".cache" / "synthetic", ROOT.parent / "shared" / "beats-dev",
                ROOT.parent / "shared" / "real-dev"]
AUDIO_SUFFIXES = {".wav", ".flac", ".mp3", ".ogg"}
RUNS = {".beats": [], ".downbeats": ["--downbeats"], ".onsets": ["--onsets"]}  # result suffix: options


FORMATS = ("beats", "csv", "tsv", "json", "audacity")
FLAGS = ("--downbeats", "--onsets", "--grid")


def every_option():
    """Result suffix: options, for every format and --tempo under each combination of FLAGS."""
    runs = {}
    for chosen in itertools.product((False, True), repeat=len(FLAGS)):
        flags = [flag for flag, on in zip(FLAGS, chosen) if on]
        tag = "".join(flag[2] for flag in flags) or "plain"
        runs.update({f".{tag}.{name}": [*flags, "-f", name] for name in FORMATS})
        runs[f".{tag}.tempo"] = [*flags, "--tempo"]
    return runs


def track(python, bin_dir, audio, output, options):
    """Writes what the run printed; returns a line when it failed."""
    done = subprocess.run([python, str(bin_dir / "DBNBeatTracker.py"), "single", *options, str(audio)],
                          capture_output=True)
    record = done.stdout
    if done.returncode or done.stderr:
        record += f"--- status {done.returncode}\n".encode() + done.stderr
    output.write_bytes(record)
    return f"{audio}: {done.stderr.decode(errors='replace').strip()}" if done.returncode else None


def audio_files(paths):
    """(set name, file) of each audio file given, or in the folders given."""
    for path in paths:
        for audio in [path] if path.is_file() else sorted(path.iterdir()):
            if audio.suffix.lower() in AUDIO_SUFFIXES:
                yield (audio.resolve().parent if path.is_file() else path.resolve()).name, audio


def run(args):
    sets = [Path(s) for s in args.sets] or [s for s in DEFAULT_SETS if s.is_dir()]
    runs = every_option() if args.every_option else RUNS
    jobs = []
    for name, audio in audio_files(sets):
        target = Path(args.out) / name
        target.mkdir(parents=True, exist_ok=True)
        jobs += [(audio, target / (audio.stem + suffix), options) for suffix, options in runs.items()]
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        failures = [f for f in pool.map(lambda job: track(args.python, Path(args.bin), *job), jobs) if f]
    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"same_beats.py: {len(jobs)} results in {args.out} ({len(failures)} failed runs)")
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
    parser.add_argument("sets", nargs="*", help="audio files or folders of them (default: the synthetic and dev sets)")
    parser.add_argument("--every-option", action="store_true",
                        help="every format and --tempo, with each combination of --downbeats, --onsets, --grid")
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
