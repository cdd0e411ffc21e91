#!/usr/bin/env python3
"""Tracker speed: `python DBNBeatTracker.py single` (and with --downbeats)
against `aubiotrack` (aubio's fastest tracker) and `aubio beat` on the same
generated 3-minute 44.1 kHz stereo song, in the same run.

    python bench/tracker_speed.py [--bin build/default/bin] [--runs 5] [--keep DIR] [--cores N] [--onsets]
                                  [--python /usr/bin/python3]

Prints each program's median wall time over the runs (the whole process: the
tracker's figure includes starting Python), how many times faster than real
time that is, its CPU time and its peak resident memory, and the ratios.
Beside them, the start-up: the interpreter's bare start (`python -c pass`),
`python -c 'import beatcore'`, within one process the import, the loading
of the core library and the first analysis, each timed on its own, and what
the front adds to the binding: `single -o` on a 3-second clip against a bare
script that imports beatcore and analyses the same clip.
All run pinned to one core; with --cores N the tracker may use N (its beat
network shares its work among up to 4 threads). The tracker runs under
Debian's /usr/bin/python3 unless --python names another interpreter; the
report names it. Debian's aubio-tools is installed through apt-get
when aubio is missing. Standard library only; run on demand, never by CTest.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BEATSYNTH = ROOT / "tools" / "beatsynth.py"

CLIP_KIND = "song"
CLIP_BPM = 128
CLIP_S = 180
CLIP_RATE_HZ = 44100
CLIP_CHANNELS = 2
SHORT_CLIP_S = 3  # for the front's own cost, which the analysis of a short clip hardly hides
DEFAULT_RUNS = 5
DEBIAN_PYTHON = Path("/usr/bin/python3")  # the interpreter a Debian user has
TARGET_REAL_TIME_FACTOR = 100  # at least this many times faster than the music lasts
# At most this share of aubiotrack's wall time: the learned activation (the
# default) on one core and on four...
TARGET_AUBIOTRACK_RATIO = {1: 0.8, 4: 0.5}
# ...and the onsets alone (--onsets).
TARGET_ONSETS_AUBIOTRACK_RATIO = 0.8
TARGET_DOWNBEATS_RATIO = 2.0  # --downbeats at most this many times the time of the beats alone
KIB = 1024
MIB = 1024 * 1024


def generate(kind, wav, bpm, seconds, *extra):
    """A clip from beatsynth, at CLIP_RATE_HZ with CLIP_CHANNELS identical channels."""
    subprocess.run([sys.executable, str(BEATSYNTH), kind, str(wav), "--bpm", str(bpm),
                    "--seconds", str(seconds), "--rate", str(CLIP_RATE_HZ),
                    "--channels", str(CLIP_CHANNELS), *extra], check=True)
    return wav


def audio_seconds(wav):
    import wave
    with wave.open(str(wav)) as clip:
        return clip.getnframes() / clip.getframerate()


def cores_from(first, count):
    """`count` of the CPUs this process may use, from `first` on."""
    return set(sorted(c for c in os.sched_getaffinity(0) if c >= first)[:count]) or {first}


def measure(command, cpus, cwd=None):
    """Runs command pinned to a set of CPUs; returns (wall s, CPU s, peak RSS bytes, stdout).
    The child is reaped with wait4, which reports that child's own resource use."""
    with tempfile.TemporaryFile() as errors:
        started = time.perf_counter()
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=errors, cwd=cwd,
                                   preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        stdout = process.stdout.read()
        process.stdout.close()
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - started
        process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != 0:
            errors.seek(0)
            reason = errors.read().decode(errors="replace").strip()
            sys.exit(f"{Path(sys.argv[0]).name}: error: {command[0]} failed ({process.returncode}): {reason}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss * KIB, stdout


class Runs:
    """The measurements of one program over several runs."""

    def __init__(self, name):
        self.name = name
        self.walls, self.cpus, self.peaks = [], [], []
        self.beats = 0

    def add(self, wall, cpu, peak, beats):
        self.walls.append(wall)
        self.cpus.append(cpu)
        self.peaks.append(peak)
        self.beats = beats

    def wall(self):
        return statistics.median(self.walls)

    def line(self, audio_s):
        return (f"{self.name:<18} {self.wall():7.3f} s  {audio_s / self.wall():7.1f}x real time  "
                f"CPU {statistics.median(self.cpus):6.3f} s  peak RSS {max(self.peaks) / MIB:6.1f} MiB  "
                f"{self.beats} beats")


def ensure_aubio():
    if shutil.which("aubio"):
        return
    print("aubio is missing: installing Debian's aubio-tools", file=sys.stderr)
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    subprocess.run(sudo + ["apt-get", "install", "-y", "-q", "--no-install-recommends", "aubio-tools"],
                   check=True, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def python_interpreter(chosen=None):
    """The interpreter to run the tracker with: chosen, else Debian's
    /usr/bin/python3, else the one `python` on PATH runs. Asked rather than
    taken from PATH, since PATH may hold a version manager's wrapper script,
    whose own start-up (a tenth of a second for pyenv's) is no part of the
    tracker's time."""
    if chosen is None and DEBIAN_PYTHON.is_file():
        return str(DEBIAN_PYTHON)
    python = chosen or shutil.which("python") or sys.exit("tracker_speed.py: error: no `python` on PATH")
    found = subprocess.run([python, "-c", "import sys; print(sys.executable)"],
                           capture_output=True, text=True, check=True)
    return found.stdout.strip() or python


def python_version(python):
    found = subprocess.run([python, "-c", "import sys; print(sys.version.split()[0])"],
                           capture_output=True, text=True, check=True)
    return found.stdout.strip()


# Run by the interpreter under test: the start-up's parts, each on its own
# clock, printed as JSON. The core is loaded when a tracker first needs it;
# beatcore.core_library() loads it alone where the binding has it.
STARTUP_PROBE = """
import json, sys, time
sys.path.insert(0, sys.argv[1])
started = time.perf_counter()
import beatcore
imported = time.perf_counter()
load = getattr(beatcore, "core_library", None)
if load:
    load()
loaded = time.perf_counter()
with beatcore.Tracker() as tracker:
    beats = len(tracker.track(sys.argv[2]).beats)
analysed = time.perf_counter()
print(json.dumps({"import": imported - started, "load": loaded - imported,
                  "first analysis": analysed - loaded, "beats": beats}))
"""

# Run by the interpreter under test, as a whole process: the binding alone,
# as a bare script would use it on one file.
BINDING_ALONE = """
import sys
sys.path.insert(0, sys.argv[1])
import beatcore
with beatcore.Tracker() as tracker:
    tracker.track(sys.argv[2])
"""


class StartUp:
    """The start-up's parts over several runs, each a list of seconds."""

    PARTS = ("bare start", "import process", "import", "load", "first analysis", "front process", "binding process")

    def __init__(self):
        self.seconds = {part: [] for part in self.PARTS}

    def measure(self, python, bin_dir, wav, short_wav, output, cpus):
        self.seconds["bare start"].append(measure([python, "-c", "pass"], cpus)[0])
        self.seconds["front process"].append(measure(tracker_command(python, bin_dir, short_wav, output), cpus)[0])
        self.seconds["binding process"].append(measure([python, "-c", BINDING_ALONE, str(bin_dir), str(short_wav)],
                                                       cpus)[0])
        self.seconds["import process"].append(
            measure([python, "-c", "import beatcore"], cpus, cwd=bin_dir)[0])
        probe = json.loads(measure([python, "-c", STARTUP_PROBE, str(bin_dir), str(wav)], cpus)[3])
        for part in ("import", "load", "first analysis"):
            self.seconds[part].append(probe[part])

    def median(self, part):
        return statistics.median(self.seconds[part])

    def lines(self, aubiotrack_s):
        bare = self.median("bare start")
        yield (f"bare start (python -c pass) {bare:.3f} s; `python -c 'import beatcore'` "
               f"{self.median('import process'):.3f} s as a whole process ({self.median('import process') - bare:+.3f} s)")
        yield (f"in one process: import beatcore {self.median('import'):.3f} s, loading the core "
               f"{self.median('load'):.3f} s, the first analysis {self.median('first analysis'):.3f} s "
               f"({self.median('first analysis') / aubiotrack_s:.2f}x aubiotrack's whole process)")
        front, binding = self.median("front process"), self.median("binding process")
        yield (f"on a {SHORT_CLIP_S} s clip: `single -o` {front:.3f} s as a whole process, a bare script "
               f"analysing it through beatcore {binding:.3f} s: the front adds {front - binding:+.3f} s")


def tracker_command(python, bin_dir, wav, output, *options):
    return [python, str(bin_dir / "DBNBeatTracker.py"), "single", *options, "-o", str(output), str(wav)]


def count_lines(path):
    with open(path) as lines:
        return sum(1 for _ in lines)


def parse_arguments(description, default_runs=DEFAULT_RUNS):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--bin", type=Path, default=ROOT / "build" / "default" / "bin",
                        help="the build's bin folder (default: build/default/bin)")
    parser.add_argument("--runs", type=int, default=default_runs, help="runs per program (median)")
    parser.add_argument("--keep", type=Path, help="folder for the generated audio, kept afterwards")
    parser.add_argument("--cpu", type=int, default=min(os.sched_getaffinity(0)), help="core to pin to")
    parser.add_argument("--cores", type=int, default=1,
                        help="cores the tracker may use, from --cpu on (the peers always get one; default 1)")
    parser.add_argument("--onsets", action="store_true", help="run the tracker with --onsets")
    parser.add_argument("--python", help=f"the interpreter to run the tracker with (default: {DEBIAN_PYTHON}, "
                                         "else the `python` on PATH)")
    args = parser.parse_args()
    if not (args.bin / "DBNBeatTracker.py").is_file():
        parser.error(f"no DBNBeatTracker.py in {args.bin}: build first, or give --bin")
    return args


def work_folder(args):
    if args.keep:
        args.keep.mkdir(parents=True, exist_ok=True)
        return args.keep, lambda: None
    folder = Path(tempfile.mkdtemp(prefix="tracker-bench-"))
    return folder, lambda: shutil.rmtree(folder, ignore_errors=True)


def main():
    args = parse_arguments(__doc__.split("\n\n")[0])
    ensure_aubio()
    folder, clean_up = work_folder(args)
    try:
        wav = folder / "song-3min.wav"
        if not wav.exists():
            generate(CLIP_KIND, wav, CLIP_BPM, CLIP_S)
        short_wav = folder / f"song-{SHORT_CLIP_S}s.wav"
        if not short_wav.exists():
            generate(CLIP_KIND, short_wav, CLIP_BPM, SHORT_CLIP_S)
        audio_s = audio_seconds(wav)
        python = python_interpreter(args.python)
        ours, aubio, aubiotrack = Runs("DBNBeatTracker.py"), Runs("aubio beat"), Runs("aubiotrack")
        bars = Runs("  --downbeats")
        start_up = StartUp()
        activation = ("--onsets",) if args.onsets else ()
        output = folder / "song-3min.tracked"
        for _ in range(args.runs):  # interleaved, so that all see the same machine
            start_up.measure(python, args.bin, wav, short_wav, output, cores_from(args.cpu, args.cores))
            for runs, options in ((ours, activation), (bars, (*activation, "--downbeats"))):
                wall, cpu, peak, _ = measure(tracker_command(python, args.bin, wav, output, *options),
                                             cores_from(args.cpu, args.cores))
                runs.add(wall, cpu, peak, count_lines(output))
            for peer, command in ((aubio, ["aubio", "beat", str(wav)]), (aubiotrack, ["aubiotrack", "-i", str(wav)])):
                wall, cpu, peak, stdout = measure(command, {args.cpu})
                peer.add(wall, cpu, peak, len(stdout.splitlines()))
    finally:
        clean_up()

    print(f"{audio_s:.0f} s of {CLIP_RATE_HZ / 1000:g} kHz {CLIP_CHANNELS}-channel WAV, "
          f"median of {args.runs} runs, the tracker{' with --onsets' if args.onsets else ''} on {args.cores} "
          f"core(s) and the peers on one, "
          f"tracker run by {python} (Python {python_version(python)}):")
    for runs in (ours, bars, aubiotrack, aubio):
        print(runs.line(audio_s))
    for line in start_up.lines(aubiotrack.wall()):
        print(line)
    for peer in (aubiotrack, aubio):
        print(f"DBNBeatTracker.py takes {ours.wall() / peer.wall():.2f}x the wall time of {peer.name} with "
              f"{max(ours.peaks) / max(peer.peaks):.2f}x its peak memory")
    target_s = audio_s / TARGET_REAL_TIME_FACTOR
    ratio = (TARGET_ONSETS_AUBIOTRACK_RATIO if args.onsets
             else TARGET_AUBIOTRACK_RATIO.get(args.cores, TARGET_AUBIOTRACK_RATIO[4]))
    print(f"targets: under {target_s:.2f} s ({TARGET_REAL_TIME_FACTOR}x real time): "
          f"{verdict(ours.wall() < target_s)}; at most {ratio}x aubiotrack's time: "
          f"{verdict(ours.wall() <= ratio * aubiotrack.wall())}")
    print(f"--downbeats takes {bars.wall() / ours.wall():.2f}x the wall time of the beats alone and "
          f"{max(bars.peaks) / max(ours.peaks):.2f}x their peak memory; target at most "
          f"{TARGET_DOWNBEATS_RATIO}x: {verdict(bars.wall() <= TARGET_DOWNBEATS_RATIO * ours.wall())}")


def verdict(met):
    return "met" if met else "MISSED"


if __name__ == "__main__":
    main()
