#!/usr/bin/env bash
# Installs, through apt-get, whatever the build and the tests need that this
# Debian machine lacks. Does nothing when everything is there.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config  # build (asan preset uses clang)
  libsndfile1-dev libsoxr-dev libkissfft-dev  # tracker core: decoding, resampling, FFT
  libavutil-dev libeigen3-dev               # tracker core: the beat network (FFT, matrix products)
  libgtest-dev                              # unit tests
  mingw-w64 wine wine64                     # Windows build of the launcher, tested under Wine
  python3                                   # the tracker's front
)
command -v python >/dev/null 2>&1 || packages+=(python-is-python3)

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
