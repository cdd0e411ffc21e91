"""Everything a user can get wrong: one line on standard error naming the file
and the reason, status 1 (2, with the command's usage, for a command line
not understood), no traceback, an existing result left as it was and no
temporary file left."""

import os
import shlex
import shutil
import stat
import subprocess
import sys
import unittest
import wave
from pathlib import Path
from typing import NamedTuple, Optional, Tuple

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


def copy_front(folder):
    """DBNBeatTracker.py and its package, as the build lays them out."""
    shutil.copy(support.TRACKER, folder)
    shutil.copytree(support.BIN_DIR / "beatfront", folder / "beatfront")


class Case(NamedTuple):
    name: str
    audio: Path
    output: Path
    named: str  # the subject the line must quote: a path as given, or the tempo range
    previous: bool = True  # whether an earlier result is there, to be left as it was
    options: Tuple[str, ...] = ()
    script: Optional[Path] = None  # default: the build's DBNBeatTracker.py


class BadInput(support.TempDirTestCase):
    def setUp(self):
        super().setUp()
        self.good = support.synthesise("click", self.dir / "good.wav", CLIP_BPM, CLIP_S)
        write_bad_inputs(self.dir, self.good)
        self.results = self.dir / "results"
        self.results.mkdir()
        (self.dir / "not-a-folder").write_text("a plain file\n")
        self.lonely = self.dir / "lonely"  # a copy of the front and its binding without the core
        self.lonely.mkdir()
        copy_front(self.lonely)
        shutil.copy(support.BINDING, self.lonely)
        self.alone = self.dir / "alone"  # the front without even its binding
        self.alone.mkdir()
        copy_front(self.alone)
        self.bare = self.dir / "bare"  # the entry point without its package
        self.bare.mkdir()
        shutil.copy(support.TRACKER, self.bare)

    def cases(self):
        d, good, out = self.dir, self.good, self.results / "out.beats"
        rows = [
            Case("missing file", d / "missing.wav", out, str(d / "missing.wav")),
            Case("not audio", d / "text.wav", out, str(d / "text.wav")),
            Case("zero-byte file", d / "zero-bytes.wav", out, str(d / "zero-bytes.wav")),
            Case("truncated", d / "truncated.wav", out, str(d / "truncated.wav")),
            Case("corrupt header", d / "corrupt.wav", out, str(d / "corrupt.wav")),
            Case("no samples", d / "no-samples.wav", out, str(d / "no-samples.wav")),
            Case("directory as input", d / "a-folder.wav", out, str(d / "a-folder.wav")),
            Case("output folder missing", good, d / "nowhere" / "out.beats", str(d / "nowhere" / "out.beats"),
                 previous=False),
            Case("output folder is a file", good, d / "not-a-folder" / "out.beats",
                 str(d / "not-a-folder" / "out.beats"), previous=False),
            Case("output folder not writable", good, UNWRITABLE_SYSTEM_FOLDER / "out.beats",
                 str(UNWRITABLE_SYSTEM_FOLDER / "out.beats"), previous=False),
            Case("output is a directory", good, self.results, str(self.results), previous=False),
            Case("output is the audio file", good, good, str(good), previous=False),
            Case("core library missing", good, out, str(self.lonely.resolve() / "libbeatcore.so"),
                 script=self.lonely / "DBNBeatTracker.py"),
            Case("core binding missing", good, out, str(self.alone.resolve() / "beatcore.py"),
                 script=self.alone / "DBNBeatTracker.py"),
            Case("front package missing", good, out, str(self.bare.resolve() / "beatfront"),
                 script=self.bare / "DBNBeatTracker.py"),
        ]
        if os.geteuid() != 0:  # root reads every file whatever its mode
            rows.append(Case("unreadable file", d / "unreadable.wav", out, str(d / "unreadable.wav")))
        return rows

    def test_each_gives_one_line_and_status_1_and_leaves_the_previous_result(self):
        for case in self.cases():
            with self.subTest(case.name):
                if case.previous:
                    case.output.write_bytes(PREVIOUS_RESULT)
                audio_before = case.audio.read_bytes() if case.audio.is_file() else None
                result = support.run_tracker("single", *case.options, "-o", case.output, case.audio,
                                             script=case.script or support.TRACKER)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith(support.ERROR_PREFIX), lines[0])
                self.assertIn(f"'{case.named}'", lines[0])
                self.assertEqual(result.stdout, "")
                if case.previous:
                    self.assertEqual(case.output.read_bytes(), PREVIOUS_RESULT, "the previous result changed")
                if audio_before is not None:
                    self.assertEqual(case.audio.read_bytes(), audio_before, "the audio file changed")
                folder = case.output.parent
                if folder.is_dir() and folder != UNWRITABLE_SYSTEM_FOLDER:
                    self.assertEqual(support.temporary_files(folder), [])


class Usage(support.TempDirTestCase):
    """A command line not understood, by argparse or by the core (which alone
    judges tempo ranges and bar lengths): status 2, the usage of the command
    it belongs to, the reason; nothing written."""

    def test_command_lines_that_cannot_be_parsed(self):
        for arguments in ((), ("analyse", "x.wav"), ("single",), ("single", "a.wav", "b.wav"), ("batch",),
                          ("batch", "-j", "0", "a.wav"), ("single", "--min-bpm", "fast", "a.wav"),
                          ("single", "--click", "c.wav", "-"),
                          ("batch", "--overwrite", "--skip-existing", "a.wav")):
            with self.subTest(arguments=arguments):
                result = support.run_tracker(*arguments)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("usage:", result.stderr)
                self.assertNotIn("Traceback", result.stderr)

    def test_values_the_core_refuses(self):
        out = self.dir / "out.beats"
        cases = [  # options, how the error names the refused value (the core's reason names its option)
            (("--min-bpm", "200", "--max-bpm", "100"), ": min_bpm 200 must be below max_bpm 100"),
            (("--min-bpm", "120", "--max-bpm", "120"), ": min_bpm 120 must be below max_bpm 120"),
            (("--min-bpm", "300", "--max-bpm", "215"), ": min_bpm 300 must be below max_bpm 215"),
            (("--min-bpm", "0"), ": min_bpm 0 must be "),
            (("--max-bpm", "5000"), ": max_bpm 5000 must be "),
            (("--min-bpm", "nan"), ": min_bpm nan must be "),
            (("--beats-per-bar", "3,four"), "'3,four': "),
            (("--downbeats", "--beats-per-bar", "1,4"), ": beats_per_bar 1 must be "),
            (("--beats-per-bar", "13"), ": beats_per_bar 13 must be "),
        ]
        for command in ("single", "batch"):
            for options, named in cases:
                with self.subTest(command=command, options=options):
                    out.write_bytes(PREVIOUS_RESULT)
                    arguments = ("-o", out) if command == "single" else ("-o", self.dir)
                    result = support.run_tracker(command, *options, *arguments, "missing.wav")
                    self.assertEqual(result.returncode, 2, result.stderr)
                    lines = result.stderr.splitlines()
                    self.assertTrue(lines[0].startswith(f"usage: DBNBeatTracker.py {command} "), lines[0])
                    self.assertTrue(lines[-1].startswith(f"DBNBeatTracker.py {command}: error: "), lines[-1])
                    self.assertIn(named, lines[-1])
                    self.assertEqual(out.read_bytes(), PREVIOUS_RESULT)

    def test_an_option_conflict_shows_its_command(self):
        result = support.run_tracker("single", "--tempo", "-o", "-", "x.wav")
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertTrue(result.stderr.startswith("usage: DBNBeatTracker.py single "), result.stderr)

    def test_a_forgotten_command_gets_a_hint(self):
        song = self.dir / "my song.wav"
        song.write_bytes(b"")
        for audio in (str(song), "song.mp3"):
            with self.subTest(audio=audio):
                result = support.run_tracker(audio)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(f"did you mean: single {shlex.quote(audio)}", result.stderr)

    def test_the_version_from_the_bin_folder_as_a_program(self):
        """The installed script runs by itself, through its #! line."""
        if os.name != "posix":
            self.skipTest("a #! line is read on POSIX systems")
        result = subprocess.run(["./DBNBeatTracker.py", "--version"], cwd=support.BIN_DIR, capture_output=True,
                                text=True, timeout=support.RUN_TIMEOUT_S)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, r"^DBNBeatTracker\.py (\d+\.\d+\.\d+) \(tracker core \1\)\n$")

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
