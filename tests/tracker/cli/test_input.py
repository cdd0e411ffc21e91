"""What the tracker reads: streams piped into standard input give the beats
of the files they come from, a damaged file gives our one line and nothing
of the decoder's, and a file at an odd sample rate stays within bounded
memory."""

import os
import shutil
import subprocess
import sys
import unittest
import wave

import cli_support as support

CLIP_S = 8
CLIP_BPM = 120
MIB = 1024 * 1024
# 60 samples at 1 Hz: a minute of audio in 164 bytes.
TINY_RATE_HZ = 1
TINY_SAMPLES = 60
PEAK_MEMORY_LIMIT = 200 * MIB


def ffmpeg_stream(source, *output_options):
    """The bytes the ffmpeg command writes to a pipe for source."""
    return subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", os.fspath(source),
                           *output_options, "-"], check=True, capture_output=True,
                          timeout=support.RUN_TIMEOUT_S).stdout


@unittest.skipUnless(shutil.which("ffmpeg"), "the ffmpeg command makes the streams")
class StandardInput(support.TempDirTestCase):
    def test_streams_give_the_beats_of_the_file(self):
        clip = support.synthesise("click", self.dir / "clip.wav", CLIP_BPM, CLIP_S)
        expected = support.run_tracker("single", clip)
        self.assertEqual(expected.returncode, 0, expected.stderr)
        self.assertNotEqual(expected.stdout, "")
        streams = {
            "WAV of unknown length": ("-f", "wav"),
            "FLAC": ("-f", "flac"),
            "MP3": ("-c:a", "libmp3lame", "-f", "mp3"),
        }
        for name, options in streams.items():
            with self.subTest(name):
                stream = ffmpeg_stream(clip, *options)
                result = subprocess.run([sys.executable, str(support.TRACKER), "single", "-"], input=stream,
                                        capture_output=True, timeout=support.RUN_TIMEOUT_S)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.decode(), expected.stdout)
                self.assertEqual(result.stderr, b"")


@unittest.skipUnless(shutil.which("ffmpeg"), "the ffmpeg command makes the MP3")
class DamagedFile(support.TempDirTestCase):
    def test_the_decoders_complaints_stay_off_the_terminal(self):
        """A damaged MP3 gives one line, ours, and no beats."""
        clip = support.synthesise("click", self.dir / "clip.wav", CLIP_BPM, CLIP_S)
        mp3 = self.dir / "damaged.mp3"
        mp3.write_bytes(ffmpeg_stream(clip, "-c:a", "libmp3lame", "-f", "mp3"))
        damaged = bytearray(mp3.read_bytes())
        middle = len(damaged) // 2
        damaged[middle:middle + 3000] = bytes((i * 151 + 7) % 256 for i in range(3000))  # noise, not frames
        mp3.write_bytes(damaged)
        output = self.dir / "damaged.beats"
        result = support.run_tracker("single", "-o", output, mp3)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(support.error_lines(result.stderr), result.stderr.splitlines())
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertIn("file is truncated or corrupt", result.stderr)
        self.assertFalse(output.exists())


class OddSampleRate(support.TempDirTestCase):
    def test_a_file_at_one_hertz_stays_within_bounded_memory(self):
        tiny = self.dir / "tiny.wav"
        with wave.open(os.fspath(tiny), "wb") as out:
            out.setnchannels(1)
            out.setsampwidth(support.SAMPLE_WIDTH)
            out.setframerate(TINY_RATE_HZ)
            out.writeframes(bytes(range(TINY_SAMPLES)) * support.SAMPLE_WIDTH)
        process = subprocess.Popen([sys.executable, str(support.TRACKER), "single", "-o", "-", str(tiny)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        stderr = process.stderr.read()
        process.stderr.close()
        _, status, usage = os.wait4(process.pid, 0)  # that child's own resource use
        process.returncode = os.waitstatus_to_exitcode(status)
        self.assertEqual(process.returncode, 0, stderr)
        self.assertLess(usage.ru_maxrss * 1024, PEAK_MEMORY_LIMIT)


if __name__ == "__main__":
    unittest.main()
