"""One file's work: what to analyse, where its result goes, and doing it."""

import os
from collections import namedtuple

from . import binding
from .binding import beatcore
from .destination import ResultFile, destination_for, same_path
from .errors import TrackerError
from .formats import CLICK_TRACK, PLOT
from .stopping import UNSTOPPABLE

STANDARD_INPUT = "-"  # as the audio, read by the core


class Job(namedtuple("Job", "audio output output_format click bars overwrite plot",
                     defaults=(None, False, True, None))):
    """One file to analyse and where its result goes.
    audio          a path, or "-" (standard input)
    output         a path, "-" (standard output), or None: no result written (--tempo alone)
    output_format  a formats.OutputFormat
    click          where the click track goes, if anywhere (None)
    bars           whether the result numbers the beats in their bars (--downbeats; False)
    overwrite      whether an existing result at output may be replaced (see ResultFile; True)
    plot           where the plot goes (an SVG file), if anywhere (None)"""

    __slots__ = ()


def track_file(tracker, job, work=UNSTOPPABLE):
    """Analyses job's audio and writes the result, and the click track if
    asked for: a failure of either leaves both unwritten. Returns the
    beatcore.Analysis. work.goes_on() says whether to go on."""
    click = None if job.click is None else ResultFile(job.click, job.audio, CLICK_TRACK)
    drawing = None if job.plot is None else ResultFile(job.plot, job.audio, PLOT)
    destination = destination_for(job.output, job.audio, replace=job.overwrite)
    for extra, name in ((click, job.click), (drawing, job.plot)):
        if extra is not None and same_path(extra.path, destination.path):
            raise TrackerError("cannot write", name, "it is the file the beats go to")
    if click is not None and drawing is not None and same_path(click.path, drawing.path):
        raise TrackerError("cannot write", job.plot, "it is the file the click track goes to")
    with destination.writer(work) as out:
        analysis = binding.analyse(tracker, job.audio)  # on grids, with the tracker's Options.grid (--grid)
        if click is not None:
            with click.named_file(work) as temporary:
                binding.write_click_track(tracker, temporary, job.audio, job.click)
        if drawing is not None:
            from . import plot  # here: only --plot draws
            with drawing.writer(work) as svg:
                svg.write(plot.render(plot_data(tracker, analysis, job)))
        out.write(job.output_format.render(analysis, job.bars))
    return analysis


def plot_data(tracker, analysis, job):
    """What the plot of job's analysis shows, from the core's handle."""
    from . import plot
    tempo = "no beats" if analysis.tempo is None else f"{analysis.tempo:.2f} BPM"
    title = f"{os.path.basename(job.audio)}: {tempo}, {len(analysis.beats)} beats"
    return plot.PlotData(title, analysis.duration, tracker.envelope(), beatcore.envelope_rate(),
                         tracker.activation(), tracker.downbeat_activation(), beatcore.frame_rate(),
                         analysis.beats, analysis.beats_in_bar if job.bars else (), analysis.tempo_curve)
