"""End to end: DBNBeatTracker.py and trackbeats find the beats of generated
music, scored against the beats the generator placed."""

import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import cli_support as support

TEMPI_BPM = (60, 100, 140, 180)
CLIP_S = 30
RAMP_FROM_BPM, RAMP_TO_BPM, RAMP_S = 90, 150, 40
NO_BEAT_S = 10
TONE_HZ = 440

_fixtures = None  # folder of the generated clips, shared by the tests of this module


def setUpModule():
    global _fixtures
    support.require_build()
    _fixtures = Path(tempfile.mkdtemp(prefix="tracker-accuracy-"))
    specs = [(kind, _fixtures / f"{kind}{bpm}.wav", bpm, CLIP_S)
             for kind in ("click", "drums") for bpm in TEMPI_BPM]
    specs.append(("ramp", _fixtures / "ramp.wav", RAMP_FROM_BPM, RAMP_S, "--to-bpm", str(RAMP_TO_BPM)))
    support.synthesise_all(specs)


def tearDownModule():
    shutil.rmtree(_fixtures, ignore_errors=True)


def clips():
    return sorted(_fixtures.glob("*.wav"))


class BeatAccuracy(unittest.TestCase):
    def test_generated_clips_score_at_least_the_minimum(self):
        """With the onsets (the default) and with the learned activation."""
        for activation in ((), ("--learned",)):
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
                for activation in ((), ("--learned",)):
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
