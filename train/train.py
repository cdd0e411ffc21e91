#!/usr/bin/python3
"""Trains the beat network on the features render.py cached.

    /usr/bin/python3 train/train.py CACHE_DIR OUT.pt [--steps 2500] [--threads 8]

Random 30-second crops, binary cross-entropy against the beat frames with the
neighbouring frames as half-beats, frames outside the annotated span and
around beats the annotators could not place left out of the loss; Adam with
a cosine schedule. Every REPORT_EVERY steps prints the loss on the pieces held out
(render.is_held_out), and saves the model.
"""

import argparse
import math
import time
from pathlib import Path

import numpy as np
import torch

import features
import model
import render

CROP_FRAMES = 3000
BATCH = 8
NEIGHBOUR_WEIGHT = 0.5
UNCERTAIN_RADIUS = 3  # frames around an unplaceable beat left out of the loss
LEARNING_RATE = 2e-3
REPORT_EVERY = 500


def targets(piece, frames):
    """Beat targets and loss weights for every frame of a piece."""
    target = np.zeros(frames, np.float32)
    weight = np.zeros(frames, np.float32)
    beat_frames = np.round(piece["beats"] * features.FRAME_RATE).astype(int)
    beat_frames = beat_frames[(beat_frames >= 0) & (beat_frames < frames)]
    if len(beat_frames) < 2:
        return target, weight
    weight[max(0, beat_frames[0] - 2):beat_frames[-1] + 3] = 1.0
    for offset in (-1, 1):
        near = np.clip(beat_frames + offset, 0, frames - 1)
        target[near] = np.maximum(target[near], NEIGHBOUR_WEIGHT)
    target[beat_frames] = 1.0
    for t in np.round(piece["uncertain"] * features.FRAME_RATE).astype(int):
        weight[max(0, t - UNCERTAIN_RADIUS):t + UNCERTAIN_RADIUS + 1] = 0.0
    return target, weight


def load(cache_dir):
    pieces = []
    for path in sorted(Path(cache_dir).glob("*.npz")):
        with np.load(path) as data:
            spectra = data["spectra"]
            target, weight = targets(data, len(spectra))
        if weight.sum() > 0:
            pieces.append((path.stem, spectra, target, weight))
    return pieces


def batch(pieces, rng):
    xs, ts, ws = [], [], []
    for _ in range(BATCH):
        _, spectra, target, weight = pieces[rng.integers(len(pieces))]
        start = int(rng.integers(max(1, len(spectra) - CROP_FRAMES + 1)))
        stop = start + CROP_FRAMES
        x = features.network_input(spectra[start:stop].astype(np.float32))
        pad = CROP_FRAMES - x.shape[1]
        xs.append(np.pad(x, ((0, 0), (0, pad), (0, 0))))
        ts.append(np.pad(target[start:stop], (0, pad)))
        ws.append(np.pad(weight[start:stop], (0, pad)))
    return torch.from_numpy(np.stack(xs)), torch.from_numpy(np.stack(ts)), torch.from_numpy(np.stack(ws))


def held_out_loss(net, pieces):
    net.eval()
    total, count = 0.0, 0.0
    with torch.no_grad():
        for _, spectra, target, weight in pieces:
            x = torch.from_numpy(features.network_input(spectra.astype(np.float32)))[None]
            loss = torch.nn.functional.binary_cross_entropy_with_logits(
                net(x)[0], torch.from_numpy(target), weight=torch.from_numpy(weight), reduction="sum")
            total, count = total + float(loss), count + float(weight.sum())
    net.train()
    return total / count


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("cache_dir")
    parser.add_argument("out")
    parser.add_argument("--steps", type=int, default=2500)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    pieces = load(args.cache_dir)
    held_out = [p for p in pieces if render.is_held_out(p[0])]
    training = [p for p in pieces if not render.is_held_out(p[0])]
    hours = sum(len(p[1]) for p in training) / 100 / 3600
    print(f"{len(training)} pieces ({hours:.1f} h) for training, {len(held_out)} held out", flush=True)
    net = model.BeatNet()
    optimiser = torch.optim.Adam(net.parameters(), lr=LEARNING_RATE)
    schedule = torch.optim.lr_scheduler.LambdaLR(optimiser, lambda s: 0.5 * (1 + math.cos(math.pi * s / args.steps)))
    started = time.time()
    running = 0.0
    for step in range(1, args.steps + 1):
        x, target, weight = batch(training, rng)
        loss = torch.nn.functional.binary_cross_entropy_with_logits(net(x), target, weight=weight, reduction="sum")
        loss = loss / weight.sum().clamp(min=1.0)
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
        schedule.step()
        running += float(loss)
        if step % REPORT_EVERY == 0 or step == args.steps:
            print(f"step {step}: train {running / REPORT_EVERY:.4f}, held out {held_out_loss(net, held_out):.4f}, "
                  f"{(time.time() - started) / 60:.1f} min", flush=True)
            running = 0.0
            torch.save(net.state_dict(), args.out)


if __name__ == "__main__":
    main()
