"""One file: its job, run on a worker thread so that a stop is seen at once,
and the tempo line of --tempo."""

from .destination import STANDARD_OUTPUT, remove_stale_temporaries, write_standard_output
from .errors import TrackerError
from .formats import grid_notes, tempo_line
from .jobs import Job
from .report import report_error, report_note
from .workers import run_jobs


def run_single(options, stop, tracker):
    """Analyses the file with tracker; returns whether that failed."""
    tempo_alone = options.tempo and options.output is None
    output = None if tempo_alone else STANDARD_OUTPUT if options.output is None else options.output
    job = Job(options.audio, output, options.output_format, options.click, options.tracker.bars,
              plot=options.plot)
    remove_stale_temporaries(target for target in (output, options.click, options.plot)
                             if target not in (None, STANDARD_OUTPUT))
    outcomes = []  # none when stopped
    run_jobs([job], 1, tracker, lambda _job, outcome, _seconds: outcomes.append(outcome), stop)
    if outcomes and isinstance(outcomes[0], TrackerError):
        report_error(outcomes[0])
        return True
    for note in grid_notes(outcomes[0]) if outcomes else ():
        report_note(options.audio, note)
    if outcomes and options.tempo:
        write_standard_output(tempo_line(outcomes[0]))
    return False
