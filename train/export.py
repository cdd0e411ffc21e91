#!/usr/bin/python3
"""Exports a trained beat network in the core's format, with a test fixture.

    /usr/bin/python3 train/export.py MODEL.pt [--repo DIR]

Writes DIR/tracker/core/beat_network.weights (the magic "BEATNET2", then every
weight and bias as little-endian float32 in BeatNet.layers() order; the
output convolution's two rows are the beat and the downbeat output) and
DIR/tests/tracker/core/fixtures/network_clip.{flac,activation}: a short
generated song and this code's activations of it, a line a frame with the
beat and the downbeat activation, which the core's tests compare with the
C++ inference.
"""

import argparse
import subprocess
import sys
import tempfile
import wave
from pathlib import Path

import numpy as np
import torch

import features
import model

REPO = Path(__file__).resolve().parent.parent
FIXTURE_SECONDS = 3


def activations(net, samples):
    """The beat and the downbeat activation of mono 44.1 kHz samples, one value a frame each."""
    x = torch.from_numpy(features.network_input(features.spectrogram(samples)))[None]
    with torch.no_grad():
        beat, downbeat = torch.sigmoid(net(x))[0].numpy()
    return beat, downbeat


def write_fixture(net, folder):
    folder.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as scratch:
        wav = Path(scratch) / "clip.wav"
        subprocess.run([sys.executable, str(REPO / "tools" / "beatsynth.py"), "song", str(wav), "--bpm", "128",
                        "--seconds", str(FIXTURE_SECONDS), "--seed", "9"], check=True)
        with wave.open(str(wav)) as w:
            samples = np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(np.float32) / 32768.0
        subprocess.run(["sox", str(wav), str(folder / "network_clip.flac")], check=True)
    beat, downbeat = activations(net, samples)
    (folder / "network_clip.activation").write_text("".join(f"{b:.7f} {d:.7f}\n" for b, d in zip(beat, downbeat)))
    return len(beat)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("model")
    parser.add_argument("--repo", type=Path, default=REPO)
    args = parser.parse_args()
    net = model.BeatNet()
    net.load_state_dict(torch.load(args.model))
    net.eval()
    count = model.write_core_weights(net, args.repo / "tracker" / "core" / "beat_network.weights")
    frames = write_fixture(net, args.repo / "tests" / "tracker" / "core" / "fixtures")
    print(f"{count} weights; fixture of {frames} frames")


if __name__ == "__main__":
    main()
