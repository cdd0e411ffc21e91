"""One file's work: what to analyse, where its result goes, and doing it."""

from typing import NamedTuple, Optional

from . import binding
from .destination import ResultFile, destination_for
from .errors import TrackerError
from .formats import CLICK_TRACK, OutputFormat
from .stopping import UNSTOPPABLE

STANDARD_INPUT = "-"  # as the audio, read by the core


class Job(NamedTuple):
    """One file to analyse and where its result goes."""
    audio: str
    output: Optional[str]  # a path, "-" (standard output), or None: no result written (--tempo alone)
    output_format: OutputFormat
    click: Optional[str] = None  # where the click track goes, if anywhere
    bars: bool = False  # the result numbers the beats in their bars (--downbeats)
    overwrite: bool = True  # whether an existing result at output may be replaced (see ResultFile)


def track_file(tracker, job, work=UNSTOPPABLE):
    """Analyses job's audio and writes the result, and the click track if
    asked for: a failure of either leaves both unwritten. Returns the
    beatcore.Analysis. work.goes_on() says whether to go on."""
    click = None if job.click is None else ResultFile(job.click, job.audio, CLICK_TRACK)
    destination = destination_for(job.output, job.audio, replace=job.overwrite)
    if click is not None and click.path == destination.path:
        raise TrackerError("cannot write", job.click, "it is the file the beats go to")
    with destination.writer(work) as out:
        analysis = binding.analyse(tracker, job.audio)
        if click is not None:
            with click.named_file(work) as temporary:
                binding.write_click_track(tracker, temporary, job.audio, job.click)
        out.write(job.output_format.render(analysis, job.bars))
    return analysis
