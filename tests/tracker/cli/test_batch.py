"""The batch command: many files, several at a time, each result the same as
a single run's; one failure does not stop the others."""

import json
import os
import shutil
import subprocess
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
                result = support.run_tracker("batch", "--overwrite", *(self.dir / name for name in order))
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
        """It is one error line, not a file of the count; the -r hint only
        where there are subfolders to look in."""
        (self.dir / "empty").mkdir()
        (self.dir / "parent" / "inner").mkdir(parents=True)
        result = support.run_tracker("batch", self.dir / "empty", self.dir / "parent", clips()[0], "-o", self.dir)
        self.assertEqual(result.returncode, 1, result.stderr)
        errors = support.error_lines(result.stderr)
        self.assertEqual(errors, [f"{support.ERROR_PREFIX}cannot read '{self.dir / 'empty'}': "
                                  "the folder holds no audio files",
                                  f"{support.ERROR_PREFIX}cannot read '{self.dir / 'parent'}': "
                                  "the folder holds no audio files (-r looks in its subfolders too)"])
        self.assertIn("1 of 1 files analysed, 0 failed", result.stderr)
        self.assertIn("; 2 folders without audio files", result.stderr)
        self.assertTrue((self.dir / (clips()[0].stem + ".beats")).exists())

    def test_reference_beats_beside_the_audio_are_kept_unless_asked(self):
        """A dataset's layout: song.wav beside its true beats, song.beats."""
        wav = self.dir / "a.wav"
        shutil.copy(clips()[0], wav)
        reference = self.dir / "a.beats"
        reference.write_bytes(b"0.500\n1.000\n")
        result = support.run_tracker("batch", self.dir)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(support.error_lines(result.stderr),
                         [f"{support.ERROR_PREFIX}cannot write '{reference}': it exists "
                          "(--overwrite replaces it, --skip-existing passes over it)"])
        self.assertEqual(reference.read_bytes(), b"0.500\n1.000\n")
        skipped = support.run_tracker("batch", "--skip-existing", self.dir)
        self.assertEqual(skipped.returncode, 0, skipped.stderr)
        self.assertEqual(reference.read_bytes(), b"0.500\n1.000\n")
        replaced = support.run_tracker("batch", "--overwrite", self.dir)
        self.assertEqual(replaced.returncode, 0, replaced.stderr)
        self.assertEqual(reference.read_bytes(), clips()[0].with_suffix(".single").read_bytes())
        self.assertEqual(support.temporary_files(self.dir), [])

    def test_overwrite_still_leaves_what_holds_no_beats(self):
        wav = self.dir / "a.wav"
        shutil.copy(clips()[0], wav)
        notes = self.dir / "a.txt"  # the audacity format's result name
        notes.write_text("Remember to tune the guitar.\n")
        result = support.run_tracker("batch", "--overwrite", "-f", "audacity", wav)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"cannot write '{notes}': it is an existing file that holds no beat list",
                      result.stderr)
        self.assertEqual(notes.read_text(), "Remember to tune the guitar.\n")

    @unittest.skipUnless(shutil.which("ffmpeg"), "the ffmpeg command makes the videos")
    def test_a_folder_takes_the_sound_of_videos(self):
        """Containers that may hold video are probed: those with sound are
        analysed like the WAV they were made from; the rest are counted."""
        source = clips()[1]
        folder = self.dir / "clips"
        folder.mkdir()
        encode = {"music.mp4": ("-c:a", "aac", "-b:a", "192k"), "music.webm": ("-c:a", "libopus", "-b:a", "128k")}
        for name, options in encode.items():
            subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", os.fspath(source), *options,
                            os.fspath(folder / name)], check=True, timeout=support.RUN_TIMEOUT_S)
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                        "color=size=32x32:duration=1", os.fspath(folder / "silent.mkv")],
                       check=True, timeout=support.RUN_TIMEOUT_S)
        (folder / "cover.jpg").write_bytes(b"\xff\xd8 not really a picture")
        result = support.run_tracker("batch", folder, "-o", self.dir / "out", "-f", "json")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("2 of 2 files analysed, 0 failed", result.stderr)
        self.assertIn("passed over: 1 not audio (by their name), 1 without an audio stream", result.stderr)
        expected = support.parse_beats(source.with_suffix(".single").read_text(), self)
        for name in encode:
            with self.subTest(name=name):
                # The result names keep the extension: music.mp4 and music.webm share a stem.
                beats = json.loads((self.dir / "out" / f"{name}.json").read_text())["beats"]
                self.assertEqual(len(beats), len(expected))
                self.assertLessEqual(max(abs(a - b) for a, b in zip(beats, expected)), 0.005)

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
