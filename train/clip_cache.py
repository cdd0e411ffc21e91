#!/usr/bin/python3
"""Caches the features of annotated recordings for training, in several variants.

    /usr/bin/python3 train/clip_cache.py CLIP_DIR CACHE_DIR [--variants 6] [--seed 1] [--jobs 4]

CLIP_DIR holds NAME.flac with NAME.beats (time, number of the beat in its
bar), as modules.py writes them for the trainable modules (`modules.py
clips SOURCE OUT --part training --seconds 400`: whole modules). Each
recording becomes --variants pieces NAME_vK.npz, each played at another
speed (0.85-1.2, pitch moving with it, as a sampler's would) and coloured
as render.py colours its renders (EQ, noise, saturation, level). The npz
holds the spectrogram (features.py, float16), the beats, and the
downbeats (beats numbered 1), which train.py takes as the piece's bars.
"""

import argparse
import os
from pathlib import Path

for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
    os.environ[variable] = "1"

import numpy as np

import features
import render

SPEED = (0.85, 1.2)


def variant(audio, beats, rng):
    """The recording at a random speed, coloured; its beats moved with it."""
    speed = rng.uniform(*SPEED)
    return render.colour(render.played(audio, speed), rng), beats / speed


def prepare(job):
    flac, out_dir, variants, seed = job
    audio = features.mono(flac)
    beats, _, numbers = render.read_beats(flac.with_suffix(".beats"))
    rng = np.random.default_rng(seed)
    for k in range(variants):
        out_path = out_dir / f"{flac.stem}_v{k}.npz"
        played, moved = variant(audio, beats, rng)
        if out_path.exists():
            continue
        render.save_features(out_path, played, moved, np.zeros(0), moved[numbers == 1])
    return flac, f"{variants} variants of {len(audio) / features.SAMPLE_RATE:.0f} s"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("clip_dir", type=Path)
    parser.add_argument("cache_dir", type=Path)
    parser.add_argument("--variants", type=int, default=6)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()
    args.cache_dir.mkdir(parents=True, exist_ok=True)
    flacs = sorted(args.clip_dir.glob("*.flac"))
    if not flacs:
        parser.error(f"{args.clip_dir}: no .flac clips")
    jobs = [(f, args.cache_dir, args.variants, args.seed * 100003 + i) for i, f in enumerate(flacs)]
    render.run_jobs(prepare, jobs, args.jobs)


if __name__ == "__main__":
    main()
