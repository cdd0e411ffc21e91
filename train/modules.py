#!/usr/bin/python3
"""Tracker modules from Debian's game data packages, rendered with their beats.

    /usr/bin/python3 train/modules.py fetch SOURCE_DIR
    /usr/bin/python3 train/modules.py clips SOURCE_DIR OUT_DIR [--seconds 60] [--jobs 8] [--part validation]

`fetch` downloads the packages below with `apt-get download` into
SOURCE_DIR/debs, unpacks each with `dpkg -x` into SOURCE_DIR/PACKAGE and
lists every module file with its package's licence in SOURCE_DIR/modules.tsv.
Nothing lands in the repository.

`clips` renders each module (MOD, S3M, XM, IT) with libopenmpt and writes a
NAME.flac excerpt and NAME.beats (time, beat in bar) as bench/evaluate reads
them. libopenmpt reports while it plays which pattern row sounds, so every
row's start is known to a millisecond, through every speed and tempo change.
The beat is a number of rows, chosen per file by one rule:

- an Impulse Tracker file whose row highlight (header bytes 0x1E and 0x1F:
  rows per beat, rows per bar) is not the editor's default 4/16 says so;
- otherwise a beat is the whole number of rows, among those that divide
  the most common pattern length, nearest 24 ticks (the convention under
  which the tempo field is the BPM: 4 rows at speed 6) at the file's most
  common speed, doubled while the beat would be faster
  than 200 BPM and halved while slower than 60.

Row 0 of every pattern starts a bar (almost always true of module music);
a bar is the IT highlight's rows per bar, else four beats, or three where
the patterns divide into threes and not fours. The level is a convention,
not a listener's tap: score these clips with octave-tolerant figures too.

`--part validation` keeps every module of a package with a copyleft (or
unclear) licence, which may validate but not train, and one in three (by
name) of the others; `--part training` the rest, so that the pool and any
training never share a piece.
"""

import argparse
import collections
import concurrent.futures
import ctypes
import math
import os
import subprocess
import sys
import tempfile
import wave
import zlib
from pathlib import Path

import numpy as np

PACKAGES = ["ironseed-data", "pingus-data", "tecnoballz-data", "pekka-kana-2-data", "heroes-sound-tracks",
            "biniax2-data", "freedroid-data", "pachi-data", "rafkill-data", "tomatoes-data", "monsterz-data"]
EXTENSIONS = (".mod", ".s3m", ".xm", ".it")
SAMPLE_RATE = 44100
BLOCK = 64  # samples rendered between two looks at the row: 1.5 ms
LONGEST_RENDER_S = 360.0
BEAT_ROW_CHOICES = (1, 2, 3, 4, 6, 8, 12, 16)
TICKS_PER_BEAT = 24
FASTEST_BPM, SLOWEST_BPM = 200.0, 60.0
HELD_OUT_MODULUS = 3


PERMISSIVE = ("bsd", "mit", "zlib", "cc0", "public-domain", "public domain", "cc-by-3", "cc-by-4", "expat")


def is_trainable(licence):
    """Whether every licence of the package asks at most for attribution."""
    return all(any(p in l.strip().lower() for p in PERMISSIVE) and "sa" not in l.lower().split("-")
               for l in licence.split(","))


def is_validation(name, licence):
    return not is_trainable(licence) or zlib.crc32(name.encode()) % HELD_OUT_MODULUS == 0


def licence_summary(package_dir):
    """The distinct License: lines of the package's copyright file."""
    licences = []
    for copyright_file in package_dir.glob("usr/share/doc/*/copyright"):
        for line in copyright_file.read_text(errors="replace").splitlines():
            if line.startswith("License:") and line[8:].strip() and line[8:].strip() not in licences:
                licences.append(line[8:].strip())
    return ", ".join(licences) or "see copyright file"


def fetch(source_dir):
    debs = source_dir / "debs"
    debs.mkdir(parents=True, exist_ok=True)
    subprocess.run(["apt-get", "download"] + PACKAGES, cwd=debs, check=True)
    rows = []
    for deb in sorted(debs.glob("*.deb")):
        package = deb.name.split("_")[0]
        subprocess.run(["dpkg", "-x", str(deb), str(source_dir / package)], check=True)
        licence = licence_summary(source_dir / package)
        for path in sorted((source_dir / package).rglob("*")):
            if path.suffix.lower() in EXTENSIONS and path.is_file():
                rows.append(f"{path.relative_to(source_dir)}\t{package}\t{licence}\n")
    (source_dir / "modules.tsv").write_text("".join(rows))
    print(f"{len(rows)} modules in {source_dir / 'modules.tsv'}")


def openmpt():
    lib = ctypes.CDLL("libopenmpt.so.0")
    lib.openmpt_module_create_from_memory2.restype = ctypes.c_void_p
    lib.openmpt_module_create_from_memory2.argtypes = [ctypes.c_void_p, ctypes.c_size_t] + [ctypes.c_void_p] * 7
    lib.openmpt_module_read_float_mono.restype = ctypes.c_size_t
    lib.openmpt_module_read_float_mono.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_size_t,
                                                   ctypes.POINTER(ctypes.c_float)]
    for name in ("order", "pattern", "row", "speed"):
        function = getattr(lib, f"openmpt_module_get_current_{name}")
        function.restype, function.argtypes = ctypes.c_int32, [ctypes.c_void_p]
    lib.openmpt_module_get_pattern_num_rows.restype = ctypes.c_int32
    lib.openmpt_module_get_pattern_num_rows.argtypes = [ctypes.c_void_p, ctypes.c_int32]
    lib.openmpt_module_destroy.argtypes = [ctypes.c_void_p]
    return lib


def render_rows(data):
    """The mono audio and, for each row played, (start s, pattern, row, speed)."""
    lib = openmpt()
    module = lib.openmpt_module_create_from_memory2(data, len(data), None, None, None, None, None, None, None)
    if not module:
        raise ValueError("libopenmpt cannot read it")
    try:
        buffer = (ctypes.c_float * BLOCK)()
        blocks, rows, last = [], [], None
        rendered = 0
        while rendered < LONGEST_RENDER_S * SAMPLE_RATE:
            current = (lib.openmpt_module_get_current_pattern(module), lib.openmpt_module_get_current_row(module))
            if current != last:  # it started within the block just rendered: its middle
                rows.append((max(0, rendered - BLOCK // 2) / SAMPLE_RATE, current[0], current[1],
                             lib.openmpt_module_get_current_speed(module)))
                last = current
            count = lib.openmpt_module_read_float_mono(module, SAMPLE_RATE, BLOCK, buffer)
            if count == 0:
                break
            blocks.append(np.frombuffer(buffer, dtype=np.float32, count=count).copy())
            rendered += count
        pattern_rows = {p: lib.openmpt_module_get_pattern_num_rows(module, p) for _, p, _, _ in rows}
    finally:
        lib.openmpt_module_destroy(module)
    return np.concatenate(blocks), rows, pattern_rows


def it_highlight(data):
    """(rows per beat, rows per bar) of an Impulse Tracker file that sets
    them to other than the default 4/16, else None."""
    if data[:4] != b"IMPM" or len(data) < 0x20:
        return None
    beat, bar = data[0x1E], data[0x1F]
    return (beat, bar) if beat > 0 and bar >= beat and (beat, bar) != (4, 16) else None


def beat_rows(rows, pattern_rows, highlight):
    """Rows per beat and rows per bar, by the rule in the module's docstring."""
    if highlight:
        return highlight
    speed = collections.Counter(r[3] for r in rows).most_common(1)[0][0]
    length = collections.Counter(pattern_rows[r[1]] for r in rows).most_common(1)[0][0]
    choices = [n for n in BEAT_ROW_CHOICES if length % n == 0] or BEAT_ROW_CHOICES
    per_beat = min(choices, key=lambda n: abs(math.log(n * max(1, speed) / TICKS_PER_BEAT)))
    row_seconds = float(np.median(np.diff([r[0] for r in rows])))
    while 60.0 / (per_beat * row_seconds) > FASTEST_BPM:
        per_beat *= 2
    while 60.0 / (per_beat * row_seconds) < SLOWEST_BPM and per_beat % 2 == 0:
        per_beat //= 2
    return per_beat, 4 * per_beat


def bar_rows(per_beat, per_bar, pattern_rows, highlight):
    if highlight:
        return per_bar
    lengths = [n for n in pattern_rows.values() if n > 0]
    if lengths and not all(n % (4 * per_beat) == 0 for n in lengths) and all(n % (3 * per_beat) == 0
                                                                            for n in lengths):
        return 3 * per_beat
    return 4 * per_beat


def module_beats(rows, pattern_rows, highlight):
    """Beat times and their numbers in the bar."""
    per_beat, per_bar = beat_rows(rows, pattern_rows, highlight)
    per_bar = bar_rows(per_beat, per_bar, pattern_rows, highlight)
    times, numbers = [], []
    for start, _, row, _ in rows:
        if row % per_beat == 0:
            times.append(start)
            numbers.append((row % per_bar) // per_beat + 1)
    return np.array(times), np.array(numbers)


def write_clip(audio, times, numbers, out_path, seconds, seed):
    """An excerpt (from a seeded random start, or the whole when shorter)
    as 16-bit FLAC beside its beats."""
    length = int(seconds * SAMPLE_RATE)
    start = int(np.random.default_rng(seed).integers(max(1, len(audio) - length)))
    clip = audio[start:start + length]
    clip = clip / (np.max(np.abs(clip)) or 1.0) * 0.9
    offset = start / SAMPLE_RATE
    inside = (times >= offset) & (times < offset + len(clip) / SAMPLE_RATE)
    lines = "".join(f"{t - offset:.4f}\t{n}\n" for t, n in zip(times[inside], numbers[inside]))
    out_path.with_suffix(".beats").write_text(lines)
    with tempfile.TemporaryDirectory() as folder:
        wav_path = os.path.join(folder, "clip.wav")
        with wave.open(wav_path, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(SAMPLE_RATE)
            w.writeframes((np.clip(clip, -1, 1) * 32767).astype("<i2").tobytes())
        subprocess.run(["sox", wav_path, str(out_path.with_suffix(".flac"))], check=True)


def prepare(job):
    module_path, out_path, seconds = job
    if out_path.with_suffix(".flac").exists():
        return out_path, "cached"
    data = module_path.read_bytes()
    audio, rows, pattern_rows = render_rows(data)
    if len(rows) < 16 or np.max(np.abs(audio)) == 0:
        return out_path, "skipped: too short or silent"
    times, numbers = module_beats(rows, pattern_rows, it_highlight(data))
    write_clip(audio, times, numbers, out_path, seconds, zlib.crc32(out_path.name.encode()))
    return out_path, f"{len(audio) / SAMPLE_RATE:.0f} s rendered, {len(times)} beats"


def clip_name(relative_path):
    """package_file, unique across packages."""
    package = relative_path.parts[0]
    return f"{package}_{relative_path.stem}".replace(" ", "_")


def clips(source_dir, out_dir, seconds, jobs, part):
    out_dir.mkdir(parents=True, exist_ok=True)
    listed = [line.split("\t") for line in (source_dir / "modules.tsv").read_text().splitlines()]
    work, seen = [], set()
    for relative, _, licence in listed:
        relative = Path(relative)
        name = clip_name(relative)
        if name in seen or is_validation(name, licence) != (part == "validation"):
            continue
        seen.add(name)
        work.append((source_dir / relative, out_dir / name, seconds))
    with concurrent.futures.ProcessPoolExecutor(jobs) as pool:
        for done, (path, note) in enumerate(pool.map(prepare, work), 1):
            print(f"[{done}/{len(work)}] {path.name} {note}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    fetch_parser = commands.add_parser("fetch")
    fetch_parser.add_argument("source_dir", type=Path)
    clips_parser = commands.add_parser("clips")
    clips_parser.add_argument("source_dir", type=Path)
    clips_parser.add_argument("out_dir", type=Path)
    clips_parser.add_argument("--seconds", type=float, default=60.0)
    clips_parser.add_argument("--jobs", type=int, default=8)
    clips_parser.add_argument("--part", choices=("validation", "training"), default="validation")
    args = parser.parse_args()
    if args.command == "fetch":
        fetch(args.source_dir)
    else:
        clips(args.source_dir, args.out_dir, args.seconds, args.jobs, args.part)


if __name__ == "__main__":
    sys.exit(main())
