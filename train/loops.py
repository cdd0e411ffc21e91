#!/usr/bin/python3
"""Generated loop music: Sonic Pi's recorded CC0 loops with exact beats and bars.

    /usr/bin/python3 train/loops.py CACHE_DIR [--pieces 300] [--seed 1] [--jobs 4]

Each piece repeats recorded drum and percussion loops (Debian's
sonic-pi-samples, every sample CC0) at one tempo, played faster or slower
as a sampler does (pitch moving with it), in sections of four or eight bars
that change loop or layer a second one, with a bass line and sometimes a
guitar chord on the bars (Sonic Pi's bass and guitar samples, pitched to a
progression) and sometimes a recorded kit's kick on the bar (drumkits.py).
Half of the breakbeats are played at drum-and-bass speed (160-180 BPM),
whose beat is the quarter note of that tempo. A loop's length in beats is
LOOPS' (each checked by tracking it repeated: the tempo found times its
length); every loop starts on its bar's first beat, four beats to the bar.
Then coloured as render.py colours its renders, and cached as features
(NAME.npz: spectrogram, beats, downbeats) for train.py.
"""

import argparse
import os
from pathlib import Path

for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
    os.environ[variable] = "1"

import numpy as np

import drumkits
import render

SAMPLES = drumkits.SONIC_PI
# Loop: its length in beats. Three of them are breakbeats.
LOOPS = {"loop_amen": 4, "loop_amen_full": 16, "loop_breakbeat": 4, "loop_garzul": 16, "loop_mika": 16,
         "loop_safari": 16, "loop_tabla": 16, "loop_perc1": 4, "loop_perc2": 4, "loop_mehackit1": 4,
         "loop_mehackit2": 4, "loop_electric": 4}
BREAKBEATS = ("loop_amen", "loop_amen_full", "loop_breakbeat")
BEATS_PER_BAR = 4
BASSES = {"bass_dnb_f": 5, "bass_hard_c": 0, "bass_thick_c": 0, "bass_trance_c": 0, "bass_voxy_c": 0,
          "bass_woodsy_c": 0}  # sample: its pitch class
CHORD = "guit_em9"  # an E minor ninth, pitch class 4
DRUM_AND_BASS_BPM = (160.0, 180.0)
TEMPO_SCALE = (0.8, 1.25)
PROGRESSIONS = [[0, 5, 7, 0], [0, 8, 3, 10], [0, 0, 5, 7], [9, 5, 0, 7], [0, 3, 5, 3]]  # semitones over the key
SECONDS = (40.0, 100.0)


def loop_bpm(name):
    audio = drumkits.sample(SAMPLES / f"{name}.flac")
    return LOOPS[name] * 60.0 / (len(audio) / drumkits.SAMPLE_RATE)


def add(out, part, start_s, gain=1.0):
    first = int(round(start_s * drumkits.SAMPLE_RATE))
    stop = min(len(out), first + len(part))
    if stop > first >= 0:
        out[first:stop] += gain * part[:stop - first]


def pitched(name, semitones, length_s):
    """A sample transposed by semitones, cut to length_s with a short fade."""
    audio = render.played(drumkits.sample(SAMPLES / f"{name}.flac"), 2 ** (semitones / 12))
    audio = audio[:int(length_s * drumkits.SAMPLE_RATE)].copy()
    fade = min(len(audio), 441)
    audio[len(audio) - fade:] *= np.linspace(1, 0, fade, dtype=np.float32)
    return audio


def piece(rng):
    """Mono audio, beat times and downbeat times of one generated piece."""
    main = str(rng.choice(sorted(LOOPS)))
    if main in BREAKBEATS and rng.random() < 0.5:
        bpm = rng.uniform(*DRUM_AND_BASS_BPM)
    else:
        bpm = loop_bpm(main) * rng.uniform(*TEMPO_SCALE)
    beat_s, bar_s = 60.0 / bpm, BEATS_PER_BAR * 60.0 / bpm
    bars = int(rng.uniform(*SECONDS) / bar_s)
    offset = rng.uniform(0.0, 0.5)
    out = np.zeros(int((offset + bars * bar_s + 3.0) * drumkits.SAMPLE_RATE), np.float32)
    bass, key = str(rng.choice(sorted(BASSES))), int(rng.integers(12))
    progression = PROGRESSIONS[rng.integers(len(PROGRESSIONS))]
    with_chords, with_kick = rng.random() < 0.4, rng.random() < 0.3
    kits = sorted(drumkits.trainable_kits())
    kit = kits[rng.integers(len(kits))]
    bar = 0
    while bar < bars:
        section = int(rng.choice([4, 8]))
        loops = [main] if rng.random() < 0.6 else [str(rng.choice(sorted(LOOPS)))]
        if rng.random() < 0.3:
            loops.append(str(rng.choice(sorted(LOOPS))))
        for name in loops:
            audio = drumkits.sample(SAMPLES / f"{name}.flac")
            loop = render.played(audio, len(audio) / (LOOPS[name] * beat_s * drumkits.SAMPLE_RATE))
            gain = 10 ** (rng.uniform(-6, 0) / 20)
            for start in np.arange(bar, min(bars, bar + section), LOOPS[name] / BEATS_PER_BAR):
                add(out, loop[:int(min(LOOPS[name], (bars - start) * BEATS_PER_BAR) * beat_s
                                   * drumkits.SAMPLE_RATE)], offset + start * bar_s, gain)
        bar += section
    level = np.sqrt(np.mean(out ** 2)) or 1.0
    for b in range(bars):
        root = (key + progression[b % len(progression)]) % 12
        shift = (root - BASSES[bass] + 6) % 12 - 6
        note = pitched(bass, shift, 2 * beat_s)
        for beat in ([0, 2] if rng.random() < 0.5 else [0, 1.5]):
            add(out, note, offset + b * bar_s + beat * beat_s, level * 3 / (np.sqrt(np.mean(note ** 2)) or 1.0))
        if with_chords:
            chord = pitched(CHORD, (root - 4 + 6) % 12 - 6, bar_s)
            add(out, chord, offset + b * bar_s, level * 0.7 / (np.sqrt(np.mean(chord ** 2)) or 1.0))
    if with_kick:
        kicks = drumkits.play([(offset + b * bar_s, 36, 110) for b in range(bars)], kit, rng)
        kicks = np.pad(kicks, (0, max(0, len(out) - len(kicks))))[:len(out)]
        out += kicks * level * 2 / (np.sqrt(np.mean(kicks ** 2)) or 1.0)
    beats = offset + np.arange(bars * BEATS_PER_BAR) * beat_s
    return out, beats, beats[::BEATS_PER_BAR]


def prepare(job):
    out_path, seed = job
    if os.path.exists(out_path):
        return out_path, "cached"
    rng = np.random.default_rng(seed)
    audio, beats, downbeats = piece(rng)
    if rng.random() < 0.5:
        audio = render.compressed(audio, rng)
    frames = render.save_features(out_path, render.colour(audio, rng), beats, np.zeros(0), downbeats)
    return out_path, f"{60 / (beats[1] - beats[0]):.0f} BPM, {frames / 100:.0f} s"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("cache_dir", type=Path)
    parser.add_argument("--pieces", type=int, default=300)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()
    if not all((SAMPLES / f"{name}.flac").exists() for name in LOOPS):
        parser.error(f"{SAMPLES}: Sonic Pi's loops are missing (apt-get install sonic-pi-samples)")
    args.cache_dir.mkdir(parents=True, exist_ok=True)
    jobs = [(str(args.cache_dir / f"loops_{args.seed}_{i:04d}.npz"), args.seed * 100003 + i)
            for i in range(args.pieces)]
    render.run_jobs(prepare, jobs, args.jobs)


if __name__ == "__main__":
    main()
