"""beatcore.py, the Python API, as a program embedding the tracker uses it:
the same beats as the command line, samples from memory as the file they
came from, and failures as CoreError."""

import array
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
        with beatcore.Tracker() as tracker:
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
        with beatcore.Tracker(beatcore.default_options()._replace(bars=True)) as tracker:
            song = tracker.track(clip)
        with beatcore.Tracker() as tracker:
            plain = tracker.track(clip)
        self.assertEqual(song.beats, plain.beats)
        self.assertEqual((plain.downbeats, plain.beats_in_bar, plain.meter, plain.meter_curve), ([], [], None, []))
        self.assertEqual(len(song.beats_in_bar), len(song.beats))
        self.assertEqual(song.downbeats, [t for t, n in zip(song.beats, song.beats_in_bar) if n == 1])
        self.assertIn(song.meter, beatcore.default_options().beats_per_bar)
        self.assertEqual(song.meter_curve[0][0], song.beats[0])

    def test_samples_from_memory_give_the_files_beats(self):
        mono = _fixtures / "clip.wav"
        stereo = support.synthesise("song", _fixtures / "stereo.wav", CLIP_BPM, CLIP_S, "--channels", "2",
                                    "--rate", "48000")
        for path, activation in ((mono, beatcore.ACTIVATION_NETWORK), (stereo, beatcore.ACTIVATION_NETWORK),
                                 (stereo, beatcore.ACTIVATION_ONSETS)):
            samples, rate, channels = wav_samples(path)
            frames = len(samples) // channels
            buffers = {
                "array": samples,
                "bytes": samples.tobytes(),
                "memoryview of frames": memoryview(samples).cast("B").cast("f", [frames, channels]),
            }
            with beatcore.Tracker(beatcore.default_options()._replace(activation=activation)) as tracker:
                song = tracker.track(path)
                expected = (song, tracker.activation(), tracker.downbeat_activation(), tracker.envelope())
                for kind, buffer in buffers.items():
                    with self.subTest(path=path.name, activation=activation, buffer=kind):
                        found = tracker.track_samples(buffer, rate, channels)
                        self.assertGreater(len(found.beats), 15)
                        self.assertEqual((found, tracker.activation(), tracker.downbeat_activation(),
                                          tracker.envelope()), expected)

    def test_what_a_plot_draws(self):
        clip = _fixtures / "clip.wav"
        for activation in (beatcore.ACTIVATION_NETWORK, beatcore.ACTIVATION_ONSETS):
            with beatcore.Tracker(beatcore.default_options()._replace(activation=activation)) as tracker:
                song = tracker.track(clip)
                frames, envelope = len(tracker.activation()), tracker.envelope()
                downbeats = tracker.downbeat_activation()
                tracker.write_click_track(_fixtures / "check.wav")
            with self.subTest(activation=activation):
                self.assertEqual(len(downbeats), frames if activation == beatcore.ACTIVATION_NETWORK else 0)
                self.assertEqual(len(envelope), round(song.duration * beatcore.envelope_rate()))
                beat_point = round(song.beats[0] * beatcore.envelope_rate())  # a drum hit's loudest point
                self.assertGreater(max(envelope[beat_point - 2:beat_point + 3]), 0.1)
                self.assertIn(beatcore.click_track_comment(), (_fixtures / "check.wav").read_bytes()[:1024])

    def test_failures_are_core_errors_with_a_status_and_a_reason(self):
        defaults = beatcore.default_options()
        with beatcore.Tracker() as tracker:
            cases = [
                ("a missing file", lambda: tracker.track(_fixtures / "missing.wav"), beatcore.ERROR_OPEN),
                ("a click track before any analysis", lambda: tracker.write_click_track(_fixtures / "x.wav"),
                 beatcore.ERROR_INTERNAL),
                ("a tempo range upside down", lambda: beatcore.Tracker(defaults._replace(min_bpm=200, max_bpm=100)),
                 beatcore.ERROR_OPTIONS),
                ("a tempo range beyond the core's", lambda: beatcore.Tracker(defaults._replace(min_bpm=5)),
                 beatcore.ERROR_OPTIONS),
                ("a bar of one beat", lambda: beatcore.Tracker(defaults._replace(bars=True, beats_per_bar=(1, 4))),
                 beatcore.ERROR_OPTIONS),
                ("no bar lengths", lambda: beatcore.Tracker(defaults._replace(bars=True, beats_per_bar=())),
                 beatcore.ERROR_OPTIONS),
                ("bar lengths that are not whole numbers",
                 lambda: beatcore.Tracker(defaults._replace(bars=True, beats_per_bar=(3.5,))), beatcore.ERROR_OPTIONS),
                ("a bar length a C unsigned cannot hold",
                 lambda: beatcore.Tracker(defaults._replace(bars=True, beats_per_bar=(2 ** 32 + 3,))),
                 beatcore.ERROR_OPTIONS),
                ("an activation the core has not", lambda: beatcore.Tracker(defaults._replace(activation=7)),
                 beatcore.ERROR_OPTIONS),
                ("samples at no sample rate", lambda: tracker.track_samples(array.array("f", [0.0] * 100), 0),
                 beatcore.ERROR_ARGUMENT),
                ("no samples", lambda: tracker.track_samples(b"", 44100), beatcore.ERROR_EMPTY),
            ]
            for name, call, status in cases:
                with self.subTest(name):
                    with self.assertRaises(beatcore.CoreError) as caught:
                        call()
                    self.assertEqual(caught.exception.status, status)
                    self.assertTrue(caught.exception.reason)
                    self.assertNotIn("missing.wav", caught.exception.reason)

    def test_a_refused_option_is_named_with_its_value(self):
        with self.assertRaises(beatcore.CoreError) as caught:
            beatcore.Tracker(beatcore.default_options()._replace(min_bpm=300))
        self.assertEqual(caught.exception.reason, "min_bpm 300 must be below max_bpm 215")

    def test_buffers_that_are_not_float32_frames(self):
        with beatcore.Tracker() as tracker:
            for buffer, channels, error in ((array.array("d", [0.0] * 8), 1, TypeError),
                                            (b"\0" * 10, 1, ValueError), (b"\0" * 12, 2, ValueError),
                                            (b"\0" * 16, -1, ValueError)):
                with self.subTest(buffer=buffer, channels=channels):
                    with self.assertRaises(error):
                        tracker.track_samples(buffer, 44100, channels)

    def test_cancel_from_another_thread(self):
        long_clip = support.synthesise("drums", _fixtures / "long.wav", CLIP_BPM, 60, "--repeat", "10")
        with beatcore.Tracker() as tracker:
            threading.Timer(0.05, tracker.cancel).start()
            with self.assertRaises(beatcore.CoreError) as caught:
                tracker.track(long_clip)
            self.assertEqual(caught.exception.status, beatcore.ERROR_CANCELLED)
            self.assertGreater(len(tracker.track(_fixtures / "clip.wav").beats), 0, "usable after a cancel")


def wav_samples(path):
    """A 16-bit WAV file's samples as float32 (as FFmpeg converts them: over
    32768), its rate and its channels: decoded here, not by the core."""
    with wave.open(str(path)) as audio:
        assert audio.getsampwidth() == 2
        pcm = array.array("h", audio.readframes(audio.getnframes()))
        if sys.byteorder == "big":
            pcm.byteswap()
        return array.array("f", (sample / 32768 for sample in pcm)), audio.getframerate(), audio.getnchannels()


if __name__ == "__main__":
    unittest.main()
