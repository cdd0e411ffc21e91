"""Everything a user can get wrong: one line on standard error naming the file
and the reason, status 1 (2 for a command line argparse cannot parse), no
traceback, an existing result left as it was and no temporary file left."""

import os
import shutil
import stat
import subprocess
import sys
import unittest
import wave
from pathlib import Path

import cli_support as support

PREVIOUS_RESULT = b"1.000\n2.000\n"  # an earlier run's beats that a failure must not touch
CLIP_S = 4
CLIP_BPM = 120
UNWRITABLE_SYSTEM_FOLDER = Path("/sys")  # refuses new files even to root


def write_bad_inputs(folder, good_wav):
    """The inputs that cannot be analysed, by name."""
    good = good_wav.read_bytes()
    (folder / "text.wav").write_text("these are words, not sound\n")
    (folder / "zero-bytes.wav").write_bytes(b"")
    (folder / "truncated.wav").write_bytes(good[:len(good) // 3])  # the header announces it all
    corrupt = bytearray(good)
    corrupt[20:36] = b"\xff" * 16  # the format chunk: channels, rate, sample size
    (folder / "corrupt.wav").write_bytes(bytes(corrupt))
    with wave.open(str(folder / "no-samples.wav"), "wb") as empty:
        empty.setnchannels(1)
        empty.setsampwidth(support.SAMPLE_WIDTH)
        empty.setframerate(support.SAMPLE_RATE)
        empty.writeframes(b"")
    (folder / "a-folder.wav").mkdir()
    unreadable = folder / "unreadable.wav"
    unreadable.write_bytes(good)
    unreadable.chmod(0)


class BadInput(support.TempDirTestCase):
    def setUp(self):
        super().setUp()
        self.good = support.synthesise("click", self.dir / "good.wav", CLIP_BPM, CLIP_S)
        write_bad_inputs(self.dir, self.good)
        self.results = self.dir / "results"
        self.results.mkdir()
        (self.dir / "not-a-folder").write_text("a plain file\n")

    def cases(self):
        """(name, audio, output, whether a previous result is there, what the line names)."""
        d, results = self.dir, self.results
        rows = [
            ("missing file", d / "missing.wav", results / "out.beats", True, "missing.wav"),
            ("not audio", d / "text.wav", results / "out.beats", True, "text.wav"),
            ("zero-byte file", d / "zero-bytes.wav", results / "out.beats", True, "zero-bytes.wav"),
            ("truncated", d / "truncated.wav", results / "out.beats", True, "truncated.wav"),
            ("corrupt header", d / "corrupt.wav", results / "out.beats", True, "corrupt.wav"),
            ("no samples", d / "no-samples.wav", results / "out.beats", True, "no-samples.wav"),
            ("directory as input", d / "a-folder.wav", results / "out.beats", True, "a-folder.wav"),
            ("output folder missing", self.good, d / "nowhere" / "out.beats", False, "out.beats"),
            ("output folder is a file", self.good, d / "not-a-folder" / "out.beats", False, "out.beats"),
            ("output folder not writable", self.good, UNWRITABLE_SYSTEM_FOLDER / "out.beats", False,
             "out.beats"),
            ("output is a directory", self.good, results, False, "results"),
        ]
        if os.geteuid() != 0:  # root reads every file whatever its mode
            rows.append(("unreadable file", d / "unreadable.wav", results / "out.beats", True,
                         "unreadable.wav"))
        return rows

    def test_each_bad_input_gives_one_line_and_status_1(self):
        for name, audio, output, previous, named in self.cases():
            with self.subTest(name):
                if previous:
                    output.write_bytes(PREVIOUS_RESULT)
                result = support.run_tracker("single", "-o", output, audio)
                self.assert_one_error_line(result, named)
                if previous:
                    self.assertEqual(output.read_bytes(), PREVIOUS_RESULT, "the previous result changed")
                if output.parent.is_dir() and output.parent != UNWRITABLE_SYSTEM_FOLDER:
                    self.assertEqual(support.temporary_files(output.parent), [])

    def test_bad_tempo_ranges(self):
        for arguments in (("--min-bpm", "200", "--max-bpm", "100"), ("--min-bpm", "120", "--max-bpm", "120"),
                          ("--min-bpm", "0"), ("--max-bpm", "5000"), ("--min-bpm", "nan")):
            with self.subTest(arguments=arguments):
                output = self.results / "out.beats"
                output.write_bytes(PREVIOUS_RESULT)
                result = support.run_tracker("single", *arguments, "-o", output, self.good)
                self.assert_one_error_line(result, "BPM")
                self.assertIn("bad tempo range", result.stderr)
                self.assertEqual(output.read_bytes(), PREVIOUS_RESULT)

    def assert_one_error_line(self, result, named):
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertNotIn("Traceback", result.stderr)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith(support.ERROR_PREFIX), lines[0])
        self.assertIn(named, lines[0])
        self.assertEqual(result.stdout, "")


class MissingCore(support.TempDirTestCase):
    def test_names_the_library_it_looked_for(self):
        lonely = self.dir / "DBNBeatTracker.py"  # a copy without the library beside it
        shutil.copy(support.TRACKER, lonely)
        audio = self.dir / "any.wav"
        audio.write_bytes(b"")
        result = subprocess.run([sys.executable, str(lonely), "single", str(audio)],
                                capture_output=True, text=True, timeout=support.RUN_TIMEOUT_S)
        self.assertEqual(result.returncode, 1)
        self.assertNotIn("Traceback", result.stderr)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertTrue(result.stderr.startswith(support.ERROR_PREFIX))
        self.assertIn(str(self.dir.resolve() / "libbeatcore.so"), result.stderr)


class Usage(unittest.TestCase):
    """argparse's own errors keep its status 2 and its usage text."""

    def test_command_lines_that_cannot_be_parsed(self):
        support.require_build()
        for arguments in ((), ("analyse", "x.wav"), ("single",), ("single", "a.wav", "b.wav"),
                          ("batch",), ("batch", "-j", "0", "a.wav"), ("single", "--min-bpm", "fast", "a.wav")):
            with self.subTest(arguments=arguments):
                result = support.run_tracker(*arguments)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("usage:", result.stderr)
                self.assertNotIn("Traceback", result.stderr)

    def test_help_explains_commands_format_and_statuses(self):
        support.require_build()
        result = support.run_tracker("--help")
        self.assertEqual(result.returncode, 0)
        for topic in ("single", "batch", "decimals", "exit status", "130"):
            self.assertIn(topic, result.stdout)


class AwkwardPaths(support.TempDirTestCase):
    """Paths reach the core as the file system's own bytes."""

    def test_names_beyond_ascii_and_names_beginning_with_a_dash(self):
        clip = support.synthesise("click", self.dir / "clip.wav", CLIP_BPM, CLIP_S)
        names = [os.fsdecode("caf\u00e9 \u266b.wav".encode()), "-dash.wav"]
        if sys.platform.startswith("linux"):  # any bytes but "/" and NUL make a name there
            names.append(os.fsdecode(b"latin-1 caf\xe9.wav"))
        expected = None
        for name in names:
            with self.subTest(name=name):
                shutil.copy(clip, self.dir / name)
                output = "-" + name + ".beats"
                # trackbeats' exact shape: `single -o OUTPUT AUDIO`, paths as given.
                result = support.run_tracker("single", "-o", output, name, cwd=self.dir)
                self.assertEqual(result.returncode, 0, result.stderr)
                beats = (self.dir / output).read_bytes()
                expected = expected or beats
                self.assertEqual(beats, expected)
                self.assertNotEqual(beats, b"")


class ResultFile(support.TempDirTestCase):
    def test_a_new_result_gets_the_usual_permissions(self):
        """Not those of the private temporary file it was written as."""
        clip = support.synthesise("click", self.dir / "clip.wav", CLIP_BPM, CLIP_S)
        output = self.dir / "clip.out"
        self.assertEqual(support.run_tracker("single", "-o", output, clip).returncode, 0)
        umask = os.umask(0)
        os.umask(umask)
        self.assertEqual(stat.S_IMODE(output.stat().st_mode), 0o666 & ~umask)


if __name__ == "__main__":
    unittest.main()
