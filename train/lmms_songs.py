#!/usr/bin/python3
"""LMMS's demo songs (Debian's lmms-common), rendered with their beat grids.

    /usr/bin/python3 train/lmms_songs.py OUT_DIR [--jobs 2]

Each demo and short project under /usr/share/lmms/projects is rendered
headless by `lmms render` (QT_QPA_PLATFORM=offscreen) to OUT_DIR/NAME.flac.
A project has one tempo and one time signature in its head (`bpm`,
`timesig_numerator`) and starts on bar 1 at 0 s, so beat k falls at
k * 60 / bpm; NAME.beats holds those from the first sound to the last (the
render's silent tail holds none), each with its number in the bar. Most of
these songs are under copyleft or share-alike licences (see lmms-common's
copyright file): they may validate, not train.
"""

import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

import numpy as np
import soundfile

PROJECTS = Path("/usr/share/lmms/projects")
AUDIBLE_DB = -50.0


def project_head(project):
    data = project.read_bytes()
    # .mmpz: Qt's qCompress, a 4-byte length and a zlib stream
    dumped = (zlib.decompress(data[4:]) if project.suffix == ".mmpz" else data).decode(errors="replace")
    head = re.search(r"<head\b[^>]*>", dumped).group(0)
    bpm = float(re.search(r'\bbpm="([\d.]+)"', head).group(1))
    numerator = int(re.search(r'timesig_numerator="(\d+)"', head).group(1))
    return bpm, numerator


def render(job):
    project, out_path = job
    if out_path.with_suffix(".flac").exists():
        return out_path, "cached"
    bpm, numerator = project_head(project)
    environment = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    with tempfile.TemporaryDirectory() as folder:
        wav = Path(folder) / "song.wav"
        subprocess.run(["lmms", "--allowroot", "render", str(project), "-f", "wav", "-o", str(wav)],
                       env=environment, capture_output=True, check=True)
        audio, rate = soundfile.read(wav, dtype="float32")
    mono = audio.mean(axis=1) if audio.ndim > 1 else audio
    audible = np.flatnonzero(np.abs(mono) > np.max(np.abs(mono)) * 10 ** (AUDIBLE_DB / 20))
    first, last = audible[0] / rate, audible[-1] / rate
    period = 60.0 / bpm
    lines = [f"{k * period:.4f}\t{k % numerator + 1}\n" for k in range(int(last / period) + 1)
             if first - 0.05 <= k * period <= last]
    soundfile.write(out_path.with_suffix(".flac"), audio, rate)
    out_path.with_suffix(".beats").write_text("".join(lines))
    return out_path, f"{bpm:g} BPM, {numerator} a bar, {len(mono) / rate:.0f} s"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out_dir", type=Path)
    parser.add_argument("--jobs", type=int, default=2)
    args = parser.parse_args()
    args.out_dir.mkdir(parents=True, exist_ok=True)
    projects = sorted(p for folder in ("demos", "shorties") for p in (PROJECTS / folder).rglob("*.mmp*"))
    jobs = [(p, args.out_dir / re.sub(r"[^\w.-]", "_", p.stem)) for p in projects]
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        futures = {pool.submit(render, job): job for job in jobs}
        for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
            try:
                path, note = future.result()
                print(f"[{done}/{len(jobs)}] {path.name} {note}", flush=True)
            except (subprocess.CalledProcessError, AttributeError, OSError, zlib.error) as error:
                print(f"[{done}/{len(jobs)}] {futures[future][0].name} failed: {error}", file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
