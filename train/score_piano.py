#!/usr/bin/python3
"""Generates score-like piano pieces played with expressive timing, and renders them.

    /usr/bin/python3 train/score_piano.py OUT_DIR [--pieces 400] [--jobs 8] [--seed 7] [--clips]

Each piece: a meter (2/4, 3/4, 4/4 or 6/8), a key and a chord progression, a
left-hand pattern (block chords, oom-pah, broken chords, arpeggios, held
chords) and a melody, in phrases of four or eight bars. The performance
bends the score's time: a slowly wandering tempo, phrases that push on and
broaden at their ends, ritardandi, fermatas with a breath after them, a
section at a new tempo, a final slowing; notes are played a little early or
late, melody ahead of the chord, chords sometimes rolled, with pedal.
Rendered like render.py (fluidsynth, a piano program of a random soundfont,
EQ, reverb, noise, level). OUT_DIR gets NAME.npz (spectra, beats, uncertain,
downbeats), as render.py writes, or with --clips 30 s NAME.flac + NAME.beats
(time and number in bar) for bench/evaluate. With --ensemble the same kind
of piece is played by a small orchestra instead: a solo violin, wind or
brass melody over a string section, pizzicato, harp or organ, without
pedal. All generated: no licence binds it.
"""

import argparse
import os
import tempfile
from pathlib import Path

import mido
import numpy as np

import render

METERS = {"2/4": (2, 2), "3/4": (3, 2), "4/4": (4, 2), "6/8": (2, 3)}  # beats a bar, pulses a beat
PIANO_PROGRAMS = [0, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6]  # mostly acoustic grands
# --ensemble: the melody on a solo string, wind or brass instrument, the
# accompaniment on a string section, plucked strings, a harp or an organ.
MELODY_PROGRAMS = [40, 40, 41, 42, 48, 56, 60, 65, 68, 71, 73]
ACCOMPANIMENT_PROGRAMS = [48, 48, 49, 50, 44, 45, 46, 19, 52]
BEAT_BPM = {"2/4": (40, 170), "3/4": (40, 160), "4/4": (40, 160), "6/8": (36, 100)}  # 6/8: dotted quarters
PROGRESSIONS = [[0, 3, 4, 0], [0, 5, 3, 4], [0, 3, 0, 4], [0, 4, 5, 3], [5, 3, 0, 4], [0, 1, 4, 0],
                [0, 5, 1, 4], [0, 3, 6, 2]]  # scale degrees of chord roots, one chord a bar
MAJOR, MINOR = [0, 2, 4, 5, 7, 9, 11], [0, 2, 3, 5, 7, 8, 11]
LEFT_HAND = ("block", "oompah", "broken", "arpeggio", "held", "octaves")
TICKS_PER_SECOND = 1000


def chord_notes(key, scale, degree, low):
    """The triad on a scale degree, as MIDI notes from about `low` up."""
    pcs = [key + scale[(degree + k) % 7] + 12 * ((degree + k) // 7) for k in (0, 2, 4)]
    base = low + (pcs[0] - low) % 12
    return [base + p - pcs[0] for p in pcs]


def score(rng):
    """Notes as (onset in beats, length in beats, pitch, velocity, hand), the meter and bar count."""
    meter = list(METERS)[rng.integers(len(METERS))]
    per_bar, pulses = METERS[meter]
    key, scale = int(rng.integers(12)), MAJOR if rng.random() < 0.6 else MINOR
    phrase_bars = 4 if rng.random() < 0.6 else 8
    bars = phrase_bars * int(rng.integers(3, 9))
    notes = []
    pattern = LEFT_HAND[rng.integers(len(LEFT_HAND))]
    progression = PROGRESSIONS[rng.integers(len(PROGRESSIONS))]
    melody_pitch = 72 + key % 12 - 12 * (key % 12 > 6)
    for bar in range(bars):
        if bar % (phrase_bars * 2) == 0 and rng.random() < 0.3:  # a new section, a new accompaniment
            pattern = LEFT_HAND[rng.integers(len(LEFT_HAND))]
        if bar == bars - 1:
            degree = 0  # the piece ends on the tonic...
        elif bar % phrase_bars == phrase_bars - 1:
            degree = 4  # ...its phrases on the dominant
        else:
            degree = progression[bar % len(progression)]
        chord = chord_notes(key, scale, degree, 48)
        bass = chord[0] - 12
        start = bar * per_bar
        notes += left_hand(pattern, chord, bass, start, per_bar, pulses, rng)
        melody_pitch, melody = melody_bar(melody_pitch, key, scale, chord, start, per_bar, pulses,
                                          bar % phrase_bars == phrase_bars - 1, rng)
        notes += melody
    return notes, meter, bars, phrase_bars


def left_hand(pattern, chord, bass, start, per_bar, pulses, rng):
    notes = []
    pulse = 1.0 / pulses
    for beat in range(per_bar):
        t = start + beat
        strong = beat == 0
        if pattern == "block":
            notes += [(t, 1.0, p, 55 + 10 * strong, 0) for p in ([bass] if strong else []) + chord]
        elif pattern == "oompah":
            notes += [(t, 1.0, bass, 62, 0)] if strong else [(t, 0.8, p, 48, 0) for p in chord]
        elif pattern == "broken":  # low, high, middle, high over the pulses
            order = [chord[0], chord[2], chord[1], chord[2]]
            for k in range(pulses * (1 if pulses == 3 else 2)):
                step = pulse if pulses == 3 else pulse / 2
                notes.append((t + k * step, step * 1.5, order[(beat * pulses + k) % 4], 50 + 8 * (k == 0), 0))
        elif pattern == "arpeggio":
            rising = [bass, chord[0], chord[1], chord[2], chord[0] + 12, chord[2]]
            for k in range(pulses):
                notes.append((t + k * pulse, 2.0, rising[(beat * pulses + k) % len(rising)], 50 + 8 * (k == 0), 0))
        elif pattern == "held":
            if strong:
                notes += [(t, per_bar, p, 55, 0) for p in [bass] + chord]
        else:  # octaves in the bass on the beats, the chord off the beat
            notes.append((t, 0.5, bass - 12 * (rng.random() < 0.5), 60 + 8 * strong, 0))
            notes += [(t + 0.5 if pulses == 2 else t + pulse, 0.4, p, 45, 0) for p in chord]
    return notes


def melody_bar(pitch, key, scale, chord, start, per_bar, pulses, phrase_end, rng):
    """One bar of melody: a walk over the scale, held at a phrase's end."""
    allowed = sorted({key + s + 12 * o for s in scale for o in range(4, 8)})
    notes = []
    beat = 0.0
    while beat < per_bar - 1e-6:
        remaining = per_bar - beat
        if phrase_end and (beat >= per_bar - 1 - 1e-6 or rng.random() < 0.3):  # held into the phrase end
            length = remaining
        elif pulses == 3:
            length = [1 / 3, 2 / 3, 1.0, 1 / 3][rng.integers(4)]
        else:
            length = [0.5, 0.5, 1.0, 1.0, 0.25, 0.75, 2.0][rng.integers(7)]
        length = min(length, remaining)
        on_beat = abs(beat - round(beat)) < 1e-6
        if on_beat and rng.random() < 0.6:  # strong positions go to chord notes
            pitch = min(allowed, key=lambda p: min(abs(p - (c + 12 * o)) for c in chord for o in range(1, 4))
                        + abs(p - pitch) * 0.3)
        else:
            index = int(np.searchsorted(allowed, pitch))
            pitch = allowed[int(np.clip(index + rng.choice([-2, -1, -1, 1, 1, 2, 0]), 0, len(allowed) - 1))]
        pitch = int(np.clip(pitch, 62, 88))
        velocity = 70 + 8 * on_beat + int(rng.normal(0, 5))
        notes.append((start + beat, length, pitch, velocity, 1))
        if rng.random() < 0.2:  # a third or sixth below
            notes.append((start + beat, length, pitch - (3 + rng.integers(2)) - 5 * (rng.random() < 0.4), velocity - 10, 1))
        beat += length
    return pitch, notes


def beat_durations(bars, meter, phrase_bars, rng):
    """Seconds of every beat: the expressive tempo curve."""
    per_bar, _ = METERS[meter]
    lo, hi = BEAT_BPM[meter]
    beats = bars * per_bar
    base = np.exp(rng.uniform(np.log(lo), np.log(hi)))
    log_tempo = np.zeros(beats)
    drift, wander = 0.0, rng.uniform(0.005, 0.04)  # a slow random walk in log tempo
    for i in range(beats):
        drift = 0.97 * drift + rng.normal(0, wander)
        log_tempo[i] = drift
    phrase = per_bar * phrase_bars
    position = np.arange(beats) % phrase / phrase
    log_tempo += rng.uniform(0, 0.12) * np.sin(np.pi * position)  # push on mid-phrase
    rit_depth = rng.uniform(0.05, 0.4)
    for end in range(phrase, beats + 1, phrase):  # broaden into each phrase end
        span = int(rng.integers(per_bar, 2 * per_bar + 1))
        for k in range(span):
            i = end - span + k
            if 0 <= i < beats:
                log_tempo[i] -= rit_depth * rng.uniform(0.3, 1.0) * ((k + 1) / span) ** 2
    if rng.random() < 0.5:  # a section at another tempo
        cut = phrase * int(rng.integers(1, max(2, beats // phrase)))
        log_tempo[cut:] += rng.normal(0, 0.15)
    log_tempo[-2 * per_bar:] -= np.linspace(0, rng.uniform(0.2, 0.6), min(beats, 2 * per_bar))
    seconds = 60.0 / (base * np.exp(log_tempo))
    for end in range(phrase, beats, phrase):  # fermatas on some phrase ends, a breath after
        if rng.random() < 0.3:
            seconds[end - 1] *= rng.uniform(1.5, 3.0)
    if rng.random() < 0.5:
        seconds[-1] *= rng.uniform(1.5, 3.0)
    return seconds


def perform(notes, meter, bars, phrase_bars, rng, ensemble=False):
    """The score played, on the piano or (ensemble) by a small orchestra: a
    MIDI file and the beat times (s) with their numbers in the bar."""
    per_bar, _ = METERS[meter]
    durations = beat_durations(bars, meter, phrase_bars, rng)
    lead_in = rng.uniform(0.3, 1.5)
    beat_times = lead_in + np.concatenate([[0.0], np.cumsum(durations)])  # one more: the end

    def at(beat):  # a score position in seconds, linear within the beat
        i = int(np.clip(np.floor(beat), 0, len(durations) - 1))
        return beat_times[i] + (beat - i) * durations[i]

    jitter = rng.uniform(0.005, 0.025)
    melody_lead = rng.uniform(0.0, 0.03)
    rolled = rng.random() < 0.3
    events = ([], [])  # accompaniment, melody
    for onset, length, pitch, velocity, hand in notes:
        t = at(onset) + rng.normal(0, jitter) - melody_lead * hand
        if rolled and hand == 0:
            t += rng.uniform(0, 0.04)
        off = max(t + 0.05, at(min(onset + length, len(durations))) - 0.02)
        velocity = int(np.clip(velocity + rng.normal(0, 6), 15, 120))
        events[hand].extend([(max(0.0, t), mido.Message("note_on", note=int(pitch), velocity=velocity)),
                             (off, mido.Message("note_off", note=int(pitch), velocity=0))])
    if ensemble:
        midi = render.timed_midi(events[0], 0, int(rng.choice(ACCOMPANIMENT_PROGRAMS)), TICKS_PER_SECOND)
        midi.tracks += render.timed_midi(events[1], 1, int(rng.choice(MELODY_PROGRAMS)), TICKS_PER_SECOND).tracks
    else:
        if rng.random() < 0.6:  # pedal changed on every bar
            for bar in range(bars):
                events[0].extend([(at(bar * per_bar) + 0.05, mido.Message("control_change", control=64, value=100)),
                                  (at((bar + 1) * per_bar) - 0.01, mido.Message("control_change", control=64, value=0))])
        midi = render.timed_midi(events[0] + events[1], 0, int(rng.choice(PIANO_PROGRAMS)), TICKS_PER_SECOND)
    beats = beat_times[:-1]
    numbers = np.arange(len(beats)) % per_bar + 1
    return midi, beats, numbers


def piece(seed, ensemble=False):
    rng = np.random.default_rng(seed)
    notes, meter, bars, phrase_bars = score(rng)
    midi, beats, numbers = perform(notes, meter, bars, phrase_bars, rng, ensemble)
    return midi, beats, numbers, meter


def prepare(job):
    out_path, seed, as_clip, ensemble = job
    if os.path.exists(out_path):
        return out_path, "cached"
    midi, beats, numbers, meter = piece(seed, ensemble)
    rng = np.random.default_rng(seed + 1)
    soundfont = render.SOUNDFONTS[rng.integers(len(render.SOUNDFONTS))]
    with tempfile.TemporaryDirectory() as folder:
        audio = render.render(midi, soundfont, rng, folder)
    audio = render.colour(audio, rng)
    if as_clip:
        render.write_clip(audio, beats, out_path, rng, numbers)
        return out_path, f"clip {meter}"
    frames = render.save_features(out_path, audio, beats, np.zeros(0), beats[numbers == 1])
    return out_path, f"{meter} {frames / 100:.0f} s"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out_dir", type=Path)
    parser.add_argument("--pieces", type=int, default=400)
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--clips", action="store_true", help="30 s FLAC clips with .beats, for bench/evaluate")
    parser.add_argument("--ensemble", action="store_true",
                        help="played by a small orchestra: a solo melody instrument over strings, harp or organ")
    args = parser.parse_args()
    args.out_dir.mkdir(parents=True, exist_ok=True)
    suffix = ".flac" if args.clips else ".npz"
    kind = "ensemble" if args.ensemble else "piano"
    jobs = [(str(args.out_dir / f"{kind}_{args.seed}_{i:04d}{suffix}"), args.seed * 100003 + i, args.clips,
             args.ensemble) for i in range(args.pieces)]
    render.run_jobs(prepare, jobs, args.jobs)


if __name__ == "__main__":
    main()
