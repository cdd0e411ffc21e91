#!/usr/bin/env python3
"""Tracker memory: peak resident memory of `python DBNBeatTracker.py single`
(and with --downbeats) on a generated one-hour 44.1 kHz stereo song (about
640 MB of WAV), which the core must analyse in bounded memory.

    python bench/tracker_memory.py [--bin build/default/bin] [--runs 1] [--keep DIR] [--onsets]

Prints the peak RSS (target: under 100 MB), the wall and CPU time, and the
ratio of peak memory to the file's size. Standard library only; run on demand.
"""

import tracker_speed as bench

CLIP_S = 60  # one minute of song, written REPEATS times in a row
REPEATS = 60
TARGET_PEAK_BYTES = 100 * 1000 * 1000


def main():
    args = bench.parse_arguments(__doc__.split("\n\n")[0], default_runs=1)
    folder, clean_up = bench.work_folder(args)
    try:
        wav = folder / "song-1h.wav"
        if not wav.exists():
            bench.generate(bench.CLIP_KIND, wav, bench.CLIP_BPM, CLIP_S, "--repeat", str(REPEATS))
        audio_s = bench.audio_seconds(wav)
        file_bytes = wav.stat().st_size
        python = bench.python_interpreter(args.python)
        runs, bars = bench.Runs("DBNBeatTracker.py"), bench.Runs("  --downbeats")
        activation = ("--onsets",) if args.onsets else ()
        output = folder / "song-1h.tracked"
        for _ in range(args.runs):
            for measured, options in ((runs, activation), (bars, (*activation, "--downbeats"))):
                wall, cpu, peak, _ = bench.measure(bench.tracker_command(python, args.bin, wav, output, *options),
                                                   {args.cpu})
                measured.add(wall, cpu, peak, bench.count_lines(output))
    finally:
        clean_up()

    print(f"{audio_s / 60:.0f} min of {bench.CLIP_RATE_HZ / 1000:g} kHz {bench.CLIP_CHANNELS}-channel WAV "
          f"({file_bytes / bench.MIB:.0f} MiB), one core:")
    print(runs.line(audio_s))
    print(bars.line(audio_s))
    for label, measured in (("", runs), (" with --downbeats", bars)):
        peak = max(measured.peaks)
        print(f"peak RSS{label} is {peak / file_bytes:.3f}x the file's size; target under "
              f"{TARGET_PEAK_BYTES / 1e6:.0f} MB: {bench.verdict(peak < TARGET_PEAK_BYTES)} ({peak / 1e6:.1f} MB)")


if __name__ == "__main__":
    main()
