#!/usr/bin/python3
"""Exports a trained beat network in the core's format, with a test fixture.

    /usr/bin/python3 train/export.py MODEL.pt [--repo DIR]

Writes DIR/tracker/core/beat_network.weights (the magic "BEATNET1", then every
weight and bias as little-endian float32 in BeatNet.layers() order) and
DIR/tests/tracker/core/fixtures/network_clip.{flac,activation}: a short
generated song and this code's activation of it, one value a line, which
the core's tests compare with the C++ inference.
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


def write_weights(net, path):
    values = np.concatenate([p.detach().numpy().astype("<f4").ravel() for p in net.layers()])
    path.write_bytes(b"BEATNET1" + values.tobytes())
    return len(values)


def activation(net, samples):
    x = torch.from_numpy(features.network_input(features.spectrogram(samples)))[None]
    with torch.no_grad():
        return torch.sigmoid(net(x))[0].numpy()


def write_fixture(net, folder):
    folder.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as scratch:
        wav = Path(scratch) / "clip.wav"
        subprocess.run([sys.executable, str(REPO / "tools" / "beatsynth.py"), "song", str(wav), "--bpm", "128",
                        "--seconds", str(FIXTURE_SECONDS), "--seed", "9"], check=True)
        with wave.open(str(wav)) as w:
            samples = np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(np.float32) / 32768.0
        subprocess.run(["sox", str(wav), str(folder / "network_clip.flac")], check=True)
    values = activation(net, samples)
    (folder / "network_clip.activation").write_text("".join(f"{v:.7f}\n" for v in values))
    return len(values)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("model")
    parser.add_argument("--repo", type=Path, default=REPO)
    args = parser.parse_args()
    net = model.BeatNet()
    net.load_state_dict(torch.load(args.model))
    net.eval()
    count = write_weights(net, args.repo / "tracker" / "core" / "beat_network.weights")
    frames = write_fixture(net, args.repo / "tests" / "tracker" / "core" / "fixtures")
    print(f"{count} weights; fixture of {frames} frames")


if __name__ == "__main__":
    main()
