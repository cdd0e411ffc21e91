#!/usr/bin/env bash
# Quick start: installs whatever this Debian machine lacks, builds the default
# preset, generates an example song and has trackbeats find its beats, run
# from the build's bin folder as users run it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

example_bpm=120
example_seconds=30
beats_shown=8

scripts/install-deps.sh
cmake --preset default
cmake --build --preset default

bin_dir=$root/build/default/bin
example_dir=$root/build/default/example
mkdir -p "$example_dir/generated"
clip=$example_dir/generated/song.wav  # the generator puts the true beats beside it, as song.beats
beats=$example_dir/song.beats
python tools/beatsynth.py song "$clip" --bpm "$example_bpm" --seconds "$example_seconds"

rm -f "$beats"
(cd "$bin_dir" && ./trackbeats "$clip" "$beats")
[ -f "$beats" ] || { echo "example.sh: error: trackbeats wrote no beats to '$beats'" >&2; exit 1; }

echo
echo "trackbeats found $(wc -l <"$beats") beats in ${clip#"$root"/} (a ${example_seconds} s song at ${example_bpm} BPM)"
echo "and wrote them to ${beats#"$root"/}; the first $beats_shown, in seconds:"
head -n "$beats_shown" "$beats"
