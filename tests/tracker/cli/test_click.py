"""--click: the audio with a click on every beat (a higher one on downbeats),
as long as the input, the clicks where the beats are, written whole or not at
all."""

import array
import hashlib
import os
import shutil
import sys
import tempfile
import unittest
import wave
from pathlib import Path

import cli_support as support

CLIP_S = 8
CLICK_RATE_HZ = 44100
MUSIC_LEVEL = 0.5  # the music's level under the clicks (click_track.h)
CLICK_THRESHOLD = 0.01  # of full scale: what stands out of the music's rounding
QUIET_BEFORE_A_CLICK_S = 0.1
TIMING_TOLERANCE_S = 0.001
LENGTH_TOLERANCE_S = 1 / CLICK_RATE_HZ
PREVIOUS_RESULT = b"1.000\n2.000\n"
CLICK_HZ, DOWNBEAT_CLICK_HZ = 1000, 1500  # click_track.h
PITCH_WINDOW_S = 0.01
PITCH_TOLERANCE = 0.1

_fixtures = None


def setUpModule():
    global _fixtures
    support.require_build()
    _fixtures = Path(tempfile.mkdtemp(prefix="tracker-click-"))
    support.synthesise_all([("song", _fixtures / "song.wav", 120, CLIP_S),
                            ("drums", _fixtures / "drums48k.wav", 100, CLIP_S, "--rate", "48000", "--channels", "2")])
    support.write_wav(_fixtures / "silence.wav", [0.0] * (CLIP_S * support.SAMPLE_RATE))


def tearDownModule():
    shutil.rmtree(_fixtures, ignore_errors=True)


def read_wav(path):
    """(samples of the first channel in -1..1, rate, channels, seconds) of a 16-bit WAV file."""
    with wave.open(str(path)) as audio:
        assert audio.getsampwidth() == 2, f"{path}: not 16-bit"
        frames = array.array("h", audio.readframes(audio.getnframes()))
        if sys.byteorder != "little":
            frames.byteswap()
        channels, rate = audio.getnchannels(), audio.getframerate()
    return [s / 32768 for s in frames[::channels]], rate, channels, len(frames) / channels / rate


def fingerprint(path):
    """(inode, digest) of a regular file, None otherwise."""
    if not path.is_file():
        return None
    return os.stat(path).st_ino, hashlib.sha256(path.read_bytes()).hexdigest()


def click_onsets(residual, rate):
    """Where the clicks start: the first sample above the threshold after a quiet stretch."""
    onsets, quiet_since = [], 0
    for n, value in enumerate(residual):
        if abs(value) > CLICK_THRESHOLD:
            if n - quiet_since >= QUIET_BEFORE_A_CLICK_S * rate:
                onsets.append(n / rate)
            quiet_since = n
    return onsets


class ClickTrack(support.TempDirTestCase):
    def test_length_and_clicks_on_the_beats(self):
        # (input, whether the clicks can be found by taking the music away: same rate, one channel)
        for name, music_removable in (("song.wav", True), ("drums48k.wav", False), ("silence.wav", True)):
            with self.subTest(audio=name):
                audio, click = _fixtures / name, self.dir / f"{name}.click.wav"
                result = support.run_tracker("single", "--click", click, "-o", self.dir / f"{name}.beats", audio)
                self.assertEqual(result.returncode, 0, result.stderr)
                beats = support.parse_beats((self.dir / f"{name}.beats").read_text(), self)
                mix, rate, channels, seconds = read_wav(click)
                self.assertEqual((rate, channels), (CLICK_RATE_HZ, 1))
                music, _, _, music_seconds = read_wav(audio)
                self.assertAlmostEqual(seconds, music_seconds, delta=LENGTH_TOLERANCE_S)
                self.assertLessEqual(max(map(abs, mix)), 1.0)
                if music_removable:
                    residual = [m - MUSIC_LEVEL * s for m, s in zip(mix, music)]
                    onsets = click_onsets(residual, rate)
                    self.assertEqual(len(onsets), len(beats))
                    for onset, beat in zip(onsets, beats):
                        self.assertAlmostEqual(onset, beat, delta=TIMING_TOLERANCE_S)
        self.assertEqual(support.temporary_files(self.dir), [])

    def test_downbeats_have_the_higher_click(self):
        audio, click = _fixtures / "song.wav", self.dir / "bars.wav"
        result = support.run_tracker("single", "--downbeats", "--click", click, audio)
        self.assertEqual(result.returncode, 0, result.stderr)
        numbers = [int(line.split("\t")[1]) for line in result.stdout.splitlines()]
        mix, rate, _, _ = read_wav(click)
        music = read_wav(audio)[0]
        residual = [m - MUSIC_LEVEL * s for m, s in zip(mix, music)]
        onsets = click_onsets(residual, rate)
        self.assertEqual(len(onsets), len(numbers))
        self.assertIn(1, numbers)
        for onset, number in zip(onsets, numbers):
            window = residual[round(onset * rate):round((onset + PITCH_WINDOW_S) * rate)]
            crossings = sum(1 for a, b in zip(window, window[1:]) if (a < 0) != (b < 0))
            expected = DOWNBEAT_CLICK_HZ if number == 1 else CLICK_HZ
            self.assertAlmostEqual(crossings / 2 / PITCH_WINDOW_S, expected, delta=PITCH_TOLERANCE * expected)

    def test_what_may_be_replaced_and_what_a_failure_leaves(self):
        song = _fixtures / "song.wav"
        earlier_click = self.dir / "earlier.wav"
        self.assertEqual(support.run_tracker("single", "--click", earlier_click, song).returncode, 0)
        audio_copy = Path(shutil.copy(song, self.dir / "copy.wav"))
        broken = self.dir / "broken.wav"
        broken.write_bytes(song.read_bytes()[:1000])
        beats = self.dir / "song.beats"
        rows = [  # (case, click path, audio, status, the error line's subject or None)
            ("an earlier click track is replaced", earlier_click, song, 0, None),
            ("other audio is refused", audio_copy, song, 1, audio_copy),
            ("the audio itself is refused", song, song, 1, song),
            ("the beats' own file is refused", beats, song, 1, beats),
            ("a device is refused", Path("/dev/null"), song, 1, Path("/dev/null")),
            ("unreadable audio writes neither", self.dir / "new.wav", broken, 1, broken),
        ]
        for case, click, audio, status, named in rows:
            with self.subTest(case):
                beats.write_bytes(PREVIOUS_RESULT)
                before = fingerprint(click)
                result = support.run_tracker("single", "--click", click, "-o", beats, audio)
                self.assertEqual(result.returncode, status, result.stderr)
                if named is None:
                    self.assertNotEqual(os.stat(click).st_ino, before[0], "not renamed over")
                    read_wav(click)
                    continue
                self.assertEqual(support.error_lines(result.stderr), result.stderr.splitlines())
                self.assertIn(f"'{named}'", result.stderr)
                self.assertEqual(beats.read_bytes(), PREVIOUS_RESULT, "the beats were written")
                self.assertEqual(fingerprint(click), before)
                self.assertFalse((self.dir / "new.wav").exists())
        self.assertEqual(support.temporary_files(self.dir), [])


if __name__ == "__main__":
    unittest.main()
