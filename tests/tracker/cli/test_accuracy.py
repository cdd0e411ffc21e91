"""End to end: DBNBeatTracker.py and trackbeats find the beats (and, with
--downbeats, the bars) of generated music, scored against the beats the
generator placed."""

import array
import json
import shutil
import subprocess
import tempfile
import unittest
import wave
from pathlib import Path

import cli_support as support

TEMPI_BPM = (60, 100, 140, 180)
CLIP_S = 30
RAMP_FROM_BPM, RAMP_TO_BPM, RAMP_S = 90, 150, 40
NO_BEAT_S = 10
LOOP_BPM, LOOP_SONG_S, LOOP_FIRST_BEAT = 120, 12, 4  # the loops start on the song's fifth beat, a downbeat
FAST_BPM, FAST_S = 174, 30
# Songs whose bars a new chord and bass note mark: (meter as beatsynth takes it, BPM).
METERS = (("2", 100), ("3", 138), ("4", 128), ("4,3", 120))
TONE_HZ = 440

_fixtures = None  # folder of the generated clips, shared by the tests of this module


def setUpModule():
    global _fixtures
    support.require_build()
    _fixtures = Path(tempfile.mkdtemp(prefix="tracker-accuracy-"))
    (_fixtures / "bars").mkdir()
    specs = [(kind, _fixtures / f"{kind}{bpm}.wav", bpm, CLIP_S)
             for kind in ("click", "drums") for bpm in TEMPI_BPM]
    specs.append(("ramp", _fixtures / "ramp.wav", RAMP_FROM_BPM, RAMP_S, "--to-bpm", str(RAMP_TO_BPM)))
    support.synthesise_all(specs)
    support.synthesise_all([("song", _fixtures / "bars" / f"meter{meter}.wav", bpm, CLIP_S, "--meter", meter)
                            for meter, bpm in METERS])


def tearDownModule():
    shutil.rmtree(_fixtures, ignore_errors=True)


def clips():
    return sorted(_fixtures.glob("*.wav"))


class BeatAccuracy(unittest.TestCase):
    def test_generated_clips_score_at_least_the_minimum(self):
        """With the learned activation (the default) and with the onsets."""
        for activation in ((), ("--onsets",)):
            for wav in clips():
                with self.subTest(clip=wav.stem, activation=activation):
                    output = wav.with_suffix(".out")
                    result = support.run_tracker("single", *activation, "-o", output, wav)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stderr, "")
                    beats = support.parse_beats(output.read_text(), self)
                    score = support.f_measure(support.true_beats(wav), beats)
                    self.assertGreaterEqual(score, support.MIN_F_MEASURE, f"F-measure of {wav.name}")

    def test_standard_output_carries_the_same_beats_as_a_file(self):
        wav = _fixtures / "drums100.wav"
        written = _fixtures / "drums100.stdout-check"
        self.assertEqual(support.run_tracker("single", "-o", written, wav).returncode, 0)
        for output_arguments in ((), ("-o", "-")):
            with self.subTest(arguments=output_arguments):
                result = support.run_tracker("single", *output_arguments, wav)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, written.read_text())


def true_bars(wav):
    """(downbeat times, the length of each whole bar) from beatsynth's numbers."""
    with open(wav.with_suffix(".beats")) as lines:
        rows = [(float(time), int(number)) for time, number in (line.split() for line in lines if line.strip())]
    lengths = [number for (_, number), (_, following) in zip(rows, rows[1:]) if following == 1]
    return [time for time, number in rows if number == 1], lengths


class DownbeatAccuracy(unittest.TestCase):
    def test_generated_meters_give_their_downbeats_and_meter_and_the_same_beats(self):
        for activation in ((), ("--onsets",)):
            for wav in sorted((_fixtures / "bars").glob("*.wav")):
                with self.subTest(clip=wav.stem, activation=activation):
                    result = support.run_tracker("single", *activation, "--downbeats", "-f", "json", wav)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    document = json.loads(result.stdout)
                    downbeats, lengths = true_bars(wav)
                    self.assertGreaterEqual(support.f_measure(downbeats, document["downbeats"]), support.MIN_F_MEASURE)
                    changes = [lengths[0]] + [b for a, b in zip(lengths, lengths[1:]) if a != b]
                    self.assertEqual([length for _, length in document["meter"]["curve"]], changes)
                    self.assertEqual(document["meter"]["global"], lengths[len(lengths) // 3])
                    plain = support.run_tracker("single", *activation, "-f", "json", wav)
                    self.assertEqual(json.loads(plain.stdout)["beats"], document["beats"])

    def test_restricted_bar_lengths_are_all_that_is_found(self):
        result = support.run_tracker("single", "--beats-per-bar", "3", "-f", "json", _fixtures / "bars" / "meter4.wav")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(json.loads(result.stdout)["meter"]["curve"][0][1:], [3])
        self.assertEqual(len(json.loads(result.stdout)["meter"]["curve"]), 1)


def hits(reference, estimated, tolerance=support.TOLERANCE_S):
    """How many reference beats an estimate lies within tolerance of."""
    return sum(any(abs(e - r) <= tolerance for e in estimated) for r in reference)


def read_wav(path):
    with wave.open(str(path)) as source:
        return array.array("h", source.readframes(source.getnframes())), source.getframerate()


class Loops(support.TempDirTestCase):
    """A loop cut from a song on a beat, as sample libraries hold them, gets
    its beats, the one on its first sample too."""

    def test_one_and_two_bar_loops_get_their_beats(self):
        song = support.synthesise("song", self.dir / "song.wav", LOOP_BPM, LOOP_SONG_S)
        samples, rate = read_wav(song)
        start = support.true_beats(song)[LOOP_FIRST_BEAT]
        for bars, least in ((1, 3), (2, 8)):
            with self.subTest(bars=bars):
                seconds = bars * 4 * 60 / LOOP_BPM
                first = round(start * rate)
                loop = self.dir / f"loop{bars}.wav"
                with wave.open(str(loop), "wb") as out:
                    out.setnchannels(1)
                    out.setsampwidth(support.SAMPLE_WIDTH)
                    out.setframerate(rate)
                    out.writeframes(samples[first:first + round(seconds * rate)].tobytes())
                expected = [b - start for b in support.true_beats(song) if start <= b < start + seconds - 0.01]
                result = support.run_tracker("single", "-o", self.dir / "loop.beats", loop)
                self.assertEqual(result.returncode, 0, result.stderr)
                found = support.parse_beats((self.dir / "loop.beats").read_text(), self)
                self.assertGreaterEqual(hits(expected, found), least, found)
                self.assertLessEqual(len(found), len(expected), found)


class OneLevel(support.TempDirTestCase):
    def test_a_fast_song_is_tracked_at_its_tempo(self):
        """Drums, bass and chords at 174 BPM, not at half that."""
        song = support.synthesise("song", self.dir / "fast.wav", FAST_BPM, FAST_S)
        result = support.run_tracker("single", "--tempo", song)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertAlmostEqual(float(result.stdout), FAST_BPM, delta=FAST_BPM * 0.02)


class NoBeat(support.TempDirTestCase):
    """Music without a beat is a result, not an error: an empty file, status 0."""

    def test_silence_and_a_held_tone_give_an_empty_file(self):
        cases = {
            "silence": [0.0] * (NO_BEAT_S * support.SAMPLE_RATE),
            "tone": support.held_tone(NO_BEAT_S, TONE_HZ),
        }
        for name, samples in cases.items():
            with self.subTest(audio=name):
                wav = support.write_wav(self.dir / f"{name}.wav", samples)
                for activation in ((), ("--onsets",)):
                    output = self.dir / f"{name}.beats"
                    result = support.run_tracker("single", *activation, "-o", output, wav)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(output.read_bytes(), b"", activation)


class Trackbeats(unittest.TestCase):
    """The launcher, run where users run it (the build's bin folder), writes
    the tracker's result under the path it was given."""

    @unittest.skipUnless(support.TRACKBEATS, "trackbeats is not built")
    def test_writes_the_beats_file(self):
        wav = _fixtures / "drums140.wav"
        output = _fixtures / "launched.beats"
        shim_folder = _fixtures / "launcher-path"
        shim_folder.mkdir(exist_ok=True)
        result = subprocess.run([support.TRACKBEATS, str(wav), str(output)], cwd=support.BIN_DIR,
                                env=support.launcher_environment(shim_folder),
                                capture_output=True, text=True, timeout=support.RUN_TIMEOUT_S)
        self.assertEqual(result.returncode, 0, result.stderr)
        beats = support.parse_beats(output.read_text(), self)
        self.assertGreaterEqual(support.f_measure(support.true_beats(wav), beats), support.MIN_F_MEASURE)


if __name__ == "__main__":
    unittest.main()
