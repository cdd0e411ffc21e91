"""--plot: the SVG drawn by a real browser (headless Chromium) shows the
beats where they are and the waveform; read back pixel by pixel."""

import json
import shutil
import tempfile
import unittest
from pathlib import Path

import browser_support as browser
import cli_support as support

SONG_S = 30
SONG_BPM = 120
WINDOW_WIDTH, WINDOW_HEIGHT = 1600, 600  # CSS pixels; the plot scales to the width
MOST_OFFSET_PX = 2

_fixtures = None


def setUpModule():
    global _fixtures
    support.require_build()
    _fixtures = Path(tempfile.mkdtemp(prefix="tracker-plot-"))
    support.synthesise("song", _fixtures / "song.wav", SONG_BPM, SONG_S)


def tearDownModule():
    shutil.rmtree(_fixtures, ignore_errors=True)


def is_frame(pixel):
    """The frames' grey, or its blend with the background (not the paler grid)."""
    r, g, b = pixel
    return max(r, g, b) < 200 and max(r, g, b) - min(r, g, b) < 12


def is_beat_line(pixel):
    """The beats' and downbeats' greens, or their blend with the background."""
    r, g, b = pixel
    return g > r + 40 and b > r + 15 and g >= b


def is_waveform(pixel):
    r, g, b = pixel
    return b > r + 60 and b > g + 30


def runs(flags):
    """(first, last) of each run of True."""
    found, start = [], None
    for x, flag in enumerate(flags + [False]):
        if flag and start is None:
            start = x
        elif not flag and start is not None:
            found.append((start, x - 1))
            start = None
    return found


FRAME_SIDE_PX = 100  # the lanes' frames stand this tall at least; text of the same grey is far shorter


def lines_across(image):
    """The row crossed by the most beat lines, the left and right sides of
    the lanes' frames, and each line's middle in that row."""
    crossings = {}
    for y in range(image.height):
        found = runs([is_beat_line(image.pixel(x, y)) for x in range(image.width)])
        crossings[y] = [(first + last) / 2 for first, last in found]
    y = max(crossings, key=lambda row: len(crossings[row]))
    sides = [x for x in range(image.width)
             if sum(is_frame(image.pixel(x, row)) for row in range(image.height)) >= FRAME_SIDE_PX]
    return y, sides[0], sides[-1], crossings[y]


@unittest.skipUnless(browser.find_browser(), "headless Chromium draws the plot (Debian package chromium)")
class Plot(support.TempDirTestCase):
    def test_the_beats_where_they_are_and_the_waveform(self):
        for options in ((), ("--downbeats",)):
            with self.subTest(options=options):
                svg, result_file = self.dir / "plot.svg", self.dir / "song.json"
                result = support.run_tracker("single", *options, "--plot", svg, "-f", "json", "-o", result_file,
                                             _fixtures / "song.wav")
                self.assertEqual(result.returncode, 0, result.stderr)
                analysis = json.loads(result_file.read_text())
                png = self.dir / "plot.png"
                browser.screenshot(browser.find_browser(), svg, png, WINDOW_WIDTH, WINDOW_HEIGHT)
                image = browser.read_png(png)
                y, left, right, seen = lines_across(image)
                expected = [left + (right - left) * t / analysis["duration"] for t in analysis["beats"]]
                self.assertEqual(len(seen), len(expected), f"beat lines in row {y}")
                for want, got in zip(expected, seen):
                    self.assertLessEqual(abs(want - got), MOST_OFFSET_PX, f"a beat line at x {got}, not {want}")
                waveform = sum(is_waveform(image.pixel(x, y)) for y in range(image.height)
                               for x in range(left, right, 8))
                self.assertGreater(waveform, 1000, "no waveform drawn")

    def test_a_plot_is_written_whole_or_not_at_all(self):
        svg = self.dir / "plot.svg"
        svg.write_text("<svg>an earlier plot</svg>\n")
        result = support.run_tracker("single", "--plot", svg, "-o", self.dir / "x.beats", self.dir / "missing.wav")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(svg.read_text(), "<svg>an earlier plot</svg>\n")
        notes = self.dir / "notes.svg"
        notes.write_text("<p>not a plot of ours</p>\n")
        refused = support.run_tracker("single", "--plot", notes, _fixtures / "song.wav")
        self.assertEqual(refused.returncode, 1, refused.stderr)
        self.assertIn(f"cannot write '{notes}'", refused.stderr)
        self.assertEqual(notes.read_text(), "<p>not a plot of ours</p>\n")


if __name__ == "__main__":
    unittest.main()
