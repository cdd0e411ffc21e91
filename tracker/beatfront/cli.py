"""The command line: the parser, its reading into one frozen Options, and
main, which reads as parse -> inputs -> run -> report. Each run pays for
what it imports: the batch module is loaded only for the batch command, and
argparse only for a command line other than trackbeats' own
`single -o OUTPUT AUDIO`, which needs no parser to be read."""

import os
import sys
import threading
from collections import namedtuple

from . import PROG, VERSION, binding
from .binding import beatcore
from .destination import STANDARD_OUTPUT
from .errors import TrackerError
from .formats import DEFAULT_FORMAT, FORMATS, format_help
from .jobs import STANDARD_INPUT
from .report import exit_status, report_error
from .single import run_single
from .stopping import StopRequest, end_with_launcher

DESCRIPTION = "Finds the beats in music and writes their times, one a line."
STATUS_HELP = "exit status: 0 done, 1 failed, 2 usage error, 130 Ctrl+C (128 + N for signal N)"
DOCS_HELP = ("more: docs/command-line.md (formats, statuses, errors), docs/results.md (where results go),\n"
             "      docs/batch-and-cluster.md")


class Options(namedtuple("Options", "command audio output output_format tracker tempo click plot "
                                    "recursive skip_existing overwrite jobs manifest shard scheduler",
                         defaults=(False, None, None, False, False, False, 1, None, None, None))):
    """What the command line asks for, settled: passed down as it is.
    command        "single" or "batch"
    audio          single: a path; batch: a tuple of paths
    output         a path, or None
    output_format  a formats.OutputFormat
    tracker        the core's beatcore.Options: its defaults, but for what the command line gave
    single's, by default False, None and None: tempo, click, plot
    batch's, by default False, False, False, 1 and None: recursive, skip_existing, overwrite, jobs,
                   manifest, shard (a batch.Shard), scheduler"""

    __slots__ = ()


def run_batch(*arguments):
    from .batch import run_batch as run
    return run(*arguments)


COMMANDS = {"single": run_single, "batch": run_batch}


def main(argv=None, early_stops=None) -> int:
    """The front's run; early_stops is the handler that held the stop signals
    until now (DBNBeatTracker.py's), with the numbers it noted."""
    argv = sys.argv[1:] if argv is None else list(argv)
    stop = StopRequest()
    if threading.current_thread() is threading.main_thread():  # where handlers can be set
        stop.install(early_stops)
        end_with_launcher(stop)
    failed = False
    try:
        binding.require_binding()
        options = parse(argv)
        if not stop.requested:
            tracker = open_tracker(options, stop)
            try:
                failed = COMMANDS[options.command](options, stop, tracker)
            finally:
                stop.close_tracker(tracker)
    except TrackerError as error:
        report_error(error)
        failed = True
    return exit_status(failed, stop)


def open_tracker(options, stop):
    """The run's first core handle, with the options: the core alone judges
    them, and one it refuses is a usage error of the command, with its reason."""
    try:
        return stop.open_tracker(options.tracker)
    except beatcore.CoreError as error:
        if error.status == beatcore.ERROR_OPTIONS:
            _, commands = build_parser(beatcore.default_options())
            commands[options.command].error(error.reason)
        raise TrackerError("cannot start the tracker core", binding.BIN_FOLDER, error.reason) from None


def parse(argv):
    """The Options the command line asks for (a usage error exits with status 2).

    trackbeats always runs `single -o OUTPUT AUDIO` with the user's paths as
    they are. In that exact shape the two paths are taken literally, whatever
    they look like: an audio file named "--help" is analysed, not a request
    for help, and an output named "-o", "--" or "--min-bpm" is a file name.
    Nothing else is given there, so the Options are the defaults with the two
    paths, and no parser is built."""
    binding.load_core()  # the help shows its defaults
    defaults = beatcore.default_options()
    if len(argv) == 4 and argv[:2] == ["single", "-o"]:
        return Options(command="single", audio=argv[3], output=argv[2], output_format=FORMATS[DEFAULT_FORMAT],
                       tracker=defaults)
    return _parse(argv, defaults)


def _parse(argv, defaults):
    """Any other command line, read by argparse."""
    parser, commands = build_parser(defaults)
    if argv and argv[0] not in COMMANDS and not argv[0].startswith("-") and _names_audio(argv[0]):
        parser.error(f"argument COMMAND: invalid choice: '{argv[0]}' (choose from "
                     f"{', '.join(map(repr, COMMANDS))}); did you mean: single {_shell_word(argv[0])}")
    args = parser.parse_args(argv)
    command = commands[args.command]
    if getattr(args, "tempo", False) and args.output == STANDARD_OUTPUT:
        command.error("--tempo prints on standard output: the result needs -o FILE")
    if getattr(args, "click", None) and args.audio == STANDARD_INPUT:
        command.error("--click reads the audio a second time: it needs a file, not standard input")
    try:
        return settled(args, defaults)
    except TrackerError as error:  # bar lengths that are not numbers
        command.error(str(error))


def settled(args, defaults):
    """The Options, the core's defaults changed only where the command line
    gave a value."""
    given = {name: value for name, value in (("min_bpm", args.min_bpm), ("max_bpm", args.max_bpm)) if value is not None}
    if args.onsets:
        given["activation"] = beatcore.ACTIVATION_ONSETS
    if args.downbeats:
        given["bars"] = True
    if args.format == "json":  # the one format that lists the tempo's levels
        given["tempo_candidates"] = True
    if args.beats_per_bar is not None:
        given.update(bars=True, beats_per_bar=binding.bar_lengths(args.beats_per_bar))
    if args.grid:
        given["grid"] = True
    batch = args.command == "batch"
    return Options(
        command=args.command, audio=tuple(args.audio) if batch else args.audio, output=args.output,
        output_format=FORMATS[args.format], tracker=defaults._replace(**given),
        **({"recursive": args.recursive, "skip_existing": args.skip_existing, "overwrite": args.overwrite,
            "jobs": args.jobs, "manifest": args.manifest, "shard": args.shard, "scheduler": args.scheduler}
           if batch else {"tempo": args.tempo, "click": args.click, "plot": args.plot}))


def _names_audio(path):
    from .batch import AUDIO_EXTENSIONS, VIDEO_EXTENSIONS
    return os.path.isfile(path) or os.path.splitext(path)[1].lower() in AUDIO_EXTENSIONS + VIDEO_EXTENSIONS


def _shell_word(text):
    """text as a shell would need it typed."""
    if os.name == "nt":
        return f'"{text}"' if any(c in text for c in " \t&|<>^") else text
    import shlex  # here: only this hint needs it
    return shlex.quote(text)


# --- The parser (argparse is imported only where one is built or used) ---------

def positive_int(text):
    import argparse
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number of at least 1, got '{text}'")
    return value


def shard(text):
    """I/N, 0 <= I < N."""
    import argparse
    from .batch import Shard
    index, _, count = text.partition("/")
    try:
        value = Shard(int(index), int(count))
    except ValueError:
        value = None
    if value is None or not 0 <= value.index < value.count:
        raise argparse.ArgumentTypeError(f"expected I/N with 0 <= I < N (such as 0/4), got '{text}'")
    return value


def _epilog(example):
    return f"example:\n  {PROG} {example}\n\n{STATUS_HELP}\n{DOCS_HELP}"


def build_parser(defaults):
    """The parser, and its commands' parsers by name (for their usage errors);
    defaults: the core's beatcore.Options, which its help shows (the core is
    loaded, so --version tells its version too)."""
    import argparse
    parser = argparse.ArgumentParser(
        prog=PROG, description=DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=format_help() + "\n\n" + _epilog("single -o song.beats song.mp3"))
    parser.add_argument("--version", action="version", version=f"{PROG} {VERSION} (tracker core {beatcore.version()})",
                        help="print the front's and the core's versions")
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--min-bpm", type=float, metavar="BPM",
                        help=f"slowest tempo considered (default {defaults.min_bpm:g})")
    common.add_argument("--max-bpm", type=float, metavar="BPM",
                        help=f"fastest tempo considered (default {defaults.max_bpm:g})")
    common.add_argument("--onsets", action="store_true",
                        help="take the beats from the onsets instead of the network: faster, weaker")
    common.add_argument("--downbeats", action="store_true",
                        help="also number each beat in its bar (1 on the downbeat) and find the meter")
    common.add_argument("--beats-per-bar", metavar="B[,B...]",
                        help="bar lengths considered (default "
                             f"{','.join(map(str, defaults.beats_per_bar))}); implies --downbeats")
    common.add_argument("--grid", action="store_true",
                        help="place the beats on a constant grid where the music keeps one (played to a "
                             "click); a note names each stretch where the tempo drifts")
    common.add_argument("-f", "--format", choices=FORMATS, default=DEFAULT_FORMAT,
                        help=f"what the result looks like (default {DEFAULT_FORMAT}; see {PROG} --help)")
    subparsers = parser.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                       title="commands (COMMAND --help tells more)")

    single = subparsers.add_parser(
        "single", parents=[common], formatter_class=argparse.RawDescriptionHelpFormatter,
        help="single [-o OUTPUT] [--tempo] AUDIO: analyse one file",
        description="Analyses one audio file and writes its beats to OUTPUT, or to standard output.",
        epilog=_epilog("single --downbeats -f csv -o song.csv song.flac"))
    single.add_argument("-o", "--output", metavar="OUTPUT",
                        help='file to write the beats to (default, or "-": standard output)')
    single.add_argument("--tempo", action="store_true",
                        help="print the global tempo in BPM on standard output (alone, without -o)")
    single.add_argument("--click", metavar="FILE.wav",
                        help="also write the audio with a click on every beat, to check by ear")
    single.add_argument("--plot", metavar="FILE.svg",
                        help="also draw the waveform, the activations, the beats and the tempo into an "
                             "SVG file, to check by eye (any browser shows it)")
    single.add_argument("audio", metavar="AUDIO", help='audio file to analyse ("-": standard input)')

    batch = subparsers.add_parser(
        "batch", parents=[common], formatter_class=argparse.RawDescriptionHelpFormatter,
        help="batch AUDIO... [-o DIR] [-j N]: analyse many files, N at a time",
        description="Analyses audio files N at a time and writes <name>.beats (or the format's\n"
                    "extension) for each; progress and a summary go to standard error.",
        epilog=_epilog("batch -r music/ -o beats/ --skip-existing"))
    batch.add_argument("audio", metavar="AUDIO", nargs="+", help="audio files, or folders of them")
    batch.add_argument("-o", "--output", metavar="DIR",
                       help="folder for the results, created when missing (default: beside each input)")
    batch.add_argument("-r", "--recursive", action="store_true", help="take the folders' subfolders too")
    existing = batch.add_mutually_exclusive_group()
    existing.add_argument("--skip-existing", action="store_true", help="leave out inputs whose result exists")
    existing.add_argument("--overwrite", action="store_true",
                          help="replace existing results (only files that hold beats or nothing)")
    batch.add_argument("-j", "--jobs", metavar="N", type=positive_int, default=os.cpu_count() or 1,
                       help="files analysed at a time (default: the cores, here %(default)s)")
    batch.add_argument("--manifest", metavar="FILE.jsonl", help="append a JSON line per finished input")
    batch.add_argument("--shard", metavar="I/N", type=shard,
                       help="take every N-th input from the I-th on (from 0): one of N runs")
    batch.add_argument("--scheduler", metavar="ADDRESS",
                       help="run on the Dask cluster at ADDRESS (tcp://HOST:PORT); needs python3-distributed")
    return parser, {"single": single, "batch": batch}
