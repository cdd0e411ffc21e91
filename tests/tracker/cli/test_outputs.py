"""Where a result may go: what each kind of output target ends as, and names
that look like options, taken literally when trackbeats passes them on."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path
from typing import Callable, NamedTuple

import cli_support as support

CLIP_S = 4
CLIP_BPM = 120
PREVIOUS_RESULT = b"1.000\n2.000\n"
NAME_MAX = 255  # bytes in one file name, on the file systems tests run on
DEVICE_NULL = (1, 3)  # Linux's major and minor numbers of /dev/null and /dev/full
DEVICE_FULL = (1, 7)
IS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0

_fixtures = None


def setUpModule():
    global _fixtures
    support.require_build()
    _fixtures = Path(tempfile.mkdtemp(prefix="tracker-outputs-"))
    clip = support.synthesise("click", _fixtures / "clip.wav", CLIP_BPM, CLIP_S)
    result = support.run_tracker("single", "-o", _fixtures / "clip.expected", clip)
    assert result.returncode == 0, result.stderr


def tearDownModule():
    shutil.rmtree(_fixtures, ignore_errors=True)


def clip():
    return _fixtures / "clip.wav"


def expected_beats():
    return (_fixtures / "clip.expected").read_bytes()


class Target(NamedTuple):
    name: str
    make: Callable  # (test, folder) -> OUTPUT as given to the tracker
    check: Callable  # (test, folder, output, result) -> None; result: CompletedProcess
    needs_root: bool = False


def _previous(path, mode=0o644):
    path.write_bytes(PREVIOUS_RESULT)
    path.chmod(mode)
    return path


def _symlink(link, target):
    link.symlink_to(target)
    return link


def _succeeds(check=lambda test, d, output, result: None):
    def checked(test, d, output, result):
        test.assertEqual(result.returncode, 0, result.stderr)
        test.assertEqual(result.stderr, "")
        check(test, d, output, result)
    return checked


def _fails(reason, unchanged=None):
    """Status 1 and one line naming OUTPUT with the reason; the file named
    unchanged (relative to the folder) keeps its bytes."""
    def checked(test, d, output, result):
        test.assertEqual(result.returncode, 1, result.stderr)
        lines = result.stderr.splitlines()
        test.assertEqual(len(lines), 1, result.stderr)
        test.assertIn(f"cannot write '{output}': {reason}", lines[0])
        if unchanged is not None:
            test.assertEqual((d / unchanged).read_bytes(), test.unchanged_bytes)
    return checked


def _holds_beats(name):
    return lambda test, d, output, result: test.assertEqual((d / name).read_bytes(), expected_beats())


def _is_link(name):
    return lambda test, d, output, result: test.assertTrue((d / name).is_symlink(), name)


def _all(*checks):
    def checked(test, d, output, result):
        for check in checks:
            check(test, d, output, result)
    return checked


def _keeps_mode(name, mode):
    return lambda test, d, output, result: test.assertEqual(stat.S_IMODE((d / name).stat().st_mode), mode)


def _is_kind(name, is_kind):
    return lambda test, d, output, result: test.assertTrue(is_kind(os.lstat(d / name).st_mode), name)


def _chain_into_another_folder(d):
    """first.beats -> hop -> other/final.beats"""
    (d / "other").mkdir()
    return _symlink(d / "first.beats", _symlink(d / "hop", _previous(d / "other" / "final.beats")))


def _device(d, name, numbers):
    os.mknod(d / name, stat.S_IFCHR | 0o666, os.makedev(*numbers))
    return d / name


def _unchanged_copy(test, d, name, source):
    shutil.copy(source, d / name)
    test.unchanged_bytes = (d / name).read_bytes()
    return d / name


def _unchanged_file(test, d, name, content):
    (d / name).write_bytes(content)
    test.unchanged_bytes = content
    return d / name


TARGETS = [
    Target("new file", lambda t, d: d / "new.beats", _succeeds(_holds_beats("new.beats"))),
    Target("earlier result, private", lambda t, d: _previous(d / "old.beats", 0o600),
           _succeeds(_all(_holds_beats("old.beats"), _keeps_mode("old.beats", 0o600)))),
    Target("symlink", lambda t, d: _symlink(d / "link.beats", _previous(d / "real.beats")),
           _succeeds(_all(_is_link("link.beats"), _holds_beats("real.beats")))),
    Target("symlink chain into another folder",
           lambda t, d: _chain_into_another_folder(d),
           _succeeds(_all(_is_link("first.beats"), _is_link("hop"), _holds_beats("other/final.beats"),
                          lambda t, d, o, r: t.assertEqual(support.temporary_files(d / "other"), [])))),
    Target("symlink to a file not made yet", lambda t, d: _symlink(d / "ahead.beats", d / "later.beats"),
           _succeeds(_all(_is_link("ahead.beats"), _holds_beats("later.beats")))),
    Target("FIFO with a reader", lambda t, d: t.fifo_with_reader(d / "fifo"),
           _succeeds(_all(_is_kind("fifo", stat.S_ISFIFO),
                          lambda t, d, o, r: t.assertEqual(t.fifo_received(), expected_beats())))),
    Target("device", lambda t, d: _device(d, "null", DEVICE_NULL),
           _succeeds(_is_kind("null", stat.S_ISCHR)), needs_root=True),
    Target("device that is full", lambda t, d: _device(d, "full", DEVICE_FULL),
           _fails("no space left on the device"), needs_root=True),
    Target("link to standard output", lambda t, d: _symlink(d / "out.beats", "/proc/self/fd/1"),
           _succeeds(_all(_is_link("out.beats"), lambda t, d, o, r: t.assertEqual(r.stdout, expected_beats())))),
    Target("existing audio file", lambda t, d: _unchanged_copy(t, d, "song.wav", clip()),
           _fails("it is an existing file that holds no beat list", unchanged="song.wav")),
    Target("existing document", lambda t, d: _unchanged_file(t, d, "notes.beats", b"the set list\n"),
           _fails("it is an existing file that holds no beat list", unchanged="notes.beats")),
    Target("file named as a folder", lambda t, d: f"{_previous(d / 'plain.beats')}/",
           _fails("not a directory")),
    Target("longest legal name", lambda t, d: d / ("b" * (NAME_MAX - len(".beats")) + ".beats"),
           _succeeds(_holds_beats("b" * (NAME_MAX - len(".beats")) + ".beats"))),
    Target("name too long", lambda t, d: d / ("b" * (NAME_MAX + 1)), _fails("file name too long")),
    Target("empty name", lambda t, d: "", _fails("the file name is empty")),
]


class OutputTargets(support.TempDirTestCase):
    def fifo_with_reader(self, path):
        os.mkfifo(path)
        self._received = []
        self._reader = threading.Thread(target=lambda: self._received.append(path.read_bytes()), daemon=True)
        self._reader.start()
        return path

    def fifo_received(self):
        self._reader.join(support.RUN_TIMEOUT_S)
        return self._received[0] if self._received else None

    def test_each_target_ends_as_a_careful_user_expects(self):
        for target in TARGETS:
            with self.subTest(target.name):
                if target.needs_root and not IS_ROOT:
                    self.skipTest("making a device node needs root")
                folder = self.dir / target.name.replace(" ", "-")
                folder.mkdir()
                output = os.fspath(target.make(self, folder))
                result = subprocess.run([sys.executable, str(support.TRACKER), "single", "-o", output,
                                         str(clip())], capture_output=True, timeout=support.RUN_TIMEOUT_S)
                result.stderr = result.stderr.decode(errors="backslashreplace")
                self.assertNotIn("Traceback", result.stderr)
                target.check(self, folder, output, result)
                self.assertEqual(support.temporary_files(folder), [])


class StandardOutput(unittest.TestCase):
    @unittest.skipUnless(os.path.exists("/dev/full"), "needs /dev/full")
    def test_a_full_disk_is_one_line(self):
        with open("/dev/full", "w") as full:
            result = subprocess.run([sys.executable, str(support.TRACKER), "single", str(clip())], stdout=full,
                                    stderr=subprocess.PIPE, text=True, timeout=support.RUN_TIMEOUT_S)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr, support.ERROR_PREFIX +
                         "cannot write 'standard output': no space left on the device\n")


class OptionLikeNames(support.TempDirTestCase):
    """trackbeats always runs `single -o OUTPUT AUDIO`: whatever the two names
    look like, they are files."""

    NAMES = ("-h", "--help", "-o", "--", "--output=x", "--min-bpm", "-j")

    @unittest.skipUnless(support.TRACKBEATS, "trackbeats is not built")
    def test_as_audio_and_as_output(self):
        # trackbeats finds the tracker in its working folder: a link to the build's.
        (self.dir / support.TRACKER.name).symlink_to(support.TRACKER.resolve())
        shutil.copy(clip(), self.dir / "clip.wav")
        environment = support.launcher_environment(self.dir)
        for name in self.NAMES:
            for audio, output in ((name, "out.beats"), ("clip.wav", name)):
                with self.subTest(audio=audio, output=output):
                    if audio == name:
                        shutil.copy(clip(), self.dir / name)
                    result = subprocess.run([support.TRACKBEATS, audio, output], cwd=self.dir, env=environment,
                                            capture_output=True, text=True, timeout=support.RUN_TIMEOUT_S)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual((self.dir / output).read_bytes(), expected_beats())
                    os.unlink(self.dir / (name if audio == name else output))
                    if audio == name:
                        os.unlink(self.dir / output)


if __name__ == "__main__":
    unittest.main()
