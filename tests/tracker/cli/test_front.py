"""The front's modules called directly, where that shows a fault more
cheaply than a run: which existing files count as our results (the only
ones a result may replace), the names batch gives its results, how
trackbeats' own command line is read, what a single analysis loads, and
that the front loads from the bytecode built beside it."""

import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import cli_support as support

sys.path.insert(0, str(support.BIN_DIR))
import beatcore  # noqa: E402 (from the build's bin folder)
from beatfront import batch, cli, formats  # noqa: E402

SOURCE_DIR = Path(__file__).resolve().parents[3]


DOCUMENTED_FORMAT_ROW = re.compile(r"\| `(\w+)`(?:, `(\w+)`)? \| `(\.\w+)`(?:, `(\.\w+)`)? \|")


class Documented(unittest.TestCase):
    def test_the_format_tables_name_every_format_and_its_extension(self):
        """The README's table and docs/command-line.md's list what formats.FORMATS holds, no more."""
        expected = {(entry.name, entry.extension) for entry in formats.FORMATS.values()}
        for document in ("README.md", "docs/command-line.md"):
            with self.subTest(document=document):
                rows = DOCUMENTED_FORMAT_ROW.findall((SOURCE_DIR / document).read_text(encoding="utf-8"))
                documented = set()
                for first, second, first_extension, second_extension in rows:
                    documented.add((first, first_extension))
                    if second:
                        documented.add((second, second_extension))
                self.assertEqual(documented, expected)


class Recognisers(unittest.TestCase):
    def test_what_counts_as_a_beat_list(self):
        ours = [b"", b"1.000\n2.500\n", b"0.5\t1\n1.0\t2\n", b"1.000\t1.000\t1\n", b"1.000\r\n\r\n",
                b"time,tempo\n0.500,120.00\n1.000,\n", b"time\tbeat_in_bar\tbar\ttempo\n0.500\t1\t1\t120.00\n",
                b'{"tracker_version": "0.1.0", "beats": []}\n']
        not_ours = [b"RIFF\x00\x00\x00\x00WAVEfmt ", b"# notes\n1.000\n", b"-1.000\n", b"time,tempo\n0.5,fast\n",
                    b"time,tempo\n0.5\n", b'{"beats": [1.0]}', b"[1.0, 2.0]", b"{not json"]
        for content, expected in [(c, True) for c in ours] + [(c, False) for c in not_ours]:
            with self.subTest(content=content):
                self.assertEqual(any(entry.recognises(content) for entry in formats.FORMATS.values()), expected)

    def test_every_format_recognises_what_it_writes(self):
        analysis = beatcore.Analysis([0.5, 1.0, 1.5], 120.0, [(1.0, 120.0)], 2.0, [1.0], [3, 1, 2], 3, [(1.0, 3)])
        gridded = analysis._replace(grid=beatcore.Grid(0.5, 120.0, 1.0, [beatcore.GridStretch(0.5, 1.5, 3, 120.0, 0.0)]))
        for entry in formats.FORMATS.values():
            for bars in (False, True):
                for result in (analysis, gridded):
                    with self.subTest(format=entry.name, bars=bars, grid=result.grid is not None):
                        self.assertTrue(entry.recognises(entry.render(result, bars).encode("ascii")))


class ResultNames(unittest.TestCase):
    def names(self, inputs):
        return [entry.output if isinstance(entry, batch.Job) else str(entry)
                for entry in batch.batch_jobs(inputs, formats.FORMATS["csv"])]

    def test_names_keep_the_audio_extension_only_where_two_would_meet(self):
        self.assertEqual(self.names([("a/song.mp3", "out"), ("b/song.flac", "out"), ("a/other.wav", "out"),
                                     ("a/song.mp3", "elsewhere")]),
                         ["out/song.mp3.csv", "out/song.flac.csv", "out/other.csv", "elsewhere/song.csv"])

    def test_a_result_claimed_twice_fails_the_second_input(self):
        second = self.names([("a/song.wav", "out"), ("b/song.wav", "out")])[1]
        self.assertEqual(second, "cannot write the result of 'b/song.wav': 'out/song.csv' is already that of "
                                 "'a/song.wav'")


class LauncherCommandLine(unittest.TestCase):
    def test_read_without_a_parser_as_the_parser_reads_it(self):
        """`single -o OUTPUT AUDIO` skips argparse: it must settle to what argparse makes of the same request."""
        literal = cli.parse(["single", "-o", "out.beats", "song.wav"])
        for spelled in (["single", "--output", "out.beats", "song.wav"], ["single", "song.wav", "-o", "out.beats"],
                        ["single", "-f", "beats", "-o", "out.beats", "--", "song.wav"]):
            with self.subTest(argv=spelled):
                self.assertEqual(literal, cli.parse(spelled))


# Run in a fresh interpreter without site (-S), whose own imports differ from
# one installation to another (some load pathlib and typing): the modules a
# whole single analysis loaded.
LOADED_BY_SINGLE = """
import sys
sys.path.insert(0, sys.argv[1])
from beatfront.cli import main
status = main(["single", "-o", sys.argv[3], sys.argv[2]])
print(status, " ".join(sorted(sys.modules)))
"""

# Run in a fresh interpreter: the modules of the binding and the front that
# importing them compiled from source.
COMPILED_ON_IMPORT = """
import importlib, importlib.machinery, pkgutil, sys
sys.path.insert(0, sys.argv[1])
compiled = []
compile_source = importlib.machinery.SourceFileLoader.source_to_code
def recording(loader, data, path, *rest, **named):
    compiled.append(path)
    return compile_source(loader, data, path, *rest, **named)
importlib.machinery.SourceFileLoader.source_to_code = recording
import beatcore, beatfront
for module in pkgutil.iter_modules(beatfront.__path__):
    importlib.import_module("beatfront." + module.name)
print(" ".join(compiled))
"""


class SingleLoads(unittest.TestCase):
    def test_only_what_a_single_analysis_uses(self):
        # Each module a command does not use costs every run its start-up.
        with tempfile.TemporaryDirectory() as folder:
            wav = Path(folder) / "tone.wav"
            support.write_wav(wav, support.held_tone(1.0, 440.0))
            done = subprocess.run([sys.executable, "-S", "-c", LOADED_BY_SINGLE, str(support.BIN_DIR), str(wav),
                                   str(Path(folder) / "tone.beats")], capture_output=True, text=True, check=True)
        status, modules = done.stdout.split(" ", 1)
        self.assertEqual(status, "0", done.stderr)
        for unused in ("beatfront.batch", "beatfront.cluster", "beatfront.plot", "dataclasses", "json", "argparse",
                       "pathlib", "shlex", "typing", "re"):
            with self.subTest(module=unused):
                self.assertNotIn(unused, modules.split())

    def test_the_front_is_loaded_from_the_bytecode_built_beside_it(self):
        # Where __pycache__ cannot be written, a module without valid bytecode is compiled again on every run.
        done = subprocess.run([sys.executable, "-c", COMPILED_ON_IMPORT, str(support.BIN_DIR)], capture_output=True,
                              text=True, check=True, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        self.assertEqual(done.stdout.split(), [])


if __name__ == "__main__":
    unittest.main()
