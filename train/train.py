#!/usr/bin/python3
"""Trains the beat network on the features render.py cached.

    /usr/bin/python3 train/train.py CACHE_DIR [CACHE_DIR ...] OUT.pt [--midi MIDI_DIR] [--extra DIR --extra-share 0.25]
                                    [--init MODEL.pt|CORE.weights] [--steps 2500] [--threads 8]
                                    [--band-limit-share 0.3]

The pieces of every CACHE_DIR are trained on alike: render.py's renders of
the same MIDI with other seeds or --band add up. Random 30-second crops,
binary cross-entropy for both outputs: against the beat frames and against
the downbeat frames, the neighbouring frames as half-targets; frames outside
the annotated span and around beats the annotators could not place left out
of the loss, and the downbeat output only trained where bar positions are
known (a cached piece's downbeats come from MIDI_DIR's .beats, matched one
to one with its scaled beats; Groove marks no bars). --extra adds another
cache (score_piano.py's; again for more), drawn for --extra-share of the
crops. --init starts from a trained model (or the core's weights file).
--band-limit-share hears that share of the crops as through a band-limited
source (band_limited).
Adam with a cosine schedule. Every REPORT_EVERY steps prints the loss on the
pieces held out (render.is_held_out), and saves the model (as OUT.pt and as
OUT.stepN.pt, to choose among later).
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
# A share of the crops may be heard as through a source with nothing above
# a cutoff (a 22.05 kHz file, a low-bitrate MP3), which the renders never
# are: none by default, as for the committed weights (README: a fifth run).
BAND_LIMIT_SHARE = 0.0
BAND_LIMIT_HZ = (5000.0, 16000.0)  # the cutoff, drawn log-uniformly
BAND_LIMIT_ROLL_OFF = 0.2  # of the cutoff, centred on it (as a resampler's filter)


def frames_of(times, frames):
    indices = np.round(np.asarray(times) * features.FRAME_RATE).astype(int)
    return indices[(indices >= 0) & (indices < frames)]


def widened(event_frames, frames):
    """1 on the events, NEIGHBOUR_WEIGHT on the frames either side."""
    target = np.zeros(frames, np.float32)
    for offset in (-1, 1):
        near = np.clip(event_frames + offset, 0, frames - 1)
        target[near] = np.maximum(target[near], NEIGHBOUR_WEIGHT)
    target[event_frames] = 1.0
    return target


def targets(beats, uncertain, downbeats, frames):
    """Targets and loss weights, shape (2, frames): beats, then downbeats
    (weight 0 throughout when downbeats is None: bars unknown)."""
    target = np.zeros((2, frames), np.float32)
    weight = np.zeros((2, frames), np.float32)
    beat_frames = frames_of(beats, frames)
    if len(beat_frames) < 2:
        return target, weight
    weight[0, max(0, beat_frames[0] - 2):beat_frames[-1] + 3] = 1.0
    for t in frames_of(uncertain, frames):
        weight[0, max(0, t - UNCERTAIN_RADIUS):t + UNCERTAIN_RADIUS + 1] = 0.0
    target[0] = widened(beat_frames, frames)
    if downbeats is not None and len(downbeats):
        weight[1] = weight[0]
        target[1] = widened(frames_of(downbeats, frames), frames)
    return target, weight


def cached_downbeats(data, beats_file):
    """The downbeats of a render.py piece: its MIDI's bar positions on its
    tempo-scaled beats, or None where the MIDI marks no bars."""
    if beats_file is None or not beats_file.exists():
        return data["downbeats"] if "downbeats" in data else None
    _, _, bar_positions = render.read_beats(beats_file)
    if len(bar_positions) != len(data["beats"]) or not (bar_positions == 1).any():
        return None
    return data["beats"][bar_positions == 1]


def load(cache_dir, midi_dir=None):
    beats_files = {p.stem: p for p in Path(midi_dir).glob("*/*.beats")} if midi_dir else {}
    pieces = []
    for path in sorted(Path(cache_dir).glob("*.npz")):
        with np.load(path) as data:
            spectra = data["spectra"]
            downbeats = cached_downbeats(data, beats_files.get(path.stem))
            target, weight = targets(data["beats"], data["uncertain"], downbeats, len(spectra))
        if weight.sum() > 0:
            pieces.append((path.stem, spectra, target, weight))
    return pieces


def band_limited(spectra, cutoff_hz):
    """The spectra of the same audio through a low-pass filter at cutoff_hz
    (half the magnitude there), falling off linearly over BAND_LIMIT_ROLL_OFF
    around it as a resampler's or an encoder's filter does; exact for a band
    whose magnitudes are even."""
    bank = features.filterbank()
    bin_hz = np.arange(bank.shape[0]) * features.SAMPLE_RATE / features.WINDOW
    gain = np.clip(0.5 + (cutoff_hz - bin_hz) / (BAND_LIMIT_ROLL_OFF * cutoff_hz), 0.0, 1.0)
    kept = gain @ bank
    return np.log10(1.0 + kept * (10.0 ** spectra - 1.0)).astype(np.float32)


def batch(pieces, extra, extra_share, rng, band_limit_share=BAND_LIMIT_SHARE):
    xs, ts, ws = [], [], []
    for _ in range(BATCH):
        source = extra if extra and rng.random() < extra_share else pieces
        _, spectra, target, weight = source[rng.integers(len(source))]
        start = int(rng.integers(max(1, len(spectra) - CROP_FRAMES + 1)))
        stop = start + CROP_FRAMES
        crop = spectra[start:stop].astype(np.float32)
        if band_limit_share > 0 and rng.random() < band_limit_share:  # no draw otherwise: runs as before
            crop = band_limited(crop, np.exp(rng.uniform(*np.log(BAND_LIMIT_HZ))))
        x = features.network_input(crop)
        pad = CROP_FRAMES - x.shape[1]
        xs.append(np.pad(x, ((0, 0), (0, pad), (0, 0))))
        ts.append(np.pad(target[:, start:stop], ((0, 0), (0, pad))))
        ws.append(np.pad(weight[:, start:stop], ((0, 0), (0, pad))))
    return torch.from_numpy(np.stack(xs)), torch.from_numpy(np.stack(ts)), torch.from_numpy(np.stack(ws))


def losses(logits, target, weight):
    """Summed cross-entropy and weight of each output, shape (2,) each."""
    loss = torch.nn.functional.binary_cross_entropy_with_logits(logits, target, weight=weight, reduction="none")
    dims = [d for d in range(loss.dim()) if d != loss.dim() - 2]
    return loss.sum(dim=dims), weight.sum(dim=dims)


def held_out_loss(net, pieces):
    """Mean cross-entropy of the beat and the downbeat output on the held-out pieces."""
    net.eval()
    total, count = torch.zeros(2), torch.zeros(2)
    with torch.no_grad():
        for _, spectra, target, weight in pieces:
            x = torch.from_numpy(features.network_input(spectra.astype(np.float32)))[None]
            loss, used = losses(net(x)[0], torch.from_numpy(target), torch.from_numpy(weight))
            total, count = total + loss, count + used
    net.train()
    return (total / count.clamp(min=1.0)).tolist()


def initialised(net, path):
    """net with a trained model's weights (a .pt, or the core's .weights)."""
    if path.endswith(".weights"):
        return model.read_core_weights(net, path)
    net.load_state_dict(torch.load(path))
    return net


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("cache_dir", nargs="+")
    parser.add_argument("out")
    parser.add_argument("--steps", type=int, default=2500)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--midi", help="the MIDI folder render.py read: bar positions for the downbeats")
    parser.add_argument("--extra", action="append", default=[],
                        help="another cache of pieces (score_piano.py's); may be given again")
    parser.add_argument("--extra-share", type=float, default=0.25, help="share of crops drawn from --extra")
    parser.add_argument("--init", help="a trained model to start from")
    parser.add_argument("--learning-rate", type=float, default=LEARNING_RATE)
    parser.add_argument("--band-limit-share", type=float, default=BAND_LIMIT_SHARE,
                        help="share of crops heard as through a band-limited source")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    pieces = [p for folder in args.cache_dir for p in load(folder, args.midi)]
    pieces += [p for folder in args.extra for p in load(folder)]
    extra_names = {p.stem for folder in args.extra for p in Path(folder).glob("*.npz")}
    held_out = [p for p in pieces if render.is_held_out(p[0])]
    training = [p for p in pieces if not render.is_held_out(p[0]) and p[0] not in extra_names]
    extra = [p for p in pieces if not render.is_held_out(p[0]) and p[0] in extra_names]
    for label, group in (("cached", training), ("extra", extra)):
        hours = sum(len(p[1]) for p in group) / 100 / 3600
        with_bars = sum(p[3][1].any() for p in group)
        print(f"{label}: {len(group)} pieces ({hours:.1f} h, {with_bars} with bars) for training", flush=True)
    print(f"{len(held_out)} held out", flush=True)
    net = initialised(model.BeatNet(), args.init) if args.init else model.BeatNet()
    optimiser = torch.optim.Adam(net.parameters(), lr=args.learning_rate)
    schedule = torch.optim.lr_scheduler.LambdaLR(optimiser, lambda s: 0.5 * (1 + math.cos(math.pi * s / args.steps)))
    started = time.time()
    running = 0.0
    for step in range(1, args.steps + 1):
        x, target, weight = batch(training, extra, args.extra_share, rng, args.band_limit_share)
        loss, used = losses(net(x), target, weight)
        loss = (loss / used.clamp(min=1.0)).sum()
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
        schedule.step()
        running += float(loss)
        if step % REPORT_EVERY == 0 or step == args.steps:
            beat, downbeat = held_out_loss(net, held_out)
            print(f"step {step}: train {running / REPORT_EVERY:.4f}, held out beats {beat:.4f}, "
                  f"downbeats {downbeat:.4f}, "
                  f"{(time.time() - started) / 60:.1f} min", flush=True)
            running = 0.0
            torch.save(net.state_dict(), args.out)
            torch.save(net.state_dict(), Path(args.out).with_suffix(f".step{step}.pt"))


if __name__ == "__main__":
    main()
