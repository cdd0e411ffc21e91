"""The batch command: many files, several at a time, each result the same as
a single run's; one failure does not stop the others."""

import shutil
import tempfile
import unittest
from pathlib import Path

import cli_support as support

CLIP_S = 8
TEMPI_BPM = (80, 110, 150, 190)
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

    def test_an_audio_input_is_never_another_inputs_result(self):
        """song.wav's result is song.beats; an audio file named song.beats,
        also an input, stays audio."""
        audio_named_like_a_result = self.dir / "song.beats"
        shutil.copy(clips()[0], audio_named_like_a_result)
        shutil.copy(clips()[1], self.dir / "song.wav")
        before = audio_named_like_a_result.read_bytes()
        result = support.run_tracker("batch", self.dir / "song.wav", audio_named_like_a_result)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(len(support.error_lines(result.stderr)), 2, result.stderr)
        self.assertIn("holds no beat list", result.stderr)
        self.assertEqual(audio_named_like_a_result.read_bytes(), before)

    def test_missing_result_folder_stops_before_any_analysis(self):
        result = support.run_tracker("batch", *clips(), "-o", self.dir / "nowhere")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertTrue(result.stderr.startswith(support.ERROR_PREFIX))
        self.assertIn("nowhere", result.stderr)

    def test_progress_is_one_line_per_file_off_a_terminal(self):
        result = support.run_tracker("batch", *clips(), "-o", self.dir)
        progress = [line for line in result.stderr.splitlines() if line.startswith("[")]
        self.assertEqual(len(progress), len(clips()), result.stderr)
        self.assertNotIn("\r", result.stderr)


if __name__ == "__main__":
    unittest.main()
