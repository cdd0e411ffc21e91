"""--plot FILE.svg: one self-contained SVG of what the tracker found, to look
at instead of reading a list of times. Lanes, top to bottom: the waveform's
envelope, the beat activation (and the downbeat activation), the local tempo;
the beats cross the first two as lines, downbeats bolder and numbered by
their bar; time runs along the bottom in seconds. Vector only, so a browser
zooms into it without losing detail; its size grows with the number of
envelope points and activation frames, not with the drawing's width."""

from typing import NamedTuple, Sequence, Tuple


# The comment every plot carries: by it an earlier plot is told from other
# SVG files, which a new one never replaces.
MARK = "<!-- plot of the beats found by trackbeats -->"


class PlotData(NamedTuple):
    """What a plot shows, all of it from the core's analysis."""
    title: str
    duration: float  # seconds
    envelope: Sequence[float]  # peak level (0..1) of each step of the audio
    envelope_rate: float  # envelope steps per second
    activation: Sequence[float]  # beat activation (0..1) per frame
    downbeat_activation: Sequence[float]  # per frame; empty when not computed
    frame_rate: float  # activation frames per second
    beats: Sequence[float]
    beats_in_bar: Sequence[int]  # empty when bars were not tracked
    tempo_curve: Sequence[Tuple[float, float]]  # (time, BPM)


WIDTH = 1600  # of the drawing's own coordinates; it scales to any window
MARGIN_LEFT, MARGIN_RIGHT = 70, 20
TITLE_HEIGHT = 30
WAVE_HEIGHT, ACTIVATION_HEIGHT, TEMPO_HEIGHT = 150, 110, 90
LANE_GAP = 12
AXIS_HEIGHT = 34
HEIGHT = TITLE_HEIGHT + WAVE_HEIGHT + ACTIVATION_HEIGHT + TEMPO_HEIGHT + 3 * LANE_GAP + AXIS_HEIGHT

COLOURS = {
    "wave": "#4a6fa5", "activation": "#d1495b", "downbeat_activation": "#edae49",
    "beat": "#1b998b", "downbeat": "#0b3d2e", "tempo": "#5d2e8c", "frame": "#333333",
    "grid": "#dddddd", "text": "#222222",
}
# Nice steps for the time axis, in seconds: the first giving at most this many ticks.
TIME_STEPS_S = (0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 1800, 3600)
MOST_TIME_TICKS = 16
PAUSE_BEATS = 4  # beats without a tempo reading that cut the tempo curve


class Lane(NamedTuple):
    top: float
    height: float

    @property
    def bottom(self):
        return self.top + self.height


def _lanes():
    wave = Lane(TITLE_HEIGHT, WAVE_HEIGHT)
    activation = Lane(wave.bottom + LANE_GAP, ACTIVATION_HEIGHT)
    tempo = Lane(activation.bottom + LANE_GAP, TEMPO_HEIGHT)
    return wave, activation, tempo


def _number(value):
    """A coordinate with one decimal, no trailing zeros: small files."""
    text = f"{value:.1f}"
    return text[:-2] if text.endswith(".0") else text


def _escape(text):
    """text as ASCII XML: markup escaped, other characters as references (a
    file name's undecodable bytes as U+FFFD)."""
    text = "".join("\ufffd" if 0xD800 <= ord(c) <= 0xDFFF else c for c in text)
    text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")
    return text.encode("ascii", "xmlcharrefreplace").decode("ascii")


def render(data: PlotData) -> str:
    """The SVG document, as text."""
    duration = max(data.duration, 1e-3)
    plot_width = WIDTH - MARGIN_LEFT - MARGIN_RIGHT

    def x_of(seconds):
        return MARGIN_LEFT + plot_width * min(max(seconds, 0.0), duration) / duration

    wave, activation, tempo = _lanes()
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {WIDTH} {HEIGHT}" '
             f'width="100%" preserveAspectRatio="xMinYMin meet" font-family="sans-serif" font-size="12">',
             MARK,
             f'<rect width="{WIDTH}" height="{HEIGHT}" fill="white"/>',
             f'<text x="{MARGIN_LEFT}" y="20" font-size="15" fill="{COLOURS["text"]}">{_escape(data.title)}</text>']
    parts += _time_grid(duration, x_of, wave.top, tempo.bottom)
    parts.append(_envelope(data, x_of, wave))
    parts += _activations(data, x_of, activation)
    parts += _beat_lines(data, x_of, wave.top, activation.bottom)
    parts += _tempo(data, x_of, tempo)
    for lane, label in ((wave, "waveform"), (activation, "activation"), (tempo, "BPM")):
        parts.append(f'<rect x="{MARGIN_LEFT}" y="{lane.top}" width="{plot_width}" height="{lane.height}" '
                     f'fill="none" stroke="{COLOURS["frame"]}" stroke-width="1"/>')
        parts.append(f'<text x="{MARGIN_LEFT - 6}" y="{_number(lane.top + lane.height / 2 + 4)}" '
                     f'text-anchor="end" fill="{COLOURS["text"]}">{label}</text>')
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def _time_grid(duration, x_of, top, bottom):
    step = next((s for s in TIME_STEPS_S if duration / s <= MOST_TIME_TICKS), TIME_STEPS_S[-1])
    parts = []
    for i in range(int(duration / step) + 1):
        seconds = i * step
        x = _number(x_of(seconds))
        label = f"{seconds:g}" if step < 60 else f"{int(seconds // 60)}:{int(seconds % 60):02d}"
        parts.append(f'<line x1="{x}" y1="{top}" x2="{x}" y2="{bottom}" stroke="{COLOURS["grid"]}"/>')
        parts.append(f'<text x="{x}" y="{_number(bottom + 18)}" text-anchor="middle" '
                     f'fill="{COLOURS["text"]}">{label}</text>')
    parts.append(f'<text x="{WIDTH - MARGIN_RIGHT}" y="{_number(bottom + 32)}" text-anchor="end" '
                 f'fill="{COLOURS["text"]}">{"seconds" if step < 60 else "minutes:seconds"}</text>')
    return parts


def _envelope(data, x_of, lane):
    """The envelope mirrored about the lane's middle, as one filled shape."""
    middle, half = lane.top + lane.height / 2, lane.height / 2 * 0.95
    points = [(x_of(i / data.envelope_rate), min(max(level, 0.0), 1.0) * half)
              for i, level in enumerate(data.envelope)]
    if not points:
        return f'<line x1="{x_of(0)}" y1="{middle}" x2="{x_of(data.duration)}" y2="{middle}" ' \
               f'stroke="{COLOURS["wave"]}"/>'
    upper = " ".join(f"{_number(x)},{_number(middle - h)}" for x, h in points)
    lower = " ".join(f"{_number(x)},{_number(middle + h)}" for x, h in reversed(points))
    return f'<polygon points="{upper} {lower}" fill="{COLOURS["wave"]}"/>'


def _curve(values, rate, x_of, lane, colour):
    if not values:
        return []
    points = " ".join(f"{_number(x_of(i / rate))},{_number(lane.bottom - min(max(v, 0.0), 1.0) * lane.height)}"
                      for i, v in enumerate(values))
    return [f'<polyline points="{points}" fill="none" stroke="{colour}" stroke-width="1"/>']


def _activations(data, x_of, lane):
    return (_curve(data.downbeat_activation, data.frame_rate, x_of, lane, COLOURS["downbeat_activation"])
            + _curve(data.activation, data.frame_rate, x_of, lane, COLOURS["activation"]))


def _beat_lines(data, x_of, top, bottom):
    """A line per beat; with bars, downbeats bolder, their bar's number above."""
    parts, bar = [], 0
    numbers = data.beats_in_bar if len(data.beats_in_bar) == len(data.beats) else [0] * len(data.beats)
    for time, number in zip(data.beats, numbers):
        x = _number(x_of(time))
        if number == 1:
            bar += 1
            parts.append(f'<line x1="{x}" y1="{top}" x2="{x}" y2="{bottom}" stroke="{COLOURS["downbeat"]}" '
                         f'stroke-width="2"/>')
            parts.append(f'<text x="{x}" y="{_number(top - 3)}" text-anchor="middle" font-size="10" '
                         f'fill="{COLOURS["downbeat"]}">{bar}</text>')
        else:
            parts.append(f'<line x1="{x}" y1="{top}" x2="{x}" y2="{bottom}" stroke="{COLOURS["beat"]}" '
                         f'stroke-width="1"/>')
    return parts


def _tempo(data, x_of, lane):
    """The local tempo as steps from beat to beat, between rounded bounds."""
    if not data.tempo_curve:
        return []
    tempi = [bpm for _, bpm in data.tempo_curve]
    low, high = _bounds(min(tempi), max(tempi))

    def y_of(bpm):
        return lane.bottom - (bpm - low) / (high - low) * lane.height

    parts = []
    for stretch in _stretches(data.tempo_curve):
        points = " ".join(f"{_number(x_of(t))},{_number(y_of(bpm))}" for t, bpm in stretch)
        parts.append(f'<polyline points="{points}" fill="none" stroke="{COLOURS["tempo"]}" stroke-width="1.5"/>')
    for bpm in (low, high):
        parts.append(f'<text x="{MARGIN_LEFT - 6}" y="{_number(y_of(bpm) + 4)}" text-anchor="end" '
                     f'fill="{COLOURS["text"]}">{bpm:g}</text>')
    return parts


def _stretches(curve):
    """The tempo curve cut where the beats pause: a line across a pause
    would show a tempo the music never had."""
    stretches = [[curve[0]]]
    for point, (time, bpm) in zip(curve, curve[1:]):
        if time - point[0] > PAUSE_BEATS * 60.0 / point[1]:
            stretches.append([])
        stretches[-1].append((time, bpm))
    return stretches


def _bounds(low, high) -> Tuple[float, float]:
    """A range of whole tens around low..high, at least 20 BPM wide."""
    low, high = 10 * int(low // 10), 10 * int(-(-high // 10))
    if high - low < 20:
        low, high = low - 10, high + 10
    return float(max(low, 0)), float(high)

