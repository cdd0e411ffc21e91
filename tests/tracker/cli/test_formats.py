"""What users load beats into: each output format read back by its consumer's
own rules, with and without the bars (--downbeats), and the tempo against
songs of known tempo."""

import csv
import io
import itertools
import json
import random
import re
import shutil
import sys
import tempfile
import unittest
import wave
from pathlib import Path

import cli_support as support

TEMPI_BPM = (60, 97, 128, 174)
SONG_S = 30
TEMPO_TOLERANCE_BPM = 0.05
FORMAT_CLIP_BPM, FORMAT_CLIP_S = 128, 12
VERSION = re.compile(r"\d+\.\d+\.\d+")
RAMP_BPM = (100, 130)  # a song whose tempo drifts from the one to the other
GRID_BPM_TOLERANCE = 0.01
# Audacity's label track: START<TAB>END<TAB>LABEL, times in seconds with a
# "." whatever the locale, START <= END; the label may be empty.
AUDACITY_LABEL = re.compile(r"(\d+(?:\.\d+)?)\t(\d+(?:\.\d+)?)\t([^\t\n]*)\n")
NUMBERED_BEAT_LINE = re.compile(r"(\d+\.\d{3})\t([1-9]\d*)\n")

_fixtures = None


def setUpModule():
    global _fixtures
    support.require_build()
    _fixtures = Path(tempfile.mkdtemp(prefix="tracker-formats-"))
    specs = [("song", _fixtures / f"song{bpm}.wav", bpm, SONG_S) for bpm in TEMPI_BPM]
    specs.append(("drums", _fixtures / "clip.wav", FORMAT_CLIP_BPM, FORMAT_CLIP_S))
    specs.append(("ramp", _fixtures / "ramp.wav", RAMP_BPM[0], SONG_S, "--to-bpm", str(RAMP_BPM[1])))
    support.synthesise_all(specs)


def tearDownModule():
    shutil.rmtree(_fixtures, ignore_errors=True)


# Each reader returns (beat times, local tempi, each beat's number in its bar or None).

def table_reader(delimiter):
    """csv and tsv, as the csv module reads them: the header names the columns."""
    def read(test, text, bars):
        reader = csv.DictReader(io.StringIO(text, newline=""), delimiter=delimiter, strict=True)
        rows = list(reader)
        test.assertEqual(reader.fieldnames, ["time", "beat_in_bar", "bar", "tempo"] if bars else ["time", "tempo"])
        numbers = [int(row["beat_in_bar"]) for row in rows] if bars else None
        if bars:
            test.assertEqual([int(row["bar"]) for row in rows], bars_counted(numbers))
        return [float(row["time"]) for row in rows], [float(row["tempo"]) for row in rows if row["tempo"]], numbers
    return read


def read_json(test, text, bars):
    document = json.loads(text)
    test.assertRegex(document["tracker_version"], VERSION)
    test.assertAlmostEqual(document["duration"], audio_seconds(_fixtures / "clip.wav"), delta=0.01)
    curve = document["tempo"]["curve"]
    test.assertEqual([time for time, _ in curve], document["beats"][:len(curve)])
    test.assertAlmostEqual(document["tempo"]["global"], FORMAT_CLIP_BPM, delta=TEMPO_TOLERANCE_BPM)
    test.assertEqual(bars, "meter" in document)
    numbers = document.get("beat_in_bar")
    if bars:
        beats = document["beats"]
        test.assertEqual(document["downbeats"], [t for t, n in zip(beats, numbers) if n == 1])
        meter = document["meter"]
        test.assertEqual(meter["curve"][0][0], beats[0])
        test.assertIn(meter["global"], [length for _, length in meter["curve"]])
    return document["beats"], [bpm for _, bpm in curve], numbers


def read_audacity(test, text, bars):
    labels = [AUDACITY_LABEL.fullmatch(line) for line in text.splitlines(keepends=True)]
    test.assertTrue(all(labels), "every line is a label")
    starts = [float(label[1]) for label in labels]
    test.assertEqual(starts, [float(label[2]) for label in labels], "point labels")
    texts = [label[3] for label in labels]
    if not bars:
        test.assertEqual(texts, [str(n) for n in range(1, len(labels) + 1)])
        return starts, [], None
    places = [tuple(map(int, text.split("."))) for text in texts]  # BAR.BEAT
    numbers = [beat for _, beat in places]
    test.assertEqual([bar for bar, _ in places], bars_counted(numbers))
    return starts, [], numbers


def read_beats(test, text, bars):
    if not bars:
        return support.parse_beats(text, test), [], None
    lines = [NUMBERED_BEAT_LINE.fullmatch(line) for line in text.splitlines(keepends=True)]
    test.assertTrue(all(lines), "every line is a time and a number")
    return [float(line[1]) for line in lines], [], [int(line[2]) for line in lines]


def bars_counted(numbers):
    """Bars counted from 1 at the first downbeat, 0 before it."""
    return [sum(1 for n in numbers[:i + 1] if n == 1) for i in range(len(numbers))]


READERS = {"beats": read_beats, "csv": table_reader(","), "tsv": table_reader("\t"), "json": read_json, "audacity": read_audacity}
BARS = {"without bars": (), "with --downbeats": ("--downbeats",)}


def audio_seconds(wav):
    with wave.open(str(wav)) as clip:
        return clip.getnframes() / clip.getframerate()


class Formats(support.TempDirTestCase):
    def test_each_format_reads_back_to_the_same_beats(self):
        """The same beats with the bars or without; the same bars in every format."""
        clip = _fixtures / "clip.wav"
        expected = support.parse_beats(support.run_tracker("single", clip).stdout, self)
        _, _, expected_numbers = read_beats(self, support.run_tracker("single", "--downbeats", clip).stdout, True)
        self.assertIn(1, expected_numbers)
        for (bars, options), (name, read) in itertools.product(BARS.items(), READERS.items()):
            with self.subTest(format=name, bars=bars):
                output = self.dir / f"clip.{name}"
                for run in ("new", "over its own earlier result"):
                    result = support.run_tracker("single", *options, "-f", name, "-o", output, clip)
                    self.assertEqual(result.returncode, 0, f"{run}: {result.stderr}")
                times, tempi, numbers = read(self, output.read_text(), bool(options))
                self.assertEqual(times, expected)
                self.assertEqual(numbers, expected_numbers if options else None)
                for bpm in tempi:  # the local tempo of a steady song
                    self.assertAlmostEqual(bpm, FORMAT_CLIP_BPM, delta=1.0)

    def test_batch_names_results_with_the_formats_extension(self):
        clip = shutil.copy(_fixtures / "clip.wav", self.dir / "clip.wav")
        for (bars, options), (name, extension) in itertools.product(
                BARS.items(), (("csv", ".csv"), ("json", ".json"), ("audacity", ".txt"))):
            with self.subTest(format=name, bars=bars):
                result = support.run_tracker("batch", "--overwrite", *options, "-f", name, clip)
                self.assertEqual(result.returncode, 0, result.stderr)
                READERS[name](self, (self.dir / ("clip" + extension)).read_text(), bool(options))


class Grid(support.TempDirTestCase):
    """--grid: a song played to a click on one grid, its tempo exact; a
    drifting one left as tracked, with a note naming where."""

    def test_a_steady_song_on_one_grid(self):
        result = support.run_tracker("single", "--grid", "--downbeats", "-f", "json", _fixtures / "song128.wav")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        document = json.loads(result.stdout)
        beats, grid = document["beats"], document["grid"]
        intervals = [b - a for a, b in zip(beats, beats[1:])]
        self.assertLessEqual(max(intervals) - min(intervals), 0.001 + 1e-9, "the intervals vary")
        self.assertAlmostEqual(grid["bpm"], 128, delta=GRID_BPM_TOLERANCE)
        self.assertEqual((grid["first_beat"], grid["first_downbeat"]), (beats[0], document["downbeats"][0]))
        self.assertEqual(len(grid["stretches"]), 1)
        self.assertAlmostEqual(document["tempo"]["global"], 128, delta=GRID_BPM_TOLERANCE)
        tracked = json.loads(support.run_tracker("single", "--downbeats", "-f", "json",
                                                 _fixtures / "song128.wav").stdout)
        self.assertEqual(document["beat_in_bar"], tracked["beat_in_bar"])
        self.assertLess(max(abs(a - b) for a, b in zip(beats, tracked["beats"])), support.TOLERANCE_S)

    def test_a_drifting_song_keeps_its_beats_and_says_where(self):
        ramp = _fixtures / "ramp.wav"
        gridded = support.run_tracker("single", "--grid", "-f", "json", ramp)
        tracked = support.run_tracker("single", "-f", "json", ramp)
        self.assertEqual(gridded.returncode, 0, gridded.stderr)
        self.assertEqual(json.loads(gridded.stdout)["beats"], json.loads(tracked.stdout)["beats"])
        grid = json.loads(gridded.stdout)["grid"]
        self.assertEqual((grid["bpm"], grid["first_beat"]), (None, None))
        notes = gridded.stderr.splitlines()
        self.assertEqual(len(notes), 1, gridded.stderr)
        self.assertRegex(notes[0], rf"^DBNBeatTracker\.py: note: '{re.escape(str(ramp))}': no constant grid "
                                   r"from \d+\.\d\d s to \d+\.\d\d s: the tempo drifts")


class Tempo(support.TempDirTestCase):
    def test_generated_songs_give_their_tempo(self):
        for bpm in TEMPI_BPM:
            with self.subTest(bpm=bpm):
                result = support.run_tracker("single", "--tempo", _fixtures / f"song{bpm}.wav")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertRegex(result.stdout, r"^\d+\.\d\d\n$")
                self.assertAlmostEqual(float(result.stdout), bpm, delta=TEMPO_TOLERANCE_BPM)

    def test_json_weighs_the_levels_the_true_tempo_first(self):
        for bpm in (97, 128, 174):
            with self.subTest(bpm=bpm):
                result = support.run_tracker("single", "-f", "json", _fixtures / f"song{bpm}.wav")
                self.assertEqual(result.returncode, 0, result.stderr)
                candidates = json.loads(result.stdout)["tempo"]["candidates"]
                self.assertAlmostEqual(candidates[0]["bpm"], bpm, delta=TEMPO_TOLERANCE_BPM)
                weights = [candidate["weight"] for candidate in candidates]
                self.assertEqual(weights, sorted(weights, reverse=True))
                self.assertAlmostEqual(sum(weights), 1.0, delta=0.01)
                levels = sorted(bpm * level for level in (1, 2, 1 / 2, 3 / 2, 2 / 3) if 55 <= bpm * level <= 215)
                listed = sorted(candidate["bpm"] for candidate in candidates)  # the levels within the range
                self.assertEqual(len(listed), len(levels), listed)
                for want, got in zip(levels, listed):
                    self.assertAlmostEqual(got, want, delta=2 * TEMPO_TOLERANCE_BPM)

    def test_tempo_beside_a_written_result_and_none_without_beats(self):
        output = self.dir / "song.beats"
        result = support.run_tracker("single", "--tempo", "-o", output, _fixtures / "song128.wav")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertAlmostEqual(float(result.stdout), 128, delta=TEMPO_TOLERANCE_BPM)
        support.parse_beats(output.read_text(), self)
        silence = support.write_wav(self.dir / "silence.wav", [0.0] * support.SAMPLE_RATE * 4)
        result = support.run_tracker("single", "--tempo", silence)
        self.assertEqual((result.returncode, result.stdout), (0, ""), result.stderr)

    def test_the_fit_outlasts_missed_beats_a_pause_a_stray_beat_and_jitter(self):
        sys.path.insert(0, str(support.BIN_DIR))
        import beatcore
        period, jitter = 60 / 123.4, random.Random(5)
        beats = [1 + n * period + jitter.uniform(-0.005, 0.005) for n in range(120) if n not in (17, 40, 41)]
        beats = [t + (7.3 if t > 40 else 0) for t in beats]  # a pause, and the music back on another phase
        beats.insert(30, beats[29] + period / 3)
        self.assertAlmostEqual(beatcore.global_tempo(beats), 123.4, delta=TEMPO_TOLERANCE_BPM)
        self.assertEqual([beatcore.global_tempo(b) for b in ([], [1.0])], [None, None])

    def test_tempo_and_the_result_cannot_share_standard_output(self):
        result = support.run_tracker("single", "--tempo", "-o", "-", _fixtures / "clip.wav")
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("--tempo", result.stderr)


if __name__ == "__main__":
    unittest.main()
