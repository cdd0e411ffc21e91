#!/usr/bin/env bash
# Builds the FFmpeg the tracker core links, from Debian's own source package
# of this release: static libraries, audio decoding only, no programs,
# network or external libraries.
#     scripts/ffmpeg.sh linux     for this machine, position-independent, for libbeatcore.so
#     scripts/ffmpeg.sh windows   for Windows x86-64, cross-built with mingw-w64
# The core then loads none of the video codecs, and none of the hundred-odd
# shared libraries they bring, which Debian's own libavcodec would. Prints
# the installed prefix (include/, lib/, lib/pkgconfig/, share/licenses/) as
# its only line on standard output; progress goes to standard error.
#
# The result is cached outside the clone, in
#   ${TRACKBEATS_CACHE:-${XDG_CACHE_HOME:-~/.cache}/trackbeats}/ffmpeg-<target>-x86_64-<version>-<key>
# where <key> hashes this script and the versions of the tools that compile
# it, so a second run costs nothing; the checked source package is kept
# beside it (ffmpeg-source-<version>) for the other target. Both are built in
# a temporary folder beside and renamed into place when complete: a failed
# run leaves nothing behind. Runs unattended (CI: root, no terminal); uses
# CMAKE_BUILD_PARALLEL_LEVEL or every core. Needs the network only when it
# fetches the source.
set -euo pipefail

prog=ffmpeg.sh
fail() { echo "$prog: error: $*" >&2; exit 1; }
say() { echo "$prog: $*" >&2; }

target=${1:-}
case $target in
  linux)
    arch=$(uname -m)
    compilers=(gcc g++)
    # The toolchain pieces whose versions go into the cache key.
    toolchain_packages=(gcc g++ binutils libc6-dev nasm)
    install_hint="run scripts/install-deps.sh (apt-get install gcc nasm make dpkg-dev xz-utils)"
    ;;
  windows)
    arch=x86_64
    host=x86_64-w64-mingw32
    compilers=("$host-gcc-posix" "$host-g++-posix")
    toolchain_packages=(gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 nasm)
    install_hint="run scripts/install-deps.sh --all (apt-get install mingw-w64 nasm make dpkg-dev xz-utils)"
    ;;
  *)
    echo "usage: $0 linux|windows" >&2
    exit 2
    ;;
esac

# What the tracker core reads: the demuxers, decoders and parsers for WAV
# (also RF64, W64), AIFF, CAF, AU, FLAC, Ogg Vorbis/Opus/FLAC, MP3, AAC (raw
# and in MP4/M4A), ALAC, WMA in ASF, WavPack, Monkey's Audio, and the sound of
# videos in MP4, Matroska and WebM (AC-3, E-AC-3, DTS besides the above).
demuxers=aac,ac3,aiff,ape,asf,au,caf,dts,eac3,flac,matroska,mov,mp3,ogg,w64,wav,wv
decoders='pcm_*,adpcm_ima_qt,adpcm_ima_wav,adpcm_ms,gsm_ms,flac,vorbis,opus,mp1,mp1float,mp2,mp2float,mp3,mp3float,aac,aac_fixed,aac_latm,alac,wmav1,wmav2,wmapro,wmalossless,wmavoice,wavpack,ape,ac3,eac3,dca'
parsers=aac,aac_latm,ac3,dca,flac,mpegaudio,opus,vorbis

require_tools() {
  local tool
  for tool in "${compilers[0]}" nasm make apt-get apt-cache dpkg-source xz sha256sum; do
    command -v "$tool" >/dev/null 2>&1 || fail "'$tool' is missing: $install_hint"
  done
}

# The version of Debian's FFmpeg that apt would install here, read from the
# machine's package indexes (no network): the source of libavcodec-dev; where
# the indexes have been cleared, that of an installed FFmpeg package.
ffmpeg_source_version() {
  local candidate source
  candidate=$(apt-cache policy libavcodec-dev 2>/dev/null | awk '$1 == "Candidate:" { print $2 }')
  if [ -z "$candidate" ] || [ "$candidate" = "(none)" ]; then
    source=$(dpkg-query -W -f='${source:Package} ${source:Version}\n' 2>/dev/null | awk '$1 == "ffmpeg" { print $2; exit }')
    [ -n "$source" ] || fail "apt's package indexes list no FFmpeg (libavcodec-dev): run apt-get update"
    echo "$source"
    return
  fi
  # "Source: ffmpeg (VERSION)" where a binary-only rebuild changed the version.
  source=$(apt-cache show "libavcodec-dev=$candidate" 2>/dev/null \
    | awk '$1 == "Source:" && $3 != "" { gsub(/[()]/, "", $3); print $3; exit }')
  echo "${source:-$candidate}"
}

cache_key() {
  { cat "$0"; dpkg-query -W -f='${Package} ${Version}\n' "${toolchain_packages[@]}"; "${compilers[0]}" --version; } \
    | sha256sum | cut -c1-12
}

# apt-get run against a private source list and private index folder: deb-src
# entries made from the machine's own Debian entries (same URIs, suites and
# keys), so the system's apt configuration is left as it is.
private_apt() {
  apt-get -q -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/sources.d" \
    -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache" \
    -o APT::Sandbox::User="$(id -un)" "$@"
}

# The machine's own entries for this Debian release (same URIs, suites and
# keys), turned into deb-src: deb822 stanzas from *.sources ...
deb822_source_entries() {
  local files=(/etc/apt/sources.list.d/*.sources)
  [ -e "${files[0]}" ] || return 0
  awk -v release="$release" '
    BEGIN { RS = ""; ORS = "\n\n" }
    /(^|\n)Types:[^\n]*deb([ \t]|\n|$)/ && $0 ~ "\nSuites:[ \t]*" release "([ \t-]|\n|$)" \
        && !/(^|\n)Enabled:[ \t]*no/ {
      sub(/Types:[^\n]*/, "Types: deb-src"); print
    }' "${files[@]}"
}

# ... and one-line entries from sources.list and *.list (options in [ ] skipped).
one_line_source_entries() {
  local list
  for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$list" ] || continue
    awk -v release="$release" '
      $1 == "deb" {
        for (i = 2; i <= NF && $i ~ /^\[/; i++) while ($i !~ /\]$/) i++
        if ($(i + 1) ~ "^" release "(-|$)") { $1 = "deb-src"; print }
      }' "$list"
  done
}

# Downloads Debian's source package of FFmpeg at version into the current folder.
download_source() {
  local version=$1 entries=$apt_dir/sources.d/debian-src
  mkdir -p "$apt_dir/sources.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  deb822_source_entries >"$entries.sources"
  one_line_source_entries >"$entries.list"
  [ -s "$entries.sources" ] || [ -s "$entries.list" ] \
    || fail "no $release entries in /etc/apt/sources.list or /etc/apt/sources.list.d to make a deb-src entry from"
  say "fetching Debian's source package ffmpeg $version"
  logged "apt-get update of the Debian source indexes (is the network up?)" private_apt update --error-on=any
  logged "downloading Debian's source package ffmpeg=$version (apt-get source)" \
    private_apt source --download-only "ffmpeg=$version"
}

# Checks every file the .dsc lists against its SHA-256 there.
verify_against_dsc() {
  local dsc=$1 listed
  listed=$(awk '/^Checksums-Sha256:/ { on = 1; next } on && /^ / { print $1 "  " $3; next } { on = 0 }' "$dsc")
  [ -n "$listed" ] || fail "$dsc lists no SHA-256 checksums"
  (cd "$(dirname "$dsc")" && sha256sum --quiet -c - <<<"$listed" >&2) \
    || fail "the downloaded source does not match the SHA-256 in $dsc"
}

# The target's own options: its compilers and its threads, which FFmpeg
# needs for its one-time initialisations when files are decoded in parallel.
target_options() {
  case $target in
    linux) echo --enable-pic --enable-pthreads ;;  # linked into a shared library
    windows) echo --target-os=mingw32 --arch=x86_64 --enable-cross-compile --cross-prefix="$host-" \
                  --enable-w32threads ;;
  esac
}

configure_ffmpeg() {
  local source_dir=$1 prefix=$2
  # shellcheck disable=SC2046  # target_options gives words without spaces
  "$source_dir/configure" --prefix="$prefix" $(target_options) \
    --cc="${compilers[0]}" --cxx="${compilers[1]}" \
    --enable-static --disable-shared --disable-programs --disable-doc --disable-debug \
    --disable-autodetect --disable-network \
    --disable-everything --disable-avdevice --disable-avfilter --disable-swscale --disable-postproc \
    --enable-protocol=file,pipe --enable-demuxer="$demuxers" --enable-decoder="$decoders" \
    --enable-parser="$parsers" --enable-swresample \
    --enable-muxer=wav --enable-encoder=pcm_s16le  # the click track the core writes
}

# Runs a step with its output in the build log; on failure shows the log's
# end and keeps the log where it can be read.
logged() {
  local step=$1
  shift
  "$@" >>"$work/build.log" 2>&1 && return
  tail -n 15 "$work/build.log" >&2
  cp "$work/build.log" "$cache_root/ffmpeg-$target-build.log"
  fail "$step failed; the whole log is $cache_root/ffmpeg-$target-build.log"
}

# The licences of what the libraries contain, for the package.
copy_licences() {
  local source_dir=$1 prefix=$2
  mkdir -p "$prefix/share/licenses/ffmpeg"
  cp "$source_dir/LICENSE.md" "$source_dir/COPYING.LGPLv2.1" "$source_dir/debian/copyright" \
    "$prefix/share/licenses/ffmpeg/"
}

# The folder holding Debian's source package of FFmpeg at version (the .dsc
# and its archives), downloaded and checked once for both targets.
source_package() {
  local version=$1 folder=$cache_root/ffmpeg-source-${1#*:}
  if [ ! -d "$folder" ]; then
    mkdir "$work/download"
    (cd "$work/download" && download_source "$version")
    verify_against_dsc "$(dsc_in "$work/download")"
    mv -T "$work/download" "$folder" 2>/dev/null || [ -d "$folder" ] \
      || fail "cannot move the source package into $folder"
  fi
  echo "$folder"
}

dsc_in() {
  local dsc
  dsc=$(echo "$1"/ffmpeg_*.dsc)
  [ -f "$dsc" ] || fail "no ffmpeg_*.dsc in $1"
  echo "$dsc"
}

require_tools
version=$(ffmpeg_source_version)
upstream=${version#*:}
cache_root=${TRACKBEATS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/trackbeats}
prefix=$cache_root/ffmpeg-$target-$arch-$upstream-$(cache_key)
if [ -d "$prefix" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache_root"
work=$(mktemp -d "$cache_root/.ffmpeg-$target-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
apt_dir=$work/apt
release=$(. /etc/os-release && echo "$VERSION_CODENAME")
started=$SECONDS

source_folder=$(source_package "$version")
dsc=$(dsc_in "$source_folder")
verify_against_dsc "$dsc"
# Unpacked with Debian's patches applied. Its checksums were checked above,
# and apt checked the .dsc against the signed source index.
logged "unpacking the source package" dpkg-source --no-check -x "$dsc" "$work/source"

say "building FFmpeg $upstream for $target $arch (this takes a minute or two once)"
mkdir "$work/build"
cd "$work/build"
logged "configuring FFmpeg" configure_ffmpeg "$work/source" "$prefix"
logged "compiling FFmpeg" make -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
logged "installing FFmpeg" make install DESTDIR="$work/stage"
rm -r "$work/stage$prefix/share/ffmpeg"  # examples
copy_licences "$work/source" "$work/stage$prefix"

# Complete: move it into place. Another run may have finished first; its
# result is as good as ours.
mv -T "$work/stage$prefix" "$prefix" 2>/dev/null || [ -d "$prefix" ] \
  || fail "cannot move the build into $prefix"
say "FFmpeg for $target built in $((SECONDS - started)) s: $prefix"
echo "$prefix"
