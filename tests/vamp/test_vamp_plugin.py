"""The Vamp plugin as hosts run it, against DBNBeatTracker.py on the same audio.

CTest hands the locations over in the environment:
    VAMP_PATH         the build's folder holding trackbeats.so, .cat and .n3
    VAMP_SIMPLE_HOST  the Vamp SDK's reference host
    RDF_GENERATOR     the SDK's vamp-rdf-template-generator
    PARAMETER_HOST    parameter_host.cpp: parameters, block and step sizes
    FFMPEG            the ffmpeg command, for the stereo variants
    TRACKER_BIN_DIR   DBNBeatTracker.py and beatcore.py beside the core
    BEATSYNTH         tools/beatsynth.py
"""

import array
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
import wave
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

VAMP_SIMPLE_HOST = os.environ.get("VAMP_SIMPLE_HOST", "vamp-simple-host")
RDF_GENERATOR = os.environ.get("RDF_GENERATOR", "vamp-rdf-template-generator")
VAMP_DIR = Path(os.environ.get("VAMP_PATH", "."))
PARAMETER_HOST = os.environ.get("PARAMETER_HOST", "")
FFMPEG = os.environ.get("FFMPEG", "ffmpeg")
BIN_DIR = Path(os.environ.get("TRACKER_BIN_DIR", "."))
BEATSYNTH = os.environ.get("BEATSYNTH", "")

PLUGIN = "trackbeats:tracker"
OUTPUTS = ("beats", "downbeats", "tempo", "local_tempo", "activation")
BEAT_TOLERANCE_S = 0.010
TEMPO_TOLERANCE_BPM = 0.1
TIMEOUT_S = 300  # sanitiser builds are slow

# The songs, made once: beatsynth's song at two rates, and stereo variants
# whose channels differ, so that a plugin which took one channel, or mixed
# them itself, would not find the same beats: the right channel in opposite
# phase to the left (a plain mean is silence; the core turns its sign), and
# sound in the right channel only.
SONG_SECONDS = 20
SONGS = {
    "44.1 kHz mono": ("song-44100.wav", None),
    "48 kHz mono": ("song-48000.wav", None),
    "44.1 kHz stereo, opposite phase": ("song-44100.wav", "pan=stereo|c0=c0|c1=-1*c0"),
    "48 kHz stereo, right channel only": ("song-48000.wav", "pan=stereo|c0=0*c0|c1=c0"),
}

_folder = None


def setUpModule():
    global _folder
    _folder = tempfile.TemporaryDirectory(prefix="trackbeats-vamp-")
    folder = Path(_folder.name)

    def synthesise(rate):
        subprocess.run([sys.executable, BEATSYNTH, "song", str(folder / f"song-{rate}.wav"), "--bpm", "120",
                        "--seconds", str(SONG_SECONDS), "--rate", str(rate)], check=True, timeout=TIMEOUT_S)

    with ThreadPoolExecutor() as pool:
        list(pool.map(synthesise, (44100, 48000)))
    for name, (source, pan) in SONGS.items():
        if pan:
            subprocess.run([FFMPEG, "-nostdin", "-loglevel", "error", "-i", str(folder / source), "-af", pan,
                            "-c:a", "pcm_s16le", str(song(name))], check=True, timeout=TIMEOUT_S)


def tearDownModule():
    _folder.cleanup()


def song(name):
    source, pan = SONGS[name]
    return Path(_folder.name) / (source if pan is None else f"{name.replace(' ', '-').replace(',', '')}.wav")


def run(command, samples=None):
    """Runs command, with samples (bytes) on its standard input; its output as text."""
    done = subprocess.run([str(part) for part in command], input=samples, capture_output=True, timeout=TIMEOUT_S)
    return subprocess.CompletedProcess(done.args, done.returncode, done.stdout.decode(),
                                       done.stderr.decode(errors="backslashreplace"))


def tracker(*arguments):
    """DBNBeatTracker.py's standard output, which must succeed."""
    done = run([sys.executable, BIN_DIR / "DBNBeatTracker.py", "single", *arguments])
    if done.returncode != 0:
        raise AssertionError(f"DBNBeatTracker.py {' '.join(map(str, arguments))}: {done.stderr}")
    return done.stdout


def tracker_beats(*arguments):
    """[(time, number in the bar or None)] from the command line."""
    rows = [line.split("\t") for line in tracker(*arguments).splitlines()]
    return [(float(row[0]), int(row[1]) if len(row) > 1 else None) for row in rows]


BINS = {"beats": 0, "downbeats": 0, "tempo": 1, "local_tempo": 1, "activation": 1}  # values per feature


def parse_features(text, output):
    """[(time, [values], label)] from a host's lines "  seconds[, duration]: values label"."""
    features = []
    for line in text.splitlines():
        time, _, rest = line.partition(":")
        if rest:
            words = rest.split()
            features.append((float(time.split(",")[0]), [float(word) for word in words[:BINS[output]]],
                             " ".join(words[BINS[output]:])))
    return features


def simple_host(output, audio):
    done = run([VAMP_SIMPLE_HOST, f"{PLUGIN}:{output}", audio])
    if done.returncode != 0:
        raise AssertionError(f"vamp-simple-host {output} {audio}: {done.stderr}")
    return parse_features(done.stdout, output)


def float_samples(audio):
    """The 16-bit WAV file's samples as the hosts read them, interleaved
    32-bit floats; with its rate and channel count."""
    with wave.open(str(audio)) as reader:
        pcm = array.array("h", reader.readframes(reader.getnframes()))
        rate, channels = reader.getframerate(), reader.getnchannels()
    if sys.byteorder == "big":
        pcm.byteswap()
    return array.array("f", (sample / 32768 for sample in pcm)).tobytes(), rate, channels


def parameter_host(output, audio, *settings, block=1024, step=1024):
    samples, rate, channels = float_samples(audio) if audio else (b"", 44100, 1)
    return run([PARAMETER_HOST, output, rate, channels, block, step, *settings], samples)


class TestListing(unittest.TestCase):
    def test_the_host_lists_the_plugin_and_its_outputs(self):
        listing = run([VAMP_SIMPLE_HOST, "--list"])
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertIn("trackbeats.so", listing.stdout)
        self.assertIn('"tracker"', listing.stdout)
        for output in OUTPUTS:
            self.assertIn(f'"{output}"', listing.stdout)

    def test_the_descriptions_name_what_the_plugin_has(self):
        """trackbeats.n3 (written once from the SDK's template) names every
        parameter and output the plugin reports, and trackbeats.cat files it."""
        template = run([RDF_GENERATOR, "http://trackbeats.invalid/vamp/", "trackbeats"])
        self.assertEqual(template.returncode, 0, template.stderr)
        identifiers = re.compile(r'vamp:identifier\s+"([^"]+)"')
        described = (VAMP_DIR / "trackbeats.n3").read_text(encoding="utf-8")
        self.assertEqual(identifiers.findall(described), identifiers.findall(template.stdout))
        self.assertEqual((VAMP_DIR / "trackbeats.cat").read_text(encoding="utf-8"),
                         f"vamp:{PLUGIN}::Time > Tempo\n")


class TestSameAsCommandLine(unittest.TestCase):
    """vamp-simple-host's beats and tempo equal the command line's on the same audio."""

    def test_beats_and_tempo(self):
        for name in SONGS:
            with self.subTest(name):
                audio = song(name)
                expected = [time for time, _ in tracker_beats(audio)]
                beats = [time for time, _, _ in simple_host("beats", audio)]
                self.assertGreater(len(expected), 30)
                self.assertEqual(len(beats), len(expected))
                worst = max(abs(a - b) for a, b in zip(beats, expected))
                self.assertLessEqual(worst, BEAT_TOLERANCE_S)
                (_, [bpm], _), = simple_host("tempo", audio)
                self.assertAlmostEqual(bpm, float(tracker("--tempo", audio)), delta=TEMPO_TOLERANCE_BPM)
                print(f"{name}: {len(beats)} beats, at most {worst * 1000:.2f} ms from the command line's; "
                      f"tempo {bpm}", file=sys.stderr)

    def test_local_tempo_and_activation(self):
        audio = song("44.1 kHz mono")
        expected = json.loads(tracker("-f", "json", audio))["tempo"]["curve"]
        curve = simple_host("local_tempo", audio)
        self.assertEqual(len(curve), len(expected))
        for (time, [bpm], _), (expected_time, expected_bpm) in zip(curve, expected):
            self.assertAlmostEqual(time, expected_time, delta=0.0005)  # JSON's three decimals
            # The host pads the last block with silence, which moves the beats
            # by microseconds: enough to turn the second decimal now and then.
            self.assertAlmostEqual(bpm, expected_bpm, delta=0.011)

        sys.path.insert(0, str(BIN_DIR))
        import beatcore
        with beatcore.Tracker() as core:
            core.track(audio)
            expected = core.activation()
            frame_rate = beatcore.frame_rate()
        # Blocks that divide the audio, so that the host pads none with
        # silence (which moves the activation slightly, not the beats).
        frames = len(float_samples(audio)[0]) // 4
        block = max(size for size in range(1, 4097) if frames % size == 0)
        done = parameter_host("activation", audio, block=block, step=block)
        activation = parse_features(done.stdout, "activation")
        self.assertEqual(len(activation), len(expected))
        for frame, ((time, [plugin_value], _), value) in enumerate(zip(activation, expected)):
            self.assertAlmostEqual(time, frame / frame_rate, places=6)
            self.assertAlmostEqual(plugin_value, value, places=6)


class TestParameters(unittest.TestCase):
    """Each parameter does what the command line's option does."""

    CASES = {  # name: (plugin settings, command line options, block, step)
        "defaults": ((), (), 1024, 1024),
        "bars tracked": (("bars=1",), ("--downbeats",), 1024, 1024),
        "bars of 3 only": (("bars=1", "bar_2=0", "bar_4=0"), ("--beats-per-bar", "3"), 1024, 1024),
        "bars of 2 to 7": (("bars=1", "bar_5=1", "bar_6=1", "bar_7=1"), ("--beats-per-bar", "2,3,4,5,6,7"),
                           1024, 1024),
        "tempo range": (("min_bpm=40", "max_bpm=90"), ("--min-bpm", "40", "--max-bpm", "90"), 1024, 1024),
        "onsets": (("learned=0",), ("--onsets",), 1024, 1024),
        "overlapping blocks": ((), (), 4096, 1024),
    }

    def test_cases(self):
        audio = song("44.1 kHz mono")
        for name, (settings, options, block, step) in self.CASES.items():
            with self.subTest(name):
                done = parameter_host("beats", audio, *settings, block=block, step=step)
                self.assertEqual(done.returncode, 0, done.stderr)
                beats = parse_features(done.stdout, "beats")
                expected = tracker_beats(*options, audio)
                self.assertEqual(len(beats), len(expected))
                for (time, _, label), (expected_time, number) in zip(beats, expected):
                    self.assertAlmostEqual(time, expected_time, delta=BEAT_TOLERANCE_S)
                    self.assertEqual(label, "" if number is None else str(number))

    def test_downbeats_are_the_beats_numbered_1(self):
        audio = song("44.1 kHz mono")
        done = parameter_host("downbeats", audio, "bars=1")
        self.assertEqual(done.returncode, 0, done.stderr)
        downbeats = parse_features(done.stdout, "downbeats")
        expected = [time for time, number in tracker_beats("--downbeats", audio) if number == 1]
        self.assertEqual([label for _, _, label in downbeats], [str(bar) for bar in range(1, len(expected) + 1)])
        for (time, _, _), expected_time in zip(downbeats, expected):
            self.assertAlmostEqual(time, expected_time, delta=BEAT_TOLERANCE_S)
        self.assertEqual(parameter_host("downbeats", audio).stdout, "")  # bars off: none

    def test_refusals_name_the_reason(self):
        cases = {
            "tempo range upside down": (("min_bpm=200", "max_bpm=100"), "min_bpm 200 must be below max_bpm 100"),
            "no bar length": (("bars=1", "bar_2=0", "bar_3=0", "bar_4=0"), "at least one bar length"),
        }
        for name, (settings, reason) in cases.items():
            with self.subTest(name):
                done = parameter_host("beats", song("44.1 kHz mono"), *settings)
                self.assertEqual(done.returncode, 1)
                self.assertIn("trackbeats: ", done.stderr)
                self.assertIn(reason, done.stderr)

    def test_no_audio_gives_no_features(self):
        done = parameter_host("beats", None)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "")


if __name__ == "__main__":
    unittest.main()
