#!/usr/bin/env python3
"""Generates music-like test audio whose beat times are known exactly.

    python tools/beatsynth.py KIND OUT.wav [--bpm N] [--to-bpm M] [--seconds S] [--meter B[,C]]
                              [--rate HZ] [--channels C] [--repeat R] [--seed K]

writes OUT.wav (16-bit PCM) and OUT.beats: one beat a line, the time in
seconds, a tab and the beat's number in its bar (1 = downbeat). Kinds:

    click   a click on every beat, higher on the downbeat
    drums   kick on 1 and 3, snare on 2 and 4, hi-hat on every eighth
    ramp    drums whose tempo glides from --bpm to --to-bpm
    swing   drums with swung eighths over steady background noise
    waltz   3/4: bass on 1, chords on 2 and 3
    pause   drums, four seconds of silence, drums again (no beats in the gap)
    song    drums, a bass line and chords, in 4/4 or --meter B beats a bar (2, 3, 4, ...;
            B,C: B beats a bar, then C from the bar that passes half the beats): what
            marks a bar is what marks it in real music, a new chord and bass note on
            the one, where the kick falls too

Every clip starts and ends with a second of silence, which holds no beat.
Standard library only, so it runs wherever the tracker's front runs; the
sounds are made once and mixed in, which keeps it fast enough in pure Python.
"""

import argparse
import functools
import array
import math
import random
import sys
import wave

SAMPLE_RATE = 44100
LEAD_IN_S = 1.0  # silence before the first and after the last beat
PAUSE_S = 4.0
FULL_SCALE = 32767
PEAK = 0.8  # peak level of the written file, of full scale
KINDS = ("click", "drums", "ramp", "swing", "waltz", "pause", "song")


# --- Sounds: each a list of samples at the given rate -------------------------

def _decaying(rate, seconds, decay_s, wave_at):
    n = int(seconds * rate)
    return [wave_at(i / rate) * math.exp(-i / rate / decay_s) for i in range(n)]


def click(rate, freq):
    return _decaying(rate, 0.03, 0.008, lambda t: math.sin(2 * math.pi * freq * t))


def kick(rate):
    def sweep(t):  # pitch falls from 150 Hz to 50 Hz
        return math.sin(2 * math.pi * (50 * t + 100 * 0.03 * (1 - math.exp(-t / 0.03))))
    return _decaying(rate, 0.25, 0.08, sweep)


def snare(rate, rng):
    return _decaying(rate, 0.15, 0.04,
                     lambda t: 0.7 * rng.uniform(-1, 1) + 0.3 * math.sin(2 * math.pi * 190 * t))


def hihat(rate, rng):
    previous = [0.0]

    def high_noise(_t):  # first difference of white noise: mostly high frequencies
        value = rng.uniform(-1, 1)
        out, previous[0] = value - previous[0], value
        return 0.5 * out
    return _decaying(rate, 0.05, 0.012, high_noise)


@functools.lru_cache(maxsize=64)
def tone(rate, freqs, seconds, attack_s=0.01):
    """Soft harmonic tones (a chord or a bass note) with a short attack; freqs
    is a tuple, and a steady tempo asks for the same few tones again and again."""
    def at(t):
        ramp = min(1.0, t / attack_s)
        return ramp * sum(math.sin(2 * math.pi * f * t) + 0.3 * math.sin(4 * math.pi * f * t)
                          for f in freqs) / len(freqs)
    return _decaying(rate, seconds, seconds / 3, at)


def midi_hz(note):
    return 440.0 * 2 ** ((note - 69) / 12)


# --- Beat grids ----------------------------------------------------------------

def beat_grid(bpm, to_bpm, seconds, start):
    """Beat times from start to start + seconds; the tempo moves linearly in time."""
    end = start + seconds
    times, t = [], start
    while t <= end + 1e-9:
        times.append(t)
        progress = (t - start) / seconds
        tempo = bpm + (to_bpm - bpm) * progress
        t += 60.0 / tempo
    return times


def mix(out, sound, at_s, gain, rate):
    begin = int(round(at_s * rate))
    if begin >= len(out):
        return
    stop = min(len(out), begin + len(sound))
    out[begin:stop] = [o + gain * s for o, s in zip(out[begin:stop], sound)]


def bar_positions(count, meter):
    """(number in its bar, the bar's length) of each of count beats: bars of
    meter[0] beats, then of meter[-1] from the first bar that starts past
    half of the beats."""
    positions = []
    for i in range(count):
        if positions and positions[-1][0] < positions[-1][1]:
            positions.append((positions[-1][0] + 1, positions[-1][1]))
        else:  # a bar begins
            positions.append((1, meter[-1] if i >= count / 2 else meter[0]))
    return positions


def render(kind, bpm=120.0, to_bpm=None, seconds=30.0, rate=SAMPLE_RATE, seed=0, meter=None):
    """Returns (samples, beats): mono floats in -1..1 and (time, number in bar)
    pairs. meter: (beats a bar,) or (first, later) for a song."""
    if kind not in KINDS:
        raise ValueError("unknown kind %r (choose from %s)" % (kind, ", ".join(KINDS)))
    rng = random.Random(seed)
    if kind == "ramp" and to_bpm is None:
        to_bpm = bpm * 1.5
    to_bpm = bpm if to_bpm is None or kind != "ramp" else to_bpm
    meter = tuple(meter) if kind == "song" and meter else ((3,) if kind == "waltz" else (4,))

    times = beat_grid(bpm, to_bpm, seconds, LEAD_IN_S)
    if kind == "pause":  # drop the beats of a gap in the middle, then shift the rest
        gap_start = LEAD_IN_S + seconds * 0.45
        before = [t for t in times if t < gap_start]
        after = [t + PAUSE_S for t in times if t >= gap_start]
        times = before + after
    positions = bar_positions(len(times), meter)
    beats = [(t, number) for t, (number, _) in zip(times, positions)]

    total = times[-1] + LEAD_IN_S + 0.5
    out = [0.0] * int(total * rate)
    sounds = {
        "click_high": click(rate, 1500), "click_low": click(rate, 1000),
        "kick": kick(rate), "snare": snare(rate, rng), "hihat": hihat(rate, rng),
    }
    chords = [[60, 64, 67], [55, 59, 62], [57, 60, 64], [53, 57, 60]]  # C G Am F
    next_times = times[1:] + [times[-1] + (times[-1] - times[-2] if len(times) > 1 else 0.5)]

    bar = -1
    for (t, (number, length)), t_next in zip(zip(times, positions), next_times):
        period = t_next - t
        bar += number == 1
        if kind == "click":
            mix(out, sounds["click_high" if number == 1 else "click_low"], t, 0.8, rate)
        elif kind == "waltz":
            root = chords[bar % len(chords)]
            if number == 1:
                mix(out, tone(rate, (midi_hz(root[0] - 24),), round(0.9 * period, 2)), t, 0.9, rate)
            else:
                mix(out, tone(rate, tuple(midi_hz(n) for n in root), round(0.8 * period, 2)), t, 0.45, rate)
        else:
            on_kick = number == 1 or (length % 2 == 0 and number % 2 == 1)  # 1 and 3 in 4/4
            mix(out, sounds["kick" if on_kick else "snare"], t, 0.9 if on_kick else 0.6, rate)
            offbeat = t + period * (2.0 / 3.0 if kind == "swing" else 0.5)
            mix(out, sounds["hihat"], t, 0.25, rate)
            mix(out, sounds["hihat"], offbeat, 0.18, rate)
            if kind == "song":
                root = chords[bar % len(chords)]
                mix(out, tone(rate, (midi_hz(root[0] - 24),), round(0.9 * period, 2)), t, 0.5, rate)
                if number == 1:
                    chord_s = round((length - 0.5) * period, 2)
                    mix(out, tone(rate, tuple(midi_hz(n) for n in root), chord_s, 0.03), t, 0.3, rate)

    if kind == "swing":  # steady background noise, 26 dB below the peak
        level = PEAK * 10 ** (-26 / 20)
        first, last = int(LEAD_IN_S * rate), int(times[-1] * rate)
        for i in range(first, min(last, len(out))):
            out[i] += level * rng.uniform(-1, 1)

    peak = max(1e-9, max(abs(s) for s in out))
    return [s * PEAK / peak for s in out], beats


def write_wav(path, samples, rate=SAMPLE_RATE, channels=1, repeat=1):
    """Writes 16-bit PCM; every channel carries the same signal; repeat > 1
    writes the clip that many times in a row (long files without long lists)."""
    pcm = array.array("h", (int(round(s * FULL_SCALE)) for s in samples))
    if channels > 1:
        interleaved = array.array("h", bytes(2 * len(pcm) * channels))
        for c in range(channels):
            interleaved[c::channels] = pcm
        pcm = interleaved
    if sys.byteorder == "big":
        pcm.byteswap()
    with wave.open(str(path), "wb") as out:
        out.setnchannels(channels)
        out.setsampwidth(2)
        out.setframerate(rate)
        for _ in range(repeat):
            out.writeframes(pcm.tobytes())


def write_beats(path, beats, clip_seconds=None, repeat=1):
    with open(path, "w", newline="\n") as out:
        for r in range(repeat):
            offset = r * clip_seconds if clip_seconds else 0.0
            for t, number in beats:
                out.write("%.6f\t%d\n" % (t + offset, number))


def meter_argument(text):
    try:
        meter = tuple(int(field) for field in text.split(","))
    except ValueError:
        meter = ()
    if not 1 <= len(meter) <= 2 or min(meter) < 1:
        raise argparse.ArgumentTypeError("expected B or B,C beats a bar, got %r" % text)
    return meter


def main(argv=None):
    parser = argparse.ArgumentParser(prog="beatsynth.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("kind", choices=KINDS)
    parser.add_argument("output", help="WAV file to write; the beats go beside it as .beats")
    parser.add_argument("--bpm", type=float, default=120.0)
    parser.add_argument("--to-bpm", type=float, help="final tempo of a ramp (default 1.5 x --bpm)")
    parser.add_argument("--seconds", type=float, default=30.0, help="length of the beat grid")
    parser.add_argument("--rate", type=int, default=SAMPLE_RATE)
    parser.add_argument("--channels", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=1, help="write the clip this many times")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--meter", type=meter_argument, help="beats a bar of a song, B or B,C (default 4)")
    args = parser.parse_args(argv)
    if args.bpm <= 0 or (args.to_bpm is not None and args.to_bpm <= 0) or args.seconds <= 0:
        parser.error("--bpm, --to-bpm and --seconds must be positive")

    samples, beats = render(args.kind, args.bpm, args.to_bpm, args.seconds, args.rate, args.seed, args.meter)
    write_wav(args.output, samples, args.rate, args.channels, args.repeat)
    stem = args.output[:-4] if args.output.lower().endswith(".wav") else args.output
    write_beats(stem + ".beats", beats, len(samples) / args.rate, args.repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main())
