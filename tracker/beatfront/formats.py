"""The output formats, one entry each: its name, the extension of batch
results, how it renders a beatcore.Analysis, and how to recognise an existing
file in it (the only files a result may replace, see destination.py). The
help's format section is built from the entries."""

from collections import namedtuple

from .binding import beatcore

# A day of beats at 1000 BPM in JSON, with its tempo curve, is about 45 MB;
# anything larger is no result of ours.
LARGEST_BEAT_LIST_BYTES = 64 * 1024 * 1024
# The recognisers' patterns, compiled (and re imported) only when an existing
# file is to be replaced. Lines of a time in seconds, optionally followed by
# further fields (a beat's number in its bar, an Audacity label), and blank lines.
BEAT_LIST_LINE = rb"[ \t]*(\d+(\.\d*)?([ \t]+\S+)*[ \t]*)?\r?"
# A table's header whose first column is the time, and numbers below it.
TABLE_HEADER = rb"time([,\t][a-z_]+)*\r?"
TABLE_CELL = rb"(\d+(\.\d*)?)?"
# The keys a JSON document of ours holds.
DOCUMENT_KEYS = ("tracker_version", "beats")
CLICK_TRACK_HEADER_BYTES = 4096
PLOT_HEAD_BYTES = 1024  # the mark stands on a plot's second line

TABLE_COLUMNS = ("time", "tempo")
BAR_TABLE_COLUMNS = ("time", "beat_in_bar", "bar", "tempo")


# --- Writers: each renders a beatcore.Analysis, with its bars (--downbeats) or without.

def beat_lines(analysis, bars):
    if bars:
        return "".join(f"{t:.3f}\t{n}\n" for t, n in zip(analysis.beats, analysis.beats_in_bar))
    return "".join(f"{t:.3f}\n" for t in analysis.beats)


def bar_places(analysis):
    """(bar, number in it) of each beat, bars counted from 1 at the first
    downbeat (0 for the beats before it)."""
    places, bar = [], 0
    for number in analysis.beats_in_bar:
        bar += number == 1
        places.append((bar, number))
    return places


def _table(delimiter):
    """Rows of each beat's time (its place in its bar) and the local tempo
    there (empty where a beat has no neighbour to measure it by), under a
    header naming the columns."""
    def render(analysis, bars):
        tempo_at = dict(analysis.tempo_curve)
        rows = [delimiter.join(BAR_TABLE_COLUMNS if bars else TABLE_COLUMNS)]
        places = [(str(number), str(bar)) for bar, number in bar_places(analysis)] if bars else None
        for i, time in enumerate(analysis.beats):
            tempo = tempo_at.get(time)
            cells = [f"{time:.3f}", *(places[i] if bars else ()), "" if tempo is None else f"{tempo:.2f}"]
            rows.append(delimiter.join(cells))
        return "\n".join(rows) + "\n"
    return render


def beat_document(analysis, bars):
    """JSON, one key a line; the lists are written compactly on theirs."""
    document = {
        "tracker_version": beatcore.version(),
        "duration": round(analysis.duration, 3),
        "tempo": {"global": analysis.tempo,
                  "candidates": [{"bpm": bpm, "weight": round(weight, 3)} for bpm, weight in analysis.tempo_candidates],
                  "curve": [[round(time, 3), tempo] for time, tempo in analysis.tempo_curve]},
    }
    if analysis.grid is not None:
        document["grid"] = grid_document(analysis.grid)
    if bars:
        document["meter"] = {"global": analysis.meter,
                             "curve": [[round(time, 3), length] for time, length in analysis.meter_curve]}
    document["beats"] = [round(time, 3) for time in analysis.beats]
    if bars:
        document["beat_in_bar"] = analysis.beats_in_bar
        document["downbeats"] = [round(time, 3) for time in analysis.downbeats]
    import json  # here: only the json format and its recogniser need it
    lines = (f"  {json.dumps(key)}: {json.dumps(value)}" for key, value in document.items())
    return "{\n" + ",\n".join(lines) + "\n}\n"


def grid_document(grid):
    """--grid's part of the JSON: the main grid, and each stretch (bpm null where it drifts)."""
    def time(value):
        return None if value is None else round(value, 3)

    def bpm(value):
        return None if value is None else round(value, 3)

    return {"first_beat": time(grid.first_beat), "bpm": bpm(grid.bpm), "first_downbeat": time(grid.first_downbeat),
            "stretches": [{"first_beat": time(s.first_beat), "last_beat": time(s.last_beat), "beats": s.beats,
                           "bpm": bpm(s.bpm)} for s in grid.stretches]}


def grid_notes(analysis):
    """One line per stretch of beats that --grid left as tracked because the tempo drifts there."""
    if analysis.grid is None:
        return []
    return [f"no constant grid from {s.first_beat:.2f} s to {s.last_beat:.2f} s: the tempo drifts "
            f"(beats up to {1000 * s.worst_offset:.0f} ms off the closest one); its {s.beats} beats are as tracked"
            for s in analysis.grid.stretches if s.bpm is None and s.beats >= beatcore.SHORTEST_GRID_BEATS]


def audacity_labels(analysis, bars):
    """A label track: a point label (start = end) on each beat, its number the
    text, or BAR.BEAT."""
    labels = [f"{bar}.{number}" for bar, number in bar_places(analysis)] if bars else range(1, len(analysis.beats) + 1)
    return "".join(f"{time:.3f}\t{time:.3f}\t{label}\n" for time, label in zip(analysis.beats, labels))


def tempo_line(analysis):
    """What --tempo prints: the global tempo in BPM, nothing without one."""
    return "" if analysis.tempo is None else f"{analysis.tempo:.2f}\n"


# --- Recognisers: whether a file's content (bytes) is in the format, ours or
# an annotation laid out alike.

def is_beat_lines(content):
    """Times a line, each maybe followed by further fields (beats, audacity)."""
    import re
    line_pattern = re.compile(BEAT_LIST_LINE)
    return all(line_pattern.fullmatch(line) for line in content.split(b"\n"))


def is_beat_table(content):
    """A csv or tsv header starting with the time, and rows of numbers."""
    import re
    lines = content.split(b"\n")
    if not re.fullmatch(TABLE_HEADER, lines[0]):
        return False
    delimiter = b"\t" if b"\t" in lines[0] else b","
    columns = lines[0].count(delimiter) + 1
    cell_pattern = re.compile(TABLE_CELL)
    for line in lines[1:]:
        cells = line.rstrip(b"\r").split(delimiter)
        if line and (len(cells) != columns or not all(cell_pattern.fullmatch(cell) for cell in cells)):
            return False
    return True


def is_beat_document(content):
    if not content.lstrip().startswith(b"{"):
        return False
    import json
    try:
        document = json.loads(content)
    except ValueError:
        return False
    return isinstance(document, dict) and all(key in document for key in DOCUMENT_KEYS)


class OutputFormat(namedtuple("OutputFormat", "name extension render recognises summary")):
    """name        as --format takes it
    extension   of batch results
    render      (beatcore.Analysis, bars) -> text
    recognises  (bytes) -> whether a file holding them is in this format
    summary     for the help"""

    __slots__ = ()


FORMATS = {entry.name: entry for entry in (
    OutputFormat("beats", ".beats", beat_lines, is_beat_lines, "one beat time a line"),
    OutputFormat("csv", ".csv", _table(","), is_beat_table, "time and local tempo, comma-separated"),
    OutputFormat("tsv", ".tsv", _table("\t"), is_beat_table, "the same, tab-separated"),
    OutputFormat("json", ".json", beat_document, is_beat_document, "tempo, its curve and the beats"),
    OutputFormat("audacity", ".txt", audacity_labels, is_beat_lines, "an Audacity label track"),
)}
DEFAULT_FORMAT = "beats"


def format_help():
    """The help's format section, from the entries."""
    rows = [f"  {entry.name:<9} {entry.extension:<7} {entry.summary}"
            + (" (the default)" if entry.name == DEFAULT_FORMAT else "") for entry in FORMATS.values()]
    return "formats (-f; times in seconds, three decimals; --downbeats adds the bars):\n" + "\n".join(rows)


# --- What an existing file at a destination may be, to be replaced.

def holds_beat_list(path, existing):
    """Whether an existing regular file is empty or a beat list in one of the
    formats (any of them: a result may change its format)."""
    if existing.st_size > LARGEST_BEAT_LIST_BYTES:
        return False
    content = _head(path, LARGEST_BEAT_LIST_BYTES + 1)
    return content is not None and any(entry.recognises(content) for entry in FORMATS.values())


def is_click_track(path, _existing):
    """A WAV file whose header carries the comment the core writes into click tracks."""
    header = _head(path, CLICK_TRACK_HEADER_BYTES) or b""
    return (header[:4] in (b"RIFF", b"RF64") and header[8:12] == b"WAVE"
            and beatcore.click_track_comment() in header)


def is_plot(path, _existing):
    """An SVG file that carries the mark every plot of ours does, near its start."""
    from .plot import MARK  # here: the drawing itself is --plot's alone
    return MARK.encode("ascii") in (_head(path, PLOT_HEAD_BYTES) or b"")


def _head(path, size):
    """The first size bytes of the file at path; None when it cannot be read."""
    try:
        with open(path, "rb") as file:
            return file.read(size)
    except OSError:
        return None


class ResultKind(namedtuple("ResultKind", "name replaceable may_be_special")):
    """What a destination receives: which existing files it may replace, and
    whether it may be a FIFO or a device.
    name            as errors call it
    replaceable     (path, os.stat_result) -> bool
    may_be_special  bool"""

    __slots__ = ()


BEAT_LIST = ResultKind("beat list", holds_beat_list, True)
PLOT = ResultKind("plot", is_plot, True)
# A WAV file is finished by going back to its header, which a FIFO cannot do.
CLICK_TRACK = ResultKind("click track", is_click_track, False)
