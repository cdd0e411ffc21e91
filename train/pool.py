#!/usr/bin/python3
"""The validation pool: what every network run, decoder constant and rule is chosen on.

    /usr/bin/python3 train/pool.py build POOL [--jobs 7]
    /usr/bin/python3 train/pool.py score POOL LABEL [--preset default] [--jobs 8] [-t TRACKER]
    /usr/bin/python3 train/pool.py table POOL [LABEL ...] [--figure F]

`build` renders the pool into POOL (outside the repository), one folder per
kind, every clip from a piece never trained on: the held-out pieces of the
MIDI renders as 60 s clips (plain, band, sung and even band renders; ASAP's
classical piano, which may only validate), generated piano and orchestral
pieces from seeds no training run uses, tracker modules from Debian's
game data packages (train/modules.py) and LMMS's demo songs
(train/lmms_songs.py). The generated synthetic clips
(bench/synthetic) and ../shared/cc0-album join them when scored.

`score` runs bench/evaluate over every kind and prints the per-kind table
(trimmed F, CMLt, AMLt, downbeat F, and the clips whose tracked tempo
changes level inside: a stretch whose median of 8 beat intervals is 1.7
times another's, where the reference's tempo changes less) and the macro
mean over kinds, and appends them to POOL/scores.tsv under LABEL.
`table` sets the scored labels side by side, one figure per kind (F, CMLt,
AMLt, DbF or switches), with the macro mean and the mean over clips.
"""

import argparse
import json
import statistics
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
MIDI = REPO.parent / "shared" / "train-midi"
CC0_ALBUM = REPO.parent / "shared" / "cc0-album"
RENDER, PIANO = [sys.executable, "train/render.py", str(MIDI)], [sys.executable, "train/score_piano.py"]
# (kind, command making POOL/kind). Seeds differ from every training render's.
KINDS = [
    ("plain", RENDER + ["{out}", "--clips", "--clip-seconds", "60", "--seed", "31"]),
    ("band", RENDER + ["{out}", "--clips", "--clip-seconds", "60", "--band", "--seed", "37"]),
    ("sung", RENDER + ["{out}", "--clips", "--clip-seconds", "60", "--band", "--voice", "--seed", "41"]),
    ("even", RENDER + ["{out}", "--clips", "--clip-seconds", "60", "--band", "--even", "--seed", "43"]),
    ("asap", RENDER + ["{out}", "--sources", "asap", "--clips", "--clip-seconds", "60", "--limit", "40",
                       "--seed", "47"]),
    ("piano", PIANO + ["{out}", "--pieces", "60", "--seed", "53", "--clips"]),
    ("orchestra", PIANO + ["{out}", "--pieces", "60", "--seed", "59", "--clips", "--ensemble"]),
    ("modules", [sys.executable, "train/modules.py", "clips", "{source}", "{out}", "--seconds", "60"]),
    ("lmms", [sys.executable, "train/lmms_songs.py", "{out}"]),
]
SWITCH_RATIO, SWITCH_WINDOW = 1.7, 8
FIGURES = [("f_measure", "F"), ("cml_t", "CMLt"), ("aml_t", "AMLt")]


def build(pool, jobs):
    source = pool.parent / "modules-src"
    if not (source / "modules.tsv").exists():
        subprocess.run([sys.executable, "train/modules.py", "fetch", str(source)], cwd=REPO, check=True)
    for kind, command in KINDS:
        filled = [c.format(out=pool / kind, source=source) for c in command] + ["--jobs", str(jobs)]
        subprocess.run(filled, cwd=REPO, check=True)


def switches_level(beats_path):
    """Whether the beats hold two stretches whose median intervals differ by SWITCH_RATIO or more."""
    try:
        times = [float(line.split()[0]) for line in beats_path.read_text().splitlines() if line.strip()]
    except (OSError, ValueError):
        return False
    gaps = [b - a for a, b in zip(times, times[1:])]
    medians = [statistics.median(gaps[i:i + SWITCH_WINDOW]) for i in range(len(gaps) - SWITCH_WINDOW + 1)]
    return bool(medians) and max(medians) >= SWITCH_RATIO * min(medians)


def score(pool, label, preset, jobs, tracker):
    sets = [str(pool / kind) for kind, _ in KINDS if (pool / kind).is_dir()] + [str(CC0_ALBUM), "synthetic"]
    out = pool.parent / "pool-out" / label
    command = [str(REPO / "bench" / "evaluate"), *sets, "--preset", preset, "-j", str(jobs), "--out", str(out),
               "--no-clips"] + (["-t", tracker] if tracker else [])
    subprocess.run(command, cwd=REPO, stdout=subprocess.DEVNULL, check=False)
    report = json.loads((out / "evaluation.json").read_text())
    rows = []
    for name, found in report["sets"].items():
        (label_name, ours), = found["trackers"].items()
        means = ours["means"]["trimmed"]
        clips = ours["clips"]
        reference = Path(found["folder"])
        switched = sum(switches_level(out / name / label_name / f"{clip}.beats")
                       and not switches_level(reference / f"{clip}.beats") for clip in clips)
        hours = sum(c.get("duration_s", 0.0) for c in clips.values()) / 3600
        rows.append((name, len(clips), hours, [means[k] for k, _ in FIGURES], ours["means"].get("downbeat_f"),
                     switched, ours["means"]["failures"]))
    print(f"### {label}")
    print("| kind | clips | hours | " + " | ".join(h for _, h in FIGURES) + " | DbF | level switches | failed |")
    print("|---|---:|---:|" + "---:|" * (len(FIGURES) + 3))
    for name, count, hours, figures, downbeat_f, switched, failed in rows:
        print(f"| {name} | {count} | {hours:.2f} | " + " | ".join(f"{v:.3f}" for v in figures) +
              f" | {downbeat_f if downbeat_f is not None else float('nan'):.3f} | {switched} | {failed} |")
    macro = [statistics.mean(r[3][i] for r in rows) for i in range(len(FIGURES))]
    downbeats = [r[4] for r in rows if r[4] is not None]
    macro_downbeat = statistics.mean(downbeats) if downbeats else float("nan")
    total_hours, total_switches = sum(r[2] for r in rows), sum(r[5] for r in rows)
    print(f"| macro mean | {sum(r[1] for r in rows)} | {total_hours:.2f} | " +
          " | ".join(f"{v:.4f}" for v in macro) + f" | {macro_downbeat:.4f} | {total_switches} | |")
    with open(pool / "scores.tsv", "a") as table:
        table.write("\t".join([label, "macro"] + [f"{v:.4f}" for v in macro] + [f"{macro_downbeat:.4f}",
                                                                              str(total_switches)]) + "\n")
        for name, _, _, figures, downbeat_f, switched, _ in rows:
            table.write("\t".join([label, name] + [f"{v:.4f}" for v in figures] +
                                  [f"{downbeat_f or 0:.4f}", str(switched)]) + "\n")


def clip_counts(pool):
    """Clips of each kind: the pool's own, and the two sets joined when scored."""
    folders = {kind: pool / kind for kind, _ in KINDS}
    folders.update({"cc0-album": CC0_ALBUM, "synthetic": REPO / "bench" / ".cache" / "synthetic"})
    return {kind: len(list(folder.glob("*.beats"))) for kind, folder in folders.items() if folder.is_dir()}


def clip_weighted(scores, label, kinds, counts):
    """The figure's mean over clips, each kind weighed by its clips: the 112
    modules then count for more than the 3 album songs, which the macro mean
    weighs alike. Empty when a kind's count or score is missing."""
    try:
        pairs = [(counts[kind], float(scores[label, kind])) for kind in kinds]
    except (KeyError, ValueError):
        return ""
    return f"{sum(n * v for n, v in pairs) / sum(n for n, _ in pairs):.4f}"


def table(pool, labels, figure):
    column = {"F": 2, "CMLt": 3, "AMLt": 4, "DbF": 5, "switches": 6}[figure]
    scores, kinds = {}, []
    for line in (pool / "scores.tsv").read_text().splitlines():
        fields = line.split("\t")
        scores[fields[0], fields[1]] = fields[column]
        if fields[1] not in kinds:
            kinds.append(fields[1])
    labels = labels or list(dict.fromkeys(label for label, _ in scores))
    kinds = [k for k in kinds if k != "macro"] + ["macro"]
    print(f"| {figure} | " + " | ".join(labels) + " |")
    print("|---|" + "---:|" * len(labels))
    for kind in kinds:
        print(f"| {kind} | " + " | ".join(scores.get((label, kind), "") for label in labels) + " |")
    if figure != "switches":
        counts = clip_counts(pool)
        print("| clip-weighted | " + " | ".join(clip_weighted(scores, label, kinds[:-1], counts)
                                             for label in labels) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    build_parser = commands.add_parser("build")
    build_parser.add_argument("pool", type=Path)
    build_parser.add_argument("--jobs", type=int, default=7)
    score_parser = commands.add_parser("score")
    score_parser.add_argument("pool", type=Path)
    score_parser.add_argument("label")
    score_parser.add_argument("--preset", default="default")
    score_parser.add_argument("--jobs", type=int, default=8)
    score_parser.add_argument("-t", "--tracker", help="a bench/evaluate tracker instead of ours")
    table_parser = commands.add_parser("table")
    table_parser.add_argument("pool", type=Path)
    table_parser.add_argument("labels", nargs="*")
    table_parser.add_argument("--figure", default="F", choices=("F", "CMLt", "AMLt", "DbF", "switches"))
    args = parser.parse_args()
    if args.command == "table":
        table(args.pool.resolve(), args.labels, args.figure)
    elif args.command == "build":
        build(args.pool.resolve(), args.jobs)
    else:
        score(args.pool.resolve(), args.label, args.preset, args.jobs, args.tracker)


if __name__ == "__main__":
    main()
