#!/usr/bin/python3
"""Scores a model's downbeat output on a folder of clips, with mir_eval.

    /usr/bin/python3 train/downbeat_score.py MODEL.pt FOLDER [--tracker CMD]

FOLDER holds NAME.<audio> + NAME.beats (time, a tab, the beat's number in
its bar; clips without numbers are skipped). The beats are the tracker's
(CMD, a template with {audio} and {out}; default the reference beats), and
their bars are read off the downbeat output alone: the meter (2, 3 or 4
beats) and phase whose beats carry the highest mean downbeat activation.
Prints the downbeat F-measure (mir_eval, +-70 ms, first 5 s trimmed) per
clip and the mean per MANIFEST.tsv dataset (or style).
"""

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

import mir_eval
import numpy as np
import torch

import export
import features
import model

METERS = (2, 3, 4)
TRIM_SECONDS = 5.0


def load_audio(path):
    with tempfile.TemporaryDirectory() as folder:
        raw = Path(folder) / "clip.f32"
        subprocess.run(["sox", str(path), "-t", "f32", "-c", "1", "-r", str(features.SAMPLE_RATE), str(raw)],
                       check=True)
        return np.fromfile(raw, np.float32)


def reference(path):
    rows = [line.split("\t") for line in path.read_text().splitlines() if line.strip()]
    times = np.array([float(r[0]) for r in rows])
    numbers = [int(r[1]) if len(r) > 1 and r[1].strip() else 0 for r in rows]
    return times, np.array(numbers)


def downbeats_of(beats, downbeat_activation):
    """The beats on the bar phase whose downbeat activation is highest on average."""
    if len(beats) < 2:
        return beats
    frames = np.clip(np.round(beats * features.FRAME_RATE).astype(int), 0, len(downbeat_activation) - 1)
    # The strongest frame within one frame either side: peaks may sit a frame off the beat.
    strength = np.max([downbeat_activation[np.clip(frames + d, 0, len(downbeat_activation) - 1)]
                       for d in (-1, 0, 1)], axis=0)
    meter, phase = max(((m, p) for m in METERS for p in range(m)),
                       key=lambda mp: strength[mp[1]::mp[0]].mean())
    return beats[phase::meter]


def tracked(command, audio):
    with tempfile.TemporaryDirectory() as folder:
        out = Path(folder) / "beats.txt"
        subprocess.run(command.format(audio=audio, out=out), shell=True, check=True, capture_output=True)
        return np.array([float(line.split()[0]) for line in out.read_text().splitlines() if line.strip()])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("model")
    parser.add_argument("folder", type=Path)
    parser.add_argument("--tracker", help="command template with {audio} and {out}; default: the reference beats")
    args = parser.parse_args()
    torch.set_num_threads(4)
    net = model.BeatNet()
    net.load_state_dict(torch.load(args.model))
    net.eval()
    groups = {}
    manifest = args.folder / "MANIFEST.tsv"
    if manifest.exists():
        rows = [line.split("\t") for line in manifest.read_text().splitlines()]
        column = next(c for c in ("dataset", "style") if c in rows[0])
        name_at, group_at = rows[0].index("name"), rows[0].index(column)
        groups = {r[name_at]: r[group_at] for r in rows[1:] if len(r) > group_at}
    scores = {}
    for beats_file in sorted(args.folder.glob("*.beats")):
        times, numbers = reference(beats_file)
        if not (numbers == 1).any():
            continue
        audio = next(p for p in beats_file.parent.glob(beats_file.stem + ".*") if p.suffix != ".beats")
        _, downbeat_activation = export.activations(net, load_audio(audio))
        beats = tracked(args.tracker, audio) if args.tracker else times
        estimate = mir_eval.beat.trim_beats(downbeats_of(beats, downbeat_activation), TRIM_SECONDS)
        f = mir_eval.beat.f_measure(mir_eval.beat.trim_beats(times[numbers == 1], TRIM_SECONDS), estimate)
        group = groups.get(beats_file.stem, "all")
        scores.setdefault(group, []).append(f)
        print(f"{beats_file.stem}\t{f:.3f}", flush=True)
    everything = [f for group in scores.values() for f in group]
    for group, values in sorted(scores.items()):
        print(f"{group}\t{np.mean(values):.3f}\t({len(values)} clips)")
    print(f"mean\t{np.mean(everything):.3f}\t({len(everything)} clips)")


if __name__ == "__main__":
    sys.exit(main())
