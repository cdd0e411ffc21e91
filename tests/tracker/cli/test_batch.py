"""The batch command: many files, several at a time, each result the same as
a single run's; one failure does not stop the others."""

import json
import shutil
import tempfile
import unittest
from pathlib import Path

import cli_support as support

CLIP_S = 8
TEMPO_TOLERANCE_BPM = 0.3  # over 8 s, beats the network places a few ms apart (soft hits) move the fit by up to 0.2%
TEMPI_BPM = (80, 110, 150, 170)  # the learned activation counts drums above about 185 BPM in half time
WORKERS = 3  # fewer than the files, so that workers take several in turn

_fixtures = None


def setUpModule():
    global _fixtures
    support.require_build()
    _fixtures = Path(tempfile.mkdtemp(prefix="tracker-batch-"))
    support.synthesise_all([("drums", _fixtures / f"drums{bpm}.wav", bpm, CLIP_S) for bpm in TEMPI_BPM])
    for wav in clips():  # what single writes, for comparison
        result = support.run_tracker("single", "-o", wav.with_suffix(".single"), wav)
        assert result.returncode == 0, result.stderr


def tearDownModule():
    shutil.rmtree(_fixtures, ignore_errors=True)


def clips():
    return sorted(_fixtures.glob("drums*.wav"))


class Batch(support.TempDirTestCase):
    def test_all_good_into_a_folder(self):
        result = support.run_tracker("batch", *clips(), "-o", self.dir, "-j", str(WORKERS))
        self.assertEqual(result.returncode, 0, result.stderr)
        for wav in clips():
            with self.subTest(clip=wav.name):
                written = (self.dir / (wav.stem + ".beats")).read_bytes()
                self.assertEqual(written, wav.with_suffix(".single").read_bytes())
        self.assertEqual(support.temporary_files(self.dir), [])
        self.assertIn(f"{len(clips())} of {len(clips())} files analysed, 0 failed", result.stderr)

    def test_one_bad_file_fails_alone(self):
        inputs = [self.dir / wav.name for wav in clips()]
        for source, copy in zip(clips(), inputs):
            shutil.copy(source, copy)
        bad = self.dir / "broken.wav"
        bad.write_text("not sound\n")
        inputs.insert(1, bad)
        result = support.run_tracker("batch", *inputs, "-j", str(WORKERS))  # results beside the inputs
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertNotIn("Traceback", result.stderr)
        errors = support.error_lines(result.stderr)
        self.assertEqual(len(errors), 1, result.stderr)
        self.assertIn("broken.wav", errors[0])
        self.assertFalse(bad.with_suffix(".beats").exists())
        for source in clips():
            with self.subTest(clip=source.name):
                written = (self.dir / (source.stem + ".beats")).read_bytes()
                self.assertEqual(written, source.with_suffix(".single").read_bytes())
        self.assertIn(f"{len(clips())} of {len(inputs)} files analysed, 1 failed", result.stderr)
        self.assertEqual(support.temporary_files(self.dir), [])

    def test_inputs_that_would_share_a_result(self):
        """Two inputs named alike would overwrite each other's result: the second fails."""
        first, other_folder = clips()[0], self.dir / "elsewhere"
        other_folder.mkdir()
        second = other_folder / first.name
        shutil.copy(first, second)
        results = self.dir / "results"
        results.mkdir()
        result = support.run_tracker("batch", first, second, "-o", results)
        self.assertEqual(result.returncode, 1, result.stderr)
        errors = support.error_lines(result.stderr)
        self.assertEqual(len(errors), 1, result.stderr)
        self.assertIn(f"'{second}'", errors[0])
        self.assertEqual((results / (first.stem + ".beats")).read_bytes(),
                         first.with_suffix(".single").read_bytes())

    def test_inputs_differing_only_by_extension_keep_it_in_their_results(self):
        """song.mp3 and song.flac would both be song.beats: they become
        song.mp3.beats and song.flac.beats, whatever the order; an audio file
        named song.beats is such an input too, and stays audio."""
        names = ("song.flac", "song.wav", "song.beats")
        for source, name in zip(clips(), names):
            shutil.copy(source, self.dir / name)
        audio_named_like_a_result = (self.dir / "song.beats").read_bytes()
        for order in (names, names[::-1]):
            with self.subTest(order=order):
                result = support.run_tracker("batch", *(self.dir / name for name in order))
                self.assertEqual(result.returncode, 0, result.stderr)
                for source, name in zip(clips(), names):
                    self.assertEqual((self.dir / (name + ".beats")).read_bytes(),
                                     source.with_suffix(".single").read_bytes())
        self.assertEqual((self.dir / "song.beats").read_bytes(), audio_named_like_a_result)

    def test_a_folder_as_input_recursively_into_a_new_result_folder(self):
        """Its audio files only (not hidden ones, nor results); -r takes the
        subfolders too, whose layout the result folder repeats."""
        music = self.dir / "music"
        (music / "album" / "disc").mkdir(parents=True)
        shutil.copy(clips()[0], music / "top.wav")
        shutil.copy(clips()[1], music / "album" / "inner.wav")
        shutil.copy(clips()[2], music / "album" / "disc" / "deep.wav")
        (music / "notes.txt").write_text("the set list\n")
        (music / "._top.wav").write_bytes(b"\0\5\x16\7 shadow file")
        (music / "top.beats").write_text("1.000\n")
        expected = {"top.beats": clips()[0], "album/inner.beats": clips()[1], "album/disc/deep.beats": clips()[2]}
        for options, results in ((), ["top.beats"]), (("-r",), sorted(expected)):
            with self.subTest(options=options):
                out = self.dir / "results" / "-".join(options or ["flat"]) / "new"
                result = support.run_tracker("batch", *options, music, "-o", out, "-j", str(WORKERS))
                self.assertEqual(result.returncode, 0, result.stderr)
                written = sorted(str(p.relative_to(out)) for p in out.rglob("*") if p.is_file())
                self.assertEqual(written, results)
                for name in results:
                    self.assertEqual((out / name).read_bytes(), expected[name].with_suffix(".single").read_bytes())

    def test_a_folder_without_audio_fails_alone(self):
        (self.dir / "empty").mkdir()
        result = support.run_tracker("batch", self.dir / "empty", clips()[0], "-o", self.dir)
        self.assertEqual(result.returncode, 1, result.stderr)
        errors = support.error_lines(result.stderr)
        self.assertEqual(len(errors), 1, result.stderr)
        self.assertIn(f"'{self.dir / 'empty'}': the folder holds no audio files", errors[0])
        self.assertTrue((self.dir / (clips()[0].stem + ".beats")).exists())

    def test_skip_existing_leaves_earlier_results_and_does_the_rest(self):
        earlier = self.dir / (clips()[0].stem + ".beats")
        earlier.write_bytes(b"1.000\n")
        result = support.run_tracker("batch", "--skip-existing", *clips(), "-o", self.dir)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(earlier.read_bytes(), b"1.000\n")
        for wav in clips()[1:]:
            self.assertEqual((self.dir / (wav.stem + ".beats")).read_bytes(),
                             wav.with_suffix(".single").read_bytes())
        self.assertIn(f"{len(clips()) - 1} of {len(clips())} files analysed, 1 skipped, 0 failed", result.stderr)

    def test_a_result_folder_that_is_a_file_stops_before_any_analysis(self):
        not_a_folder = self.dir / "results"
        not_a_folder.write_text("a plain file\n")
        result = support.run_tracker("batch", *clips(), "-o", not_a_folder)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, f"{support.ERROR_PREFIX}cannot write into '{not_a_folder}': is not a folder\n")

    def test_shards_share_the_batch_and_append_to_one_manifest(self):
        """Every input, a missing one too, is done by exactly one of the shards."""
        missing = self.dir / "missing.wav"
        inputs = [*clips(), missing]
        manifest = self.dir / "run.jsonl"
        shards = 3
        statuses = [support.run_tracker("batch", *inputs, "-o", self.dir, "--shard", f"{index}/{shards}",
                                        "--manifest", manifest).returncode for index in range(shards)]
        self.assertEqual(sorted(statuses), [0] * (shards - 1) + [1])
        for wav in clips():
            self.assertEqual((self.dir / (wav.stem + ".beats")).read_bytes(), wav.with_suffix(".single").read_bytes())
        records = [json.loads(line) for line in manifest.read_text().splitlines()]
        self.assertEqual(sorted(record["audio"] for record in records), sorted(map(str, inputs)))
        for record in records:
            with self.subTest(audio=record["audio"]):
                if record["audio"] == str(missing):
                    self.assertEqual(record["status"], "failed")
                    self.assertIn(f"cannot read '{missing}'", record["error"])
                else:
                    self.assertEqual((record["status"], record["output"]),
                                     ("done", str(self.dir / (Path(record["audio"]).stem + ".beats"))))
                    self.assertAlmostEqual(record["tempo"], float(Path(record["audio"]).stem[len("drums"):]),
                                           delta=TEMPO_TOLERANCE_BPM)

    def test_a_resumed_run_records_what_it_skipped(self):
        manifest = self.dir / "run.jsonl"
        first = support.run_tracker("batch", clips()[0], "-o", self.dir, "--manifest", manifest)
        self.assertEqual(first.returncode, 0, first.stderr)
        again = support.run_tracker("batch", *clips()[:2], "-o", self.dir, "--skip-existing", "--manifest", manifest)
        self.assertEqual(again.returncode, 0, again.stderr)
        statuses = [(Path(record["audio"]).name, record["status"])
                    for record in map(json.loads, manifest.read_text().splitlines())]
        self.assertEqual(statuses, [(clips()[0].name, "done"), (clips()[0].name, "skipped"), (clips()[1].name, "done")])

    def test_progress_is_one_line_per_file_off_a_terminal(self):
        result = support.run_tracker("batch", *clips(), "-o", self.dir)
        progress = [line for line in result.stderr.splitlines() if line.startswith("[")]
        self.assertEqual(len(progress), len(clips()), result.stderr)
        self.assertNotIn("\r", result.stderr)


if __name__ == "__main__":
    unittest.main()
