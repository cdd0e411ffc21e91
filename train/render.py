#!/usr/bin/python3
"""Renders the training MIDI into augmented audio and caches its features.

    /usr/bin/python3 train/render.py MIDI_DIR CACHE_DIR [--jobs 8] [--seed 1] [--clips]

MIDI_DIR holds pop909/ and groove/ (NAME.mid with NAME.beats beside it).
Each piece is rendered once with fluidsynth: a random soundfont, random
General MIDI programs per track (one pop track may become a bass line), its
tempo scaled by 0.8-1.25, a drum part built from the beats added to half of
the pop songs, then EQ, reverb, noise, saturation and level. CACHE_DIR gets
NAME.npz: the spectrogram (features.py, float16), the beat times and the
times of beats the annotators could not place. The audio itself is dropped.
With --clips, the held-out pieces (is_held_out: never trained on) become
30-second NAME.flac + NAME.beats clips instead, a validation set for the
whole tracker (bench/evaluate CACHE_DIR).
"""

import argparse
import concurrent.futures
import os
import subprocess
import sys
import tempfile
import wave
import zlib
from pathlib import Path

# One thread per worker (fluidsynth loads soundfonts with OpenMP, numpy's
# BLAS would start one thread per core): --jobs is the whole CPU use.
for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
    os.environ[variable] = "1"

import mido
import numpy as np
from scipy import signal

import features

SOUNDFONTS = ["/usr/share/sounds/sf2/FluidR3_GM.sf2", "/usr/share/sounds/sf2/TimGM6mb.sf2",
              "/usr/share/sounds/sf3/MuseScore_General.sf3"]
TEMPO_SCALE = (0.8, 1.25)
DRUMS_ADDED_SHARE = 0.5
PITCHED_PROGRAMS = list(range(0, 32)) + list(range(40, 88))  # no bass, no effects
BASS_PROGRAMS = list(range(32, 40))
DRUM_KITS = [0, 8, 16, 24, 25, 32, 40, 48]
HELD_OUT_MODULUS = 25
CLIP_SECONDS = 30
KICK, SNARE, CLOSED_HAT, OPEN_HAT, RIDE, CLAP = 36, 38, 42, 46, 51, 39


def read_beats(path):
    times, uncertain, bar_positions = [], [], []
    for line in Path(path).read_text().splitlines():
        fields = line.split("\t")
        times.append(float(fields[0]))
        bar_positions.append(int(fields[1]) if len(fields) > 1 and fields[1] else 0)
        uncertain.append(len(fields) > 2 and fields[2] == "?")
    return np.array(times), np.array(uncertain, bool), np.array(bar_positions)


def rearranged(midi, rng, stretch, is_drums, is_piano=False):
    """The piece with its time stretched and new instruments."""
    for track in midi.tracks:
        for msg in track:
            if msg.type == "set_tempo":
                msg.tempo = int(round(msg.tempo * stretch))
    if not any(m.type == "set_tempo" for t in midi.tracks for m in t):
        midi.tracks[0].insert(0, mido.MetaMessage("set_tempo", tempo=int(500000 * stretch), time=0))
    channels = sorted({m.channel for t in midi.tracks for m in t if hasattr(m, "channel")} - {9})
    bass = rng.choice(channels) if channels and not is_drums and not is_piano and rng.random() < 0.5 else None
    all_piano = is_piano or rng.random() < 0.3
    programs = {c: (0 if all_piano else int(rng.choice(PITCHED_PROGRAMS))) for c in channels}
    if bass is not None:
        programs[bass] = int(rng.choice(BASS_PROGRAMS))
    for track in midi.tracks:
        kept = []
        for msg in track:
            if msg.type == "program_change":
                msg = msg.copy(program=programs.get(msg.channel, int(rng.choice(DRUM_KITS))))
            elif msg.type in ("note_on", "note_off") and msg.channel == bass:
                msg = msg.copy(note=max(24, msg.note - 12 * (1 + (msg.note >= 60))))
            kept.append(msg)
        track[:] = kept
    setup = mido.MidiTrack([mido.Message("program_change", channel=c, program=p, time=0) for c, p in programs.items()])
    setup.append(mido.Message("program_change", channel=9, program=int(rng.choice(DRUM_KITS)), time=0))
    midi.tracks.insert(0, setup) if midi.type == 1 else None
    return midi


def drum_part(beats, bar_positions, rng):
    """A drum track on the beats: one of a few common patterns, humanised."""
    bar_length = int(bar_positions.max()) if bar_positions.max() > 0 else 4
    pattern = rng.integers(4)
    hits = []
    for i, t in enumerate(beats):
        pos = bar_positions[i] if bar_positions[i] > 0 else i % bar_length + 1
        nxt = beats[i + 1] if i + 1 < len(beats) else t + (t - beats[i - 1] if i else 0.5)
        half = (t + nxt) / 2
        if bar_length == 3:
            hits += [(t, KICK if pos == 1 else SNARE if pattern % 2 else CLOSED_HAT)]
            hits += [(t, CLOSED_HAT)] if pattern >= 2 else []
            continue
        if pattern == 0:    # rock: kick 1 and 3, snare 2 and 4, eighth hats
            hits += [(t, KICK if pos % 2 == 1 else SNARE), (t, CLOSED_HAT), (half, CLOSED_HAT)]
        elif pattern == 1:  # dance: kick on every beat, clap 2 and 4, open hats between
            hits += [(t, KICK), (half, OPEN_HAT)] + ([(t, CLAP)] if pos % 2 == 0 else [])
        elif pattern == 2:  # half time: kick 1, snare 3, ride quarters
            hits += [(t, RIDE)] + ([(t, KICK)] if pos == 1 else [(t, SNARE)] if pos == 3 else [])
        else:               # sparse: kick and snare only, a pickup kick
            hits += [(t, KICK if pos % 2 == 1 else SNARE)] + ([(half, KICK)] if pos == 4 and rng.random() < 0.5 else [])
    track = mido.MidiTrack([mido.Message("program_change", channel=9, program=int(rng.choice(DRUM_KITS)), time=0)])
    events = []
    for t, note in hits:
        t = max(0.0, t + rng.normal(0, 0.008))
        velocity = int(np.clip(rng.normal(90 if note in (KICK, SNARE) else 65, 15), 20, 127))
        events += [(t, mido.Message("note_on", channel=9, note=note, velocity=velocity)),
                   (t + 0.1, mido.Message("note_off", channel=9, note=note, velocity=0))]
    events.sort(key=lambda e: e[0])
    ticks_per_second = 2000  # 1000 ticks a beat at 120 BPM
    now = 0
    for t, msg in events:
        tick = int(round(t * ticks_per_second))
        track.append(msg.copy(time=tick - now))
        now = tick
    midi = mido.MidiFile(ticks_per_beat=1000)
    midi.tracks.append(track)
    return midi


def render(midi, soundfont, rng, folder):
    midi_path, wav_path = os.path.join(folder, "in.mid"), os.path.join(folder, "out.wav")
    midi.save(midi_path)
    reverb = "1" if rng.random() < 0.6 else "0"
    subprocess.run(["fluidsynth", "-ni", "-q", "-r", "44100", "-g", "0.5", "-R", reverb, "-C", "0",
                    "-o", f"synth.reverb.room-size={rng.uniform(0.2, 0.9):.2f}",
                    "-F", wav_path, soundfont, midi_path], check=True, capture_output=True)
    with wave.open(wav_path) as w:
        data = np.frombuffer(w.readframes(w.getnframes()), np.int16).reshape(-1, w.getnchannels())
    return data.mean(axis=1).astype(np.float32) / 32768.0


def colour(audio, rng):
    """EQ, noise, saturation and level, so the mixes differ like recordings do."""
    for kind in ("lowpass", "highpass"):
        if rng.random() < 0.4:
            cutoff = rng.uniform(3000, 12000) if kind == "lowpass" else rng.uniform(40, 300)
            b, a = signal.butter(1 + int(rng.integers(2)), cutoff, kind, fs=44100)
            audio = signal.lfilter(b, a, audio).astype(np.float32)
    if rng.random() < 0.4:  # a broad boost or cut
        centre = rng.uniform(100, 8000)
        b, a = signal.butter(1, [centre / 1.5, min(centre * 1.5, 21000)], "bandpass", fs=44100)
        audio = audio + rng.uniform(-0.5, 1.0) * signal.lfilter(b, a, audio).astype(np.float32)
    peak = np.max(np.abs(audio)) or 1.0
    audio = audio / peak
    if rng.random() < 0.25:
        drive = rng.uniform(1.5, 6.0)
        audio = np.tanh(drive * audio) / np.tanh(drive)
    if rng.random() < 0.4:
        noise = rng.standard_normal(len(audio)).astype(np.float32)
        noise = signal.lfilter([1.0], [1.0, -rng.uniform(0.0, 0.98)], noise).astype(np.float32)
        noise *= np.sqrt(np.mean(audio ** 2) / np.mean(noise ** 2)) * 10 ** (-rng.uniform(10, 40) / 20)
        audio = audio + noise
    return (audio / (np.max(np.abs(audio)) or 1.0) * 10 ** (-rng.uniform(1, 20) / 20)).astype(np.float32)


def is_validation_only(midi_path):
    """ASAP's licence keeps it out of the shipped weights: it is only rendered as clips."""
    return midi_path.parent.name == "asap"


def is_held_out(name):
    """About one piece in 25, never trained on: for the held-out loss and the
    tracker's validation clips (--clips)."""
    return zlib.crc32(name.encode()) % HELD_OUT_MODULUS == 0


def write_clip(audio, beats, out_path, rng, bar_positions=None):
    """A CLIP_SECONDS excerpt as FLAC with its beats (and their numbers in the
    bar, where known), as bench/evaluate reads them."""
    length = CLIP_SECONDS * features.SAMPLE_RATE
    start = int(rng.integers(max(1, len(audio) - length)))
    clip = audio[start:start + length]
    beats = beats - start / features.SAMPLE_RATE
    inside = (beats >= 0) & (beats < len(clip) / features.SAMPLE_RATE)
    numbered = bar_positions is not None and bar_positions.max() > 0
    lines = [f"{b:.4f}\t{n}" if numbered else f"{b:.4f}"
             for b, n in zip(beats[inside], bar_positions[inside] if numbered else beats[inside])]
    Path(out_path).with_suffix(".beats").write_text("".join(line + "\n" for line in lines))
    with tempfile.TemporaryDirectory() as folder:
        wav_path = os.path.join(folder, "clip.wav")
        with wave.open(wav_path, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(features.SAMPLE_RATE)
            w.writeframes((np.clip(clip, -1, 1) * 32767).astype("<i2").tobytes())
        subprocess.run(["sox", wav_path, str(Path(out_path).with_suffix(".flac"))], check=True)


def prepare(job):
    midi_path, out_path, seed, as_clip = job
    if os.path.exists(out_path):
        return out_path, "cached"
    rng = np.random.default_rng(seed)
    beats, uncertain, bar_positions = read_beats(midi_path.with_suffix(".beats"))
    is_drums = "groove" in midi_path.name
    is_piano = is_validation_only(midi_path)
    stretch = 1.0 / rng.uniform(*TEMPO_SCALE)
    soundfont = SOUNDFONTS[rng.integers(len(SOUNDFONTS))]
    with tempfile.TemporaryDirectory() as folder:
        audio = render(rearranged(mido.MidiFile(midi_path), rng, stretch, is_drums, is_piano), soundfont, rng, folder)
        beats = beats * stretch
        if not is_drums and not is_piano and rng.random() < DRUMS_ADDED_SHARE:
            drums = render(drum_part(beats, bar_positions, rng), soundfont, rng, folder)
            length = max(len(audio), len(drums))
            audio = np.pad(audio, (0, length - len(audio)))
            drums = np.pad(drums, (0, length - len(drums)))
            level = np.sqrt(np.mean(audio ** 2) / max(1e-12, np.mean(drums ** 2)))
            audio = audio + drums * level * rng.uniform(0.4, 1.5)
    audio = colour(audio, rng)
    if as_clip:
        write_clip(audio, beats, out_path, rng, bar_positions)
        return out_path, "clip"
    spectra = features.spectrogram(audio)
    tmp = out_path + ".tmp.npz"
    np.savez(tmp, spectra=spectra.astype(np.float16), beats=beats, uncertain=beats[uncertain])
    os.replace(tmp, out_path)
    return out_path, f"{len(spectra) / 100:.0f} s"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("midi_dir", type=Path)
    parser.add_argument("cache_dir", type=Path)
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--sources", default="pop909,groove",
                        help="subfolders to render (asap only with --clips: its licence)")
    parser.add_argument("--clips", action="store_true",
                        help="render the held-out pieces as 30 s FLAC clips with .beats, for bench/evaluate")
    parser.add_argument("--limit", type=int, help="render at most this many pieces (a random choice)")
    args = parser.parse_args()
    args.cache_dir.mkdir(parents=True, exist_ok=True)
    midis = sorted(p for s in args.sources.split(",") for p in (args.midi_dir / s).glob("*.mid"))
    if args.clips:
        midis = [m for m in midis if is_held_out(m.stem) or is_validation_only(m)]
    elif any(is_validation_only(m) for m in midis):
        parser.error("asap is rendered only as validation clips (--clips): its licence binds what is trained on it")
    suffix = ".flac" if args.clips else ".npz"
    jobs = [(m, str(args.cache_dir / (m.stem + suffix)), args.seed * 100003 + i, args.clips)
            for i, m in enumerate(midis)]
    # In random order, so that a run stopped early leaves a balanced subset.
    np.random.default_rng(args.seed).shuffle(jobs)
    jobs = jobs[:args.limit]
    run_jobs(prepare, jobs, args.jobs)


def run_jobs(prepare, jobs, processes):
    """prepare(job) for every job on a pool of processes, each reported as it
    ends (prepare returns the path written and a note)."""
    with concurrent.futures.ProcessPoolExecutor(processes) as pool:
        futures = [pool.submit(prepare, job) for job in jobs]
        for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
            try:
                path, note = future.result()
                print(f"[{done}/{len(jobs)}] {os.path.basename(path)} {note}", flush=True)
            except Exception as error:  # one bad piece does not stop the rest
                print(f"[{done}/{len(jobs)}] failed: {error}", file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
