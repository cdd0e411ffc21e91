#!/usr/bin/env bash
# Installs, through apt-get, whatever this Debian machine lacks to build and
# run trackbeats natively, or, with --all, everything the tests need too
# (sanitizer build, the ffmpeg command for test audio, the Windows build under
# Wine, the Vamp plugin). Does nothing when everything is there.
#     scripts/install-deps.sh [--all]
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config                               # build
  dpkg-dev xz-utils nasm make                                    # tracker core: FFmpeg (decoding, resampling, FFT), from its Debian source
  libeigen3-dev                                                  # tracker core: the beat network's matrix products
  libgtest-dev                                                   # unit tests (built with the default preset)
  python3                                                        # the tracker's front
)
command -v python >/dev/null 2>&1 || packages+=(python-is-python3)
if [ "${1:-}" = --all ]; then
  packages+=(
    clang libclang-rt-14-dev     # asan preset
    ffmpeg                       # encodes the tests' audio in every format
    python3-distributed          # batch --scheduler: its tests start a Dask cluster
    chromium                     # --plot: its test renders the SVG in a real browser
    mingw-w64 wine wine64        # Windows build, tested under Wine
    vamp-plugin-sdk vamp-examples # vamp preset: the Vamp SDK, and vamp-simple-host for its tests
  )
elif [ $# -gt 0 ]; then
  echo "usage: $0 [--all]" >&2
  exit 2
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' \
    || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
