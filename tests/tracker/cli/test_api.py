"""beatcore.py, the Python API, as a program embedding the tracker uses it:
the same beats as the command line, and failures as CoreError."""

import shutil
import sys
import tempfile
import threading
import unittest
import wave
from pathlib import Path

import cli_support as support

CLIP_BPM, CLIP_S = 128, 12
_fixtures = None
beatcore = None


def setUpModule():
    global _fixtures, beatcore
    support.require_build()
    sys.path.insert(0, str(support.BIN_DIR))
    import beatcore as binding
    beatcore = binding
    _fixtures = Path(tempfile.mkdtemp(prefix="tracker-api-"))
    support.synthesise("drums", _fixtures / "clip.wav", CLIP_BPM, CLIP_S)


def tearDownModule():
    shutil.rmtree(_fixtures, ignore_errors=True)


class Api(unittest.TestCase):
    def test_the_documented_example(self):
        clip = _fixtures / "clip.wav"
        with beatcore.Tracker(min_bpm=55, max_bpm=215) as tracker:
            song = tracker.track(clip)
            tracker.write_click_track(_fixtures / "check.wav")
            self.assertEqual(len(tracker.activation()), int(song.duration * beatcore.frame_rate()) + 1)
        written = support.run_tracker("single", clip).stdout
        self.assertEqual("".join(f"{t:.3f}\n" for t in song.beats), written)
        self.assertAlmostEqual(song.tempo, CLIP_BPM, delta=0.05)
        self.assertEqual([t for t, _ in song.tempo_curve], song.beats)
        with wave.open(str(clip)) as audio:
            self.assertAlmostEqual(song.duration, audio.getnframes() / audio.getframerate(), delta=0.001)
        with wave.open(str(_fixtures / "check.wav")) as click:
            self.assertAlmostEqual(click.getnframes() / click.getframerate(), song.duration, delta=0.001)
        self.assertRegex(beatcore.version(), r"^\d+\.\d+\.\d+$")

    def test_bars_as_documented(self):
        clip = _fixtures / "clip.wav"
        with beatcore.Tracker(downbeats=True) as tracker:
            song = tracker.track(clip)
        with beatcore.Tracker() as tracker:
            plain = tracker.track(clip)
        self.assertEqual(song.beats, plain.beats)
        self.assertEqual((plain.downbeats, plain.beats_in_bar, plain.meter, plain.meter_curve), ([], [], None, []))
        self.assertEqual(len(song.beats_in_bar), len(song.beats))
        self.assertEqual(song.downbeats, [t for t, n in zip(song.beats, song.beats_in_bar) if n == 1])
        self.assertIn(song.meter, beatcore.DEFAULT_BEATS_PER_BAR)
        self.assertEqual(song.meter_curve[0][0], song.beats[0])

    def test_failures_are_core_errors_with_a_status_and_a_reason(self):
        with beatcore.Tracker() as tracker:
            cases = [
                ("a missing file", lambda: tracker.track(_fixtures / "missing.wav"), beatcore.ERROR_OPEN),
                ("a click track before any analysis", lambda: tracker.write_click_track(_fixtures / "x.wav"),
                 beatcore.ERROR_INTERNAL),
                ("a tempo range upside down", lambda: beatcore.Tracker(200, 100), beatcore.ERROR_OPTIONS),
                ("a tempo range beyond the core's", lambda: beatcore.Tracker(5, 100), beatcore.ERROR_OPTIONS),
                ("a bar of one beat", lambda: beatcore.Tracker(downbeats=True, beats_per_bar=(1, 4)),
                 beatcore.ERROR_OPTIONS),
                ("no bar lengths", lambda: beatcore.Tracker(downbeats=True, beats_per_bar=()), beatcore.ERROR_OPTIONS),
                ("bar lengths that are not whole numbers",
                 lambda: beatcore.Tracker(downbeats=True, beats_per_bar=(3.5,)), beatcore.ERROR_OPTIONS),
            ]
            for name, call, status in cases:
                with self.subTest(name):
                    with self.assertRaises(beatcore.CoreError) as caught:
                        call()
                    self.assertEqual(caught.exception.status, status)
                    self.assertTrue(caught.exception.reason)
                    self.assertNotIn("missing.wav", caught.exception.reason)

    def test_cancel_from_another_thread(self):
        long_clip = support.synthesise("drums", _fixtures / "long.wav", CLIP_BPM, 60, "--repeat", "10")
        with beatcore.Tracker() as tracker:
            threading.Timer(0.05, tracker.cancel).start()
            with self.assertRaises(beatcore.CoreError) as caught:
                tracker.track(long_clip)
            self.assertEqual(caught.exception.status, beatcore.ERROR_CANCELLED)
            self.assertGreater(len(tracker.track(_fixtures / "clip.wav").beats), 0, "usable after a cancel")


if __name__ == "__main__":
    unittest.main()
