#!/usr/bin/python3
"""Renders the training MIDI into augmented audio and caches its features.

    /usr/bin/python3 train/render.py MIDI_DIR CACHE_DIR [--jobs 8] [--seed 1] [--clips [--clip-seconds 30]] [--band] [--voice] [--even]

MIDI_DIR holds pop909/ and groove/ (NAME.mid with NAME.beats beside it).
Each piece is rendered once with fluidsynth: a random soundfont, random
General MIDI programs per track (one pop track may become a bass line), its
tempo scaled by 0.8-1.25, a drum part built from the beats added to half of
the pop songs, then EQ, reverb, noise, saturation and level. CACHE_DIR gets
NAME.npz: the spectrogram (features.py, float16), the beat times and the
times of beats the annotators could not place. The audio itself is dropped.
With --band the pop songs sound more like a band's records: a strummed
rhythm guitar (sometimes distorted) on most, busier drum grooves (sixteenth
and swung hats, disco, one drop, double kick, fills) on more of them, bus
compression on most pieces. With --voice the melody of most pop songs is
sung instead of played: a voice-like program with scoops, vibrato and
consonants, up front in the mix. With --even (and --band) most band songs
play every stroke of the hats, a shaker and the strums alike, so that only
the kick, snare and harmony tell the beats from what falls between them.
With --kits most drum parts (the Groove performances and the parts added
to the pop songs) are played on a recorded drum kit (drumkits.py) instead
of a soundfont's. With --fast-share a share of the pieces is scaled to a
beat of 150-200 BPM (where that is at most FAST_MOST_SCALE faster than the
piece), the pop songs among them always with drums, so that fast music
with clear beats is heard at its level. With --syncopated every 4/4 pop
song's drums are a groove whose kick falls off the beat (crunk, dembow,
breakbeat, two-step, funk; the backbeat or dembow's snare still telling
the beat) and most of them get a bass line off the beat.
With --clips, the held-out pieces (is_held_out: never trained on) become
30-second (or --clip-seconds) NAME.flac + NAME.beats clips instead, a
validation set for the whole tracker (bench/evaluate CACHE_DIR).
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

import drumkits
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
RIM, CRASH, TOMS = 37, 49, (50, 48, 47, 45)
BAND_DRUMS_SHARE = 0.8  # --band: the shares of pop songs given drums and a strummed guitar
BAND_STRUM_SHARE = 0.6
VOICE_SHARE = 0.8  # --voice: the share of pop songs whose melody is sung
VOICE_PROGRAMS = [52, 53, 54, 85]  # choir aahs, voice oohs, synth voice, lead 6 (voice)
VOICE_LEVEL_DB = (-4.0, 6.0)  # the voice's level over the accompaniment's
PITCH_BEND_CENTS = 200  # fluidsynth's default bend range, +-2 semitones
EVEN_SHARE = 0.6  # --even: the share of band songs whose hats, shakers and strums play every stroke alike
SHAKERS = (54, 69, 70)  # tambourine, cabasa, maracas
EVEN_HAT_VELOCITY = 80  # at least the loudest stroke any groove gives its hats
KIT_SHARE = 0.75  # --kits: the share of drum parts played on a recorded kit
FAST_BPM = (150.0, 200.0)  # --fast-share: the beat a fast piece is scaled to
FAST_MOST_SCALE = 1.9  # no piece is made faster than this to get there


def played(audio, rate):
    """audio played rate times as fast (pitch moving with it, as a sampler's would)."""
    return np.interp(np.arange(0, len(audio) - 1, rate), np.arange(len(audio)), audio).astype(np.float32)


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
    events = []
    for t, note in hits:
        t = max(0.0, t + rng.normal(0, 0.008))
        velocity = int(np.clip(rng.normal(90 if note in (KICK, SNARE) else 65, 15), 20, 127))
        events.append((t, 0.1, note, velocity))
    return midi_of(events, 9, int(rng.choice(DRUM_KITS)))


def band_drum_part(beats, bar_positions, rng, even=False):
    """A busier drum track than drum_part's: sixteenth or swung hats, disco,
    one-drop, hip-hop and double-kick grooves, ghost notes, crashes on the
    one and tom fills closing a phrase. The beats stay the quarter notes
    whatever the hats play. even: the hats play every stroke as loud as the
    one on the beat, and a shaker plays loud eighths or sixteenths over it
    all, as on many records: the top of the kit no longer tells the beat."""
    bar_length = int(bar_positions.max()) if bar_positions.max() > 0 else 4
    pattern = int(rng.integers(6))
    fill_every = int(rng.choice([4, 8]))
    hits, bar = [], -1
    for i, t in enumerate(beats):
        pos = bar_positions[i] if bar_positions[i] > 0 else i % bar_length + 1
        bar += pos == 1
        step = (beats[i + 1] if i + 1 < len(beats) else t + (t - beats[i - 1] if i else 0.5)) - t
        at = lambda fraction: t + fraction * step  # noqa: E731: a time within this beat
        if pos == 1 and bar % fill_every == 0:
            hits.append((t, CRASH, 100))
        if pos == bar_length and bar % fill_every == fill_every - 1 and rng.random() < 0.7:
            hits += [(at(k / 4), TOMS[k], 85) for k in range(4)]
            continue
        backbeat = pos % 2 == 0 if bar_length != 3 else pos != 1
        if pattern == 0:    # rock with sixteenth hats
            hits += [(at(k / 4), CLOSED_HAT, 75 if k == 0 else 50) for k in range(4)]
            hits += [(t, SNARE if backbeat else KICK, 100)] + ([(at(0.5), KICK, 80)] if pos == 3 else [])
        elif pattern == 1:  # disco: four on the floor, open hat on the off-beat, sixteenth hats
            hits += [(t, KICK, 100), (at(0.5), OPEN_HAT, 80), (at(0.25), CLOSED_HAT, 45), (at(0.75), CLOSED_HAT, 45)]
            hits += [(t, SNARE, 95)] if backbeat else []
        elif pattern == 2:  # one drop: kick and rim on three only, off-beat hats
            hits += [(t, CLOSED_HAT, 50), (at(0.5), CLOSED_HAT, 80)]
            hits += [(t, KICK, 100), (t, RIM, 95)] if pos == 3 or (bar_length == 3 and pos == 2) else []
        elif pattern == 3:  # shuffle: triplet hats
            hits += [(t, CLOSED_HAT, 75), (at(2 / 3), CLOSED_HAT, 55), (t, SNARE if backbeat else KICK, 100)]
        elif pattern == 4:  # hip-hop: swung sixteenths, a kick on the and of two
            hits += [(at(k * 0.5 + 0.17 * (k % 2)), CLOSED_HAT, 70 - 20 * (k % 2)) for k in range(2)]
            hits += [(t, SNARE if backbeat else KICK, 105)] + ([(at(0.5), KICK, 85)] if pos == 2 else [])
        else:               # metal: double kick in sixteenths, ride or crash on the beat
            hits += [(at(k / 4), KICK, 90 if k == 0 else 70) for k in range(4)]
            hits += [(t, RIDE if rng.random() < 0.7 else CRASH, 90)] + ([(t, SNARE, 110)] if backbeat else [])
        if rng.random() < 0.3:  # a ghost note
            hits.append((at(rng.choice([0.25, 0.75])), SNARE, 30))
    if even:
        hits = [(t, note, max(velocity, EVEN_HAT_VELOCITY) if note in (CLOSED_HAT, OPEN_HAT) else velocity)
                for t, note, velocity in hits]
        shaker, strokes = int(rng.choice(SHAKERS)), int(rng.choice([2, 4]))
        hits += [(t + k / strokes * (nxt - t), shaker, 95)
                 for t, nxt in zip(beats[:-1], beats[1:]) for k in range(strokes)]
    events = []
    for t, note, velocity in hits:
        t = max(0.0, t + rng.normal(0, 0.006))
        events.append((t, 0.1, note, int(np.clip(velocity + rng.normal(0, 10), 15, 127))))
    return midi_of(events, 9, int(rng.choice(DRUM_KITS)))


# --syncopated: grooves whose kick and bass fall off the beat, the backbeat
# (or dembow's snare) still telling it, as in hip-hop, funk, breakbeat, UK
# garage and reggaeton: the sixteenths of a 4/4 bar each instrument plays.
SYNCOPATED_GROOVES = [
    {KICK: [0, 10], CLAP: [4, 12]},                     # crunk and trap
    {KICK: [0, 4, 8, 12], SNARE: [3, 6, 11, 14]},       # dembow
    {KICK: [0, 2, 10, 11], SNARE: [4, 12]},             # breakbeat
    {KICK: [0, 7, 10], SNARE: [4, 12]},                 # two-step garage
    {KICK: [0, 3, 6, 10, 14], SNARE: [4, 12]},          # funk
]
SYNCOPATED_GHOSTS = [7, 9, 13, 15]
SYNCOPATED_BASS_STEPS = ([2], [2, 3], [0, 3, 6], [3, 6], [0, 6, 10])  # sixteenths of a beat (first) or a bar
OFFBEAT_BASS_SHARE = 0.6


def first_sixteenth(bar_positions, i):
    """The first sixteenth of beat i in its 4/4 bar (counting on where the bars are unknown)."""
    return 4 * ((int(bar_positions[i]) - 1) % 4 if bar_positions[i] > 0 else i % 4)


def syncopated_drum_part(beats, bar_positions, rng):
    """A 4/4 groove from SYNCOPATED_GROOVES on a random kit: hats in eighths
    as loud on the off-beat as on the beat, or in sixteenths, sometimes an
    open hat on the off-beats; ghost notes. The beats stay the quarter notes."""
    groove = SYNCOPATED_GROOVES[int(rng.integers(len(SYNCOPATED_GROOVES)))]
    hat_steps = [0, 2] if rng.random() < 0.5 else [0, 1, 2, 3]
    open_offbeat = rng.random() < 0.3
    hits = []
    for i, t in enumerate(beats):
        step = (beats[i + 1] if i + 1 < len(beats) else t + (t - beats[i - 1] if i else 0.5)) - t
        first = first_sixteenth(bar_positions, i)
        for note, steps in groove.items():
            hits += [(t + (k - first) / 4 * step, note, 100) for k in steps if first <= k < first + 4]
        hits += [(t + k / 4 * step, OPEN_HAT if open_offbeat and k == 2 else CLOSED_HAT, 70 if k % 2 == 0 else 50)
                 for k in hat_steps]
        hits += [(t + (k - first) / 4 * step, SNARE, 30) for k in SYNCOPATED_GHOSTS
                 if first <= k < first + 4 and rng.random() < 0.25]
    events = [(max(0.0, t + rng.normal(0, 0.006)), 0.1, note, int(np.clip(velocity + rng.normal(0, 10), 15, 127)))
              for t, note, velocity in hits]
    return midi_of(events, 9, int(rng.choice(DRUM_KITS)))


def offbeat_bass_part(midi, beats, bar_positions, rng):
    """A bass line off the beat: the lowest note sounding on each beat,
    folded into the bass's range and played on every beat's "and" (or "and"
    and "a"), or on a figure across the bar's sixteenths (0, 3, 6: a
    tresillo on its first half; 3, 6; 0, 6, 10)."""
    notes = np.array(sounding_notes(midi)).reshape(-1, 3)
    steps = SYNCOPATED_BASS_STEPS[int(rng.integers(len(SYNCOPATED_BASS_STEPS)))]
    per_bar = max(steps) >= 4
    events, root = [], 36
    for i, t in enumerate(beats[:-1]):
        step = beats[i + 1] - t
        on = notes[(notes[:, 0] <= t + 0.03) & (notes[:, 1] > t + 0.03)]
        root = int(28 + (on[:, 2].min() - 28) % 12) if len(on) else root
        first = first_sixteenth(bar_positions, i) if per_bar else 0
        for k in steps:
            if first <= k < first + 4:
                events.append((t + (k - first) / 4 * step, 0.2 * step, root, int(np.clip(rng.normal(95, 8), 40, 127))))
    return midi_of(events, 1, int(rng.choice(BASS_PROGRAMS)))


def sounding_notes(midi, channel=None):
    """(start s, end s, note) of every pitched note of a MIDI file (of one
    channel, when given)."""
    notes, held, now = [], {}, 0.0
    for msg in midi:
        now += msg.time
        if msg.type not in ("note_on", "note_off") or msg.channel == 9:
            continue
        if channel is not None and msg.channel != channel:
            continue
        key = (msg.channel, msg.note)
        if key in held:
            notes.append((held.pop(key), now, msg.note))
        if msg.type == "note_on" and msg.velocity > 0:
            held[key] = now
    return notes


def strum_part(midi, beats, rng, even=False):
    """A rhythm guitar strumming the piece's harmony: the notes sounding at
    each stroke, folded into a guitar's range, struck down on the beat and
    up between (eighths, sixteenths, or only the off-beats, as in ska and
    reggae), each stroke a few milliseconds from string to string. even:
    the up-strokes as loud as the down-strokes."""
    notes = np.array(sounding_notes(midi)).reshape(-1, 3)
    style = int(rng.integers(4))
    strokes = {0: [0, 0.5], 1: [0, 0.25, 0.5, 0.75], 2: [0.5], 3: [0, 0.5, 0.75]}[style]
    spread = rng.uniform(0.004, 0.012)
    events, chord = [], []
    for i, t in enumerate(beats[:-1]):
        step = beats[i + 1] - t
        for k, fraction in enumerate(strokes):
            start = t + fraction * step
            on = notes[(notes[:, 0] <= start + 0.03) & (notes[:, 1] > start + 0.03)]
            pitches = sorted({int(40 + (n - 40) % 24) for n in on[:, 2]})[:5]
            chord = pitches or chord
            down = fraction == 0 or style == 2
            length = (strokes[k + 1] - fraction if k + 1 < len(strokes) else 1 + strokes[0] - fraction) * step
            velocity = rng.normal(90 if down or even else 65, 8)
            for j, pitch in enumerate(chord if down else chord[::-1]):
                events.append((start + j * spread + rng.normal(0, 0.004), length * rng.uniform(0.5, 0.95), pitch,
                               int(np.clip(velocity - 3 * j, 20, 127))))
    return midi_of(events, 0, int(rng.integers(24, 32)))


def melody_channel(midi):
    """The channel of the track named MELODY (as POP909 names it), or None."""
    for track in midi.tracks:
        channels = {m.channel for m in track if hasattr(m, "channel")}
        if track.name.strip().upper() == "MELODY" and len(channels) == 1:
            return channels.pop()
    return None


def drop_notes(midi, channel):
    """Removes the channel's notes in place, keeping every other message's time."""
    for track in midi.tracks:
        kept, carried = [], 0
        for msg in track:
            if msg.type in ("note_on", "note_off") and msg.channel == channel:
                carried += msg.time
                continue
            kept.append(msg.copy(time=msg.time + carried))
            carried = 0
        track[:] = kept


def sung_part(notes, rng):
    """A melody sung: a voice-like program whose pitch scoops up into each
    note and then wavers with a vibrato that sets in late, as singers do;
    pitch bends every 10 ms."""
    rate_hz, depth = rng.uniform(4.5, 6.5), rng.uniform(15, 50)
    events = []
    for start, end, note in notes:
        scoop, scoop_s = -rng.uniform(30, 150) * (rng.random() < 0.5), rng.uniform(0.03, 0.09)
        onset = rng.uniform(0.15, 0.3)
        events.append((start, mido.Message("note_on", note=int(note), velocity=int(rng.integers(80, 110)))))
        for t in np.arange(start, end, 0.01):
            age = t - start
            cents = scoop * np.exp(-age / scoop_s) + depth * min(1.0, max(0.0, age - onset) / 0.2) * \
                np.sin(2 * np.pi * rate_hz * age)
            events.append((t, mido.Message("pitchwheel", pitch=int(np.clip(cents / PITCH_BEND_CENTS * 8191,
                                                                                -8192, 8191)))))
        events.append((end, mido.Message("note_off", note=int(note), velocity=0)))
    return timed_midi(events, 0, int(rng.choice(VOICE_PROGRAMS)))


def consonants(voice, notes, rng):
    """Short noise bursts just before half the notes, band-passed as a
    sibilant or a plosive: the consonants that lead a sung syllable."""
    level = np.sqrt(np.mean(voice ** 2)) or 1e-3
    voice = voice.copy()
    for start, _end, _note in notes:
        if rng.random() < 0.5:
            continue
        length = int(rng.uniform(0.02, 0.08) * 44100)
        first = int(max(0.0, start - rng.uniform(0.0, 0.04)) * 44100)
        if first + length > len(voice):
            continue
        band = (4000, 9000) if rng.random() < 0.5 else (1000, 4000)
        burst = signal.lfilter(*signal.butter(2, band, "bandpass", fs=44100), rng.standard_normal(length))
        burst *= np.exp(-np.arange(length) / (0.3 * length)) * level * 10 ** (rng.uniform(-14, -4) / 20) / \
            (np.sqrt(np.mean(burst ** 2)) or 1.0)
        voice[first:first + length] += burst.astype(np.float32)
    return voice


def compressed(audio, rng):
    """A bus compressor with fast attack and a slow release, then a limiter:
    the level of a mastered record, its transients flattened."""
    time_constant = rng.uniform(0.005, 0.05) * 44100
    envelope = np.sqrt(signal.lfilter([1 / time_constant], [1, 1 / time_constant - 1], audio ** 2)) + 1e-6
    threshold = np.sqrt(np.mean(audio ** 2)) * rng.uniform(0.5, 1.5)
    ratio = rng.uniform(2, 10)
    gain = np.minimum(1.0, (envelope / threshold) ** (1 / ratio - 1))
    audio = audio * gain.astype(np.float32)
    return np.tanh(2.0 * audio / (np.max(np.abs(audio)) or 1.0)).astype(np.float32)


def midi_of(notes, channel, program):
    """A one-track MIDI file of (start s, length s, note, velocity) notes."""
    events = []
    for t, length, note, velocity in notes:
        events += [(t, mido.Message("note_on", note=note, velocity=velocity)),
                   (t + length, mido.Message("note_off", note=note, velocity=0))]
    return timed_midi(events, channel, program)


def timed_midi(events, channel, program, ticks_per_second=2000):
    """A one-track MIDI file of (time s, message) events on one channel with
    one program; at equal times note-offs come first, so that a note struck
    again sounds."""
    track = mido.MidiTrack([mido.Message("program_change", channel=channel, program=program, time=0),
                            mido.MetaMessage("set_tempo", tempo=1_000_000, time=0)])  # a beat a second
    now = 0
    for t, msg in sorted(events, key=lambda e: (e[0], e[1].type == "note_on")):
        tick = int(round(t * ticks_per_second))
        track.append(msg.copy(channel=channel, time=max(0, tick - now)))
        now = max(now, tick)
    midi = mido.MidiFile(ticks_per_beat=ticks_per_second)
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


def write_clip(audio, beats, out_path, rng, bar_positions=None, seconds=CLIP_SECONDS):
    """An excerpt of the given length as FLAC with its beats (and their numbers
    in the bar, where known), as bench/evaluate reads them."""
    length = int(seconds * features.SAMPLE_RATE)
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


def save_features(out_path, audio, beats, uncertain, downbeats=None):
    """Caches a piece for train.py, whole or not at all: its spectrogram
    (float16), its beats, the beats the annotators could not place and,
    where its bars are known, its downbeats. Returns its length in frames."""
    spectra = features.spectrogram(audio)
    fields = {"spectra": spectra.astype(np.float16), "beats": beats, "uncertain": uncertain}
    tmp = str(out_path) + ".tmp.npz"
    np.savez(tmp, **fields, **({} if downbeats is None else {"downbeats": downbeats}))
    os.replace(tmp, out_path)
    return len(spectra)


def mixed(audio, part, rng, gain=None):
    """audio with part added at a random level near its own (or at gain
    times its own)."""
    length = max(len(audio), len(part))
    audio, part = np.pad(audio, (0, length - len(audio))), np.pad(part, (0, length - len(part)))
    level = np.sqrt(np.mean(audio ** 2) / max(1e-12, np.mean(part ** 2)))
    return audio + part * level * (rng.uniform(0.4, 1.5) if gain is None else gain)


def fast_stretch(beats, rng):
    """The time stretch taking the piece to a fast beat, or None where that
    would speed it up more than FAST_MOST_SCALE (or it is fast already)."""
    bpm = 60.0 / float(np.median(np.diff(beats))) if len(beats) > 2 else 0.0
    scale = rng.uniform(*FAST_BPM) / bpm if bpm > 0 else 0.0
    return 1.0 / scale if 1.0 < scale <= FAST_MOST_SCALE else None


def drums_audio(midi, kits, soundfont, rng, folder):
    """A drum part on a recorded kit (a KIT_SHARE of the time, with kits) or on the soundfont's."""
    if kits and rng.random() < KIT_SHARE:
        names = sorted(drumkits.trainable_kits())
        return drumkits.play(drumkits.midi_hits(midi), names[rng.integers(len(names))], rng)
    return render(midi, soundfont, rng, folder)


def prepare(job):
    midi_path, out_path, seed, as_clip, band, voice, even_layers, kits, fast_share, syncopated = job
    if os.path.exists(out_path):
        return out_path, "cached"
    rng = np.random.default_rng(seed)
    beats, uncertain, bar_positions = read_beats(midi_path.with_suffix(".beats"))
    is_drums = "groove" in midi_path.name
    is_piano = is_validation_only(midi_path)
    stretch = 1.0 / rng.uniform(*TEMPO_SCALE)
    fast = fast_stretch(beats, rng) if fast_share and not is_piano and rng.random() < fast_share else None
    stretch = fast or stretch
    soundfont = SOUNDFONTS[rng.integers(len(SOUNDFONTS))]
    with tempfile.TemporaryDirectory() as folder:
        midi = rearranged(mido.MidiFile(midi_path), rng, stretch, is_drums, is_piano)
        accompanied = not is_drums and not is_piano
        melody = melody_channel(midi) if voice and accompanied and rng.random() < VOICE_SHARE else None
        sung = None
        if melody is not None:  # the melody leaves the accompaniment for the voice
            notes = sounding_notes(midi, melody)
            drop_notes(midi, melody)
            sung = consonants(render(sung_part(notes, rng), soundfont, rng, folder), notes, rng)
        audio = drums_audio(midi, kits, soundfont, rng, folder) if is_drums else render(midi, soundfont, rng, folder)
        if sung is not None:
            audio = mixed(audio, sung, rng, gain=10 ** (rng.uniform(*VOICE_LEVEL_DB) / 20))
        beats = beats * stretch
        even = even_layers and band and accompanied and rng.random() < EVEN_SHARE
        if band and accompanied and rng.random() < BAND_STRUM_SHARE:
            guitar = render(strum_part(midi, beats, rng, even), soundfont, rng, folder)
            if rng.random() < 0.4:  # through a distorting amplifier and its cabinet
                guitar = np.tanh(rng.uniform(5, 30) * guitar / (np.max(np.abs(guitar)) or 1.0))
                guitar = signal.lfilter(*signal.butter(2, rng.uniform(3000, 6000), fs=44100), guitar)
            audio = mixed(audio, guitar.astype(np.float32), rng)
        four = int(bar_positions.max()) in (0, 4)
        if accompanied and syncopated and four:
            drums = syncopated_drum_part(beats, bar_positions, rng)
            audio = mixed(audio, drums_audio(drums, kits, soundfont, rng, folder), rng)
            if rng.random() < OFFBEAT_BASS_SHARE:
                audio = mixed(audio, render(offbeat_bass_part(midi, beats, bar_positions, rng), soundfont, rng, folder),
                              rng)
        elif accompanied and (fast or rng.random() < (BAND_DRUMS_SHARE if band else DRUMS_ADDED_SHARE)):
            drums = (band_drum_part(beats, bar_positions, rng, even) if band and rng.random() < 0.7
                     else drum_part(beats, bar_positions, rng))
            audio = mixed(audio, drums_audio(drums, kits, soundfont, rng, folder), rng)
    if band and rng.random() < 0.6:
        audio = compressed(audio, rng)
    audio = colour(audio, rng)
    if as_clip:
        write_clip(audio, beats, out_path, rng, bar_positions, as_clip)
        return out_path, "clip"
    frames = save_features(out_path, audio, beats, beats[uncertain])
    return out_path, f"{frames / 100:.0f} s"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("midi_dir", type=Path)
    parser.add_argument("cache_dir", type=Path)
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--sources", default="pop909,groove",
                        help="subfolders to render (asap only with --clips: its licence)")
    parser.add_argument("--clips", action="store_true",
                        help="render the held-out pieces as FLAC clips with .beats, for bench/evaluate")
    parser.add_argument("--clip-seconds", type=float, default=CLIP_SECONDS,
                        help="the clips' length (the validation pool's are longer, where level changes show)")
    parser.add_argument("--band", action="store_true",
                        help="a fuller band: strummed (sometimes distorted) guitar, busier drums on more songs, "
                             "bus compression")
    parser.add_argument("--voice", action="store_true",
                        help="the melody of most pop songs sung: a voice-like program with scoops, vibrato and "
                             "consonants, up front in the mix")
    parser.add_argument("--even", action="store_true",
                        help="with --band: on most band songs the hats, a shaker and the strums play every "
                             "stroke alike, so only the kick, snare and harmony tell the beat")
    parser.add_argument("--kits", action="store_true",
                        help="most drum parts on a recorded drum kit (drumkits.py) instead of the soundfont's")
    parser.add_argument("--fast-share", type=float, default=0.0,
                        help="the share of pieces scaled to a fast beat (150-200 BPM), the pop songs with drums")
    parser.add_argument("--syncopated", action="store_true",
                        help="every 4/4 pop song's drums a groove whose kick falls off the beat, and most songs "
                             "a bass line off the beat")
    parser.add_argument("--limit", type=int, help="render at most this many pieces (a random choice)")
    args = parser.parse_args()
    if args.even and not args.band:
        parser.error("--even changes the band's hats and strums: give --band too")
    args.cache_dir.mkdir(parents=True, exist_ok=True)
    midis = sorted(p for s in args.sources.split(",") for p in (args.midi_dir / s).glob("*.mid"))
    if args.clips:
        midis = [m for m in midis if is_held_out(m.stem) or is_validation_only(m)]
    elif any(is_validation_only(m) for m in midis):
        parser.error("asap is rendered only as validation clips (--clips): its licence binds what is trained on it")
    suffix = ".flac" if args.clips else ".npz"
    jobs = [(m, str(args.cache_dir / (m.stem + suffix)), args.seed * 100003 + i,
             args.clip_seconds if args.clips else 0, args.band, args.voice,
             args.even, args.kits, args.fast_share, args.syncopated)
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
