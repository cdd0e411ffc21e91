#!/usr/bin/python3
"""Recorded drum kits that may train, and a sample player for General MIDI drum notes.

    /usr/bin/python3 train/drumkits.py list

The kits are Debian's: hydrogen-drumkits (each kit's drumkit.xml names its
licence; only those that ask at most for attribution are taken) and
sonic-pi-samples (every sample CC0), an acoustic kit with soft and hard
strokes and an electronic one. `apt-get install hydrogen-drumkits
sonic-pi-samples` puts them in place; nothing is copied into the repository.
`play` renders (time s, note, velocity) drum hits with one kit: each General
MIDI note is played by the kit's instrument of its kind (kick, snare, hats,
toms, cymbals...), the velocity choosing the layer where a kit has several
and scaling the level, every stroke a little different in level and pitch,
as a drummer's are.
"""

import functools
import re
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import numpy as np

import features

SAMPLE_RATE = features.SAMPLE_RATE
HYDROGEN = Path("/usr/share/hydrogen/data/drumkits")
SONIC_PI = Path("/usr/share/sonic-pi/samples")
PERMISSIVE = ("creative commons 0", "cc0", "cc-by ", "cc-by=", "cc-by =", "attribution 3.0", "attribution 4.0",
              "public domain")
COPYLEFT = ("share", "sa", "gpl", "non", "nc")

# The kind of instrument each General MIDI drum note asks for, and the
# kinds standing in where a kit lacks it.
NOTE_KINDS = {35: "kick", 36: "kick", 37: "stick", 38: "snare", 39: "clap", 40: "snare", 41: "tom_low",
              42: "hat_closed", 43: "tom_low", 44: "hat_pedal", 45: "tom_mid", 46: "hat_open", 47: "tom_mid",
              48: "tom_high", 49: "crash", 50: "tom_high", 51: "ride", 52: "crash", 53: "ride", 54: "shaker",
              55: "crash", 56: "cowbell", 57: "crash", 59: "ride", 69: "shaker", 70: "shaker",
              22: "hat_closed", 26: "hat_open", 58: "tom_low"}  # the last three as Groove's kit sends them
STAND_INS = {"stick": ["snare"], "clap": ["snare"], "hat_pedal": ["hat_closed"], "hat_open": ["hat_closed"],
             "ride": ["hat_open", "hat_closed"], "crash": ["ride", "hat_open"], "shaker": ["hat_closed"],
             "cowbell": ["stick"], "tom_low": ["tom_mid"], "tom_mid": ["tom_low", "tom_high"],
             "tom_high": ["tom_mid"]}
# Words of a Hydrogen instrument's name, in the order they are tried.
NAME_KINDS = [("pedal", "hat_pedal"), ("open", "hat_open"), ("hat", "hat_closed"), ("hh", "hat_closed"),
              ("kick", "kick"), ("bass drum", "kick"), ("snare", "snare"), ("stick", "stick"), ("rim", "stick"),
              ("clap", "clap"), ("low tom", "tom_low"), ("tom low", "tom_low"), ("middle tom", "tom_mid"),
              ("tom mid", "tom_mid"), ("high tom", "tom_high"), ("tom hi", "tom_high"), ("crash", "crash"),
              ("ride", "ride"), ("cymbal", "crash"), ("cowbell", "cowbell")]
# Sonic Pi's drums: kind -> [(file stem, the top of its velocity range)].
SONIC_PI_KITS = {
    "sonic-pi-acoustic": {"kick": [("drum_bass_soft", 80), ("drum_bass_hard", 127), ("drum_heavy_kick", 127)],
                          "snare": [("drum_snare_soft", 80), ("drum_snare_hard", 127)],
                          "hat_closed": [("drum_cymbal_closed", 127)], "hat_pedal": [("drum_cymbal_pedal", 127)],
                          "hat_open": [("drum_cymbal_open", 127)],
                          "crash": [("drum_cymbal_soft", 80), ("drum_cymbal_hard", 127)],
                          "ride": [("drum_splash_soft", 127)],
                          "tom_low": [("drum_tom_lo_soft", 80), ("drum_tom_lo_hard", 127)],
                          "tom_mid": [("drum_tom_mid_soft", 80), ("drum_tom_mid_hard", 127)],
                          "tom_high": [("drum_tom_hi_soft", 80), ("drum_tom_hi_hard", 127)],
                          "cowbell": [("drum_cowbell", 127)]},
    "sonic-pi-electronic": {"kick": [("bd_haus", 127), ("bd_klub", 127), ("bd_808", 127), ("bd_tek", 127)],
                            "snare": [("sn_dolf", 127), ("sn_dub", 127), ("elec_snare", 127), ("sn_zome", 127)],
                            "clap": [("perc_snap", 127)], "stick": [("elec_wood", 127)],
                            "hat_closed": [("elec_tick", 127)], "hat_open": [("elec_cymbal", 127)],
                            "crash": [("elec_cymbal", 127)], "tom_mid": [("elec_fuzz_tom", 127)],
                            "cowbell": [("elec_bell", 127)], "shaker": [("elec_triangle", 127)]},
}
PITCH_SEMITONES = 1.5  # a kit tuned up or down by at most this, per piece
STROKE_DB, STROKE_CENTS = 1.5, 15  # each stroke's spread in level and pitch


def is_trainable(licence):
    text = licence.lower()
    return any(p in text for p in PERMISSIVE) and not any(re.search(rf"\b{w}\b", text) for w in COPYLEFT)


def hydrogen_kits():
    """{kit name: (licence, {kind: [(path, top velocity)]})} of every installed Hydrogen kit."""
    kits = {}
    for xml in sorted(HYDROGEN.glob("*/drumkit.xml")):
        root = ElementTree.parse(xml).getroot()
        ns = root.tag[:root.tag.index("}") + 1] if root.tag.startswith("{") else ""
        licence = (root.findtext(ns + "license") or "").strip()
        kinds = {}
        for instrument in root.iter(ns + "instrument"):
            name = (instrument.findtext(ns + "name") or "").lower()
            kind = next((k for word, k in NAME_KINDS if word in name), None)
            layers = [(l.findtext(ns + "filename"), float(l.findtext(ns + "max") or 1.0))
                      for l in instrument.iter(ns + "layer")] or [(instrument.findtext(ns + "filename"), 1.0)]
            if kind and kind not in kinds and all(f for f, _ in layers):
                kinds[kind] = [(xml.parent / f, int(round(127 * top))) for f, top in layers]
        kits[xml.parent.name] = (licence, kinds)
    return kits


@functools.lru_cache(maxsize=None)
def trainable_kits():
    """{kit name: {kind: [(path, top velocity)]}} of the kits whose licence asks at most for attribution."""
    kits = {name: kinds for name, (licence, kinds) in hydrogen_kits().items()
            if is_trainable(licence) and "kick" in kinds and "snare" in kinds}
    if SONIC_PI.is_dir():
        for name, kinds in SONIC_PI_KITS.items():
            kits[name] = {kind: [(SONIC_PI / f"{stem}.flac", top) for stem, top in layers]
                          for kind, layers in kinds.items()}
    return kits


@functools.lru_cache(maxsize=None)
def sample(path):
    audio = features.mono(path)
    return audio / (np.max(np.abs(audio)) or 1.0)


def layer(kit, note, velocity, rng):
    """The sample path playing note at velocity in kit, or None where the kit has nothing like it."""
    kind = NOTE_KINDS.get(note)
    for candidate in [kind] + STAND_INS.get(kind, []):
        if candidate in kit:
            layers = kit[candidate]
            fitting = [path for path, top in layers if velocity <= top] or [layers[-1][0]]
            return fitting[0] if len(set(t for _, t in layers)) > 1 else layers[rng.integers(len(layers))][0]
    return None


def play(hits, kit_name, rng, length_s=None):
    """Mono audio of (time s, note, velocity) hits played on the named kit."""
    kit = trainable_kits()[kit_name]
    tuning = 2 ** (rng.uniform(-PITCH_SEMITONES, PITCH_SEMITONES) / 12)
    end = max((t for t, _, _ in hits), default=0.0) + 3.0
    out = np.zeros(int(max(end, length_s or 0.0) * SAMPLE_RATE), np.float32)
    for t, note, velocity in hits:
        path = layer(kit, note, velocity, rng)
        if path is None:
            continue
        audio = sample(path)
        rate = tuning * 2 ** (rng.normal(0, STROKE_CENTS) / 1200)
        positions = np.arange(0, len(audio) - 1, rate)
        stroke = np.interp(positions, np.arange(len(audio)), audio)
        gain = (velocity / 127) ** 1.6 * 10 ** (rng.normal(0, STROKE_DB) / 20)
        first = int(t * SAMPLE_RATE)
        stop = min(len(out), first + len(stroke))
        if stop > first >= 0:
            out[first:stop] += gain * stroke[:stop - first].astype(np.float32)
    return out


def midi_hits(midi):
    """(time s, note, velocity) of every drum-channel note struck in a mido MIDI file."""
    hits, now = [], 0.0
    for message in midi:
        now += message.time
        if message.type == "note_on" and message.velocity > 0 and message.channel == 9:
            hits.append((now, message.note, message.velocity))
    return hits


def main():
    if sys.argv[1:] != ["list"]:
        sys.exit(__doc__)
    for name, (licence, kinds) in hydrogen_kits().items():
        print(f"{name}\t{'train' if name in trainable_kits() else 'skip'}\t{licence or '(none given)'}\t"
              f"{','.join(sorted(kinds))}")
    for name in SONIC_PI_KITS:
        print(f"{name}\t{'train' if name in trainable_kits() else 'missing'}\tCC0\t"
              f"{','.join(sorted(SONIC_PI_KITS[name]))}")


if __name__ == "__main__":
    main()
