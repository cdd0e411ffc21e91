#!/usr/bin/env bash
# Builds FFmpeg for Windows x86-64 from Debian's own source package, the same
# version as the FFmpeg the Linux build links (libavcodec-dev), with mingw-w64:
# static libraries, audio decoding only, no programs, network or external
# libraries. Prints the installed prefix (include/, lib/, lib/pkgconfig/,
# share/licenses/) as its only line on standard output; progress goes to
# standard error.
#
# The result is cached outside the clone, in
#   ${TRACKBEATS_CACHE:-${XDG_CACHE_HOME:-~/.cache}/trackbeats}/ffmpeg-windows-x86_64-<version>-<key>
# where <key> hashes this script and the versions of the tools that compile
# it, so a second run costs nothing. It is built in a temporary folder beside
# and renamed into place when complete: a failed run leaves nothing behind.
# Runs unattended (CI: root, no terminal); uses CMAKE_BUILD_PARALLEL_LEVEL or
# every core. Needs the network only when it builds.
set -euo pipefail

prog=ffmpeg-windows.sh
fail() { echo "$prog: error: $*" >&2; exit 1; }
say() { echo "$prog: $*" >&2; }

host=x86_64-w64-mingw32
# The toolchain pieces whose versions go into the cache key.
toolchain_packages=(gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 nasm)

# What the tracker core reads: the demuxers, decoders and parsers for WAV
# (also RF64, W64), AIFF, CAF, AU, FLAC, Ogg Vorbis/Opus/FLAC, MP3, AAC (raw
# and in MP4/M4A), ALAC, WMA in ASF, WavPack, Monkey's Audio, and the sound of
# videos in MP4, Matroska and WebM (AC-3, E-AC-3, DTS besides the above).
demuxers=aac,ac3,aiff,ape,asf,au,caf,dts,eac3,flac,matroska,mov,mp3,ogg,w64,wav,wv
decoders='pcm_*,adpcm_ima_qt,adpcm_ima_wav,adpcm_ms,gsm_ms,flac,vorbis,opus,mp1,mp1float,mp2,mp2float,mp3,mp3float,aac,aac_fixed,aac_latm,alac,wmav1,wmav2,wmapro,wmalossless,wmavoice,wavpack,ape,ac3,eac3,dca'
parsers=aac,aac_latm,ac3,dca,flac,mpegaudio,opus,vorbis

require_tools() {
  local tool
  for tool in "$host-gcc-posix" nasm make apt-get dpkg-source sha256sum; do
    command -v "$tool" >/dev/null 2>&1 \
      || fail "'$tool' is missing: run scripts/install-deps.sh --all (apt-get install mingw-w64 nasm make dpkg-dev)"
  done
}

# The Debian source version of the FFmpeg the Linux build uses.
ffmpeg_source_version() {
  dpkg-query -W -f='${source:Version}' libavcodec-dev 2>/dev/null \
    || fail "libavcodec-dev is not installed: run scripts/install-deps.sh (the Windows build uses the same FFmpeg version)"
}

cache_key() {
  { cat "$0"; dpkg-query -W -f='${Package} ${Version}\n' "${toolchain_packages[@]}"; } \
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
fetch_source() {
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

configure_ffmpeg() {
  local source_dir=$1 prefix=$2
  "$source_dir/configure" --prefix="$prefix" \
    --target-os=mingw32 --arch=x86_64 --enable-cross-compile --cross-prefix="$host-" \
    --cc="$host-gcc-posix" --cxx="$host-g++-posix" \
    --enable-static --disable-shared --disable-programs --disable-doc --disable-debug \
    --disable-autodetect --disable-network --enable-w32threads \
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
  cp "$work/build.log" "$cache_root/ffmpeg-windows-build.log"
  fail "$step failed; the whole log is $cache_root/ffmpeg-windows-build.log"
}

# The licences of what the libraries contain, for the package.
copy_licences() {
  local source_dir=$1 prefix=$2
  mkdir -p "$prefix/share/licenses/ffmpeg"
  cp "$source_dir/LICENSE.md" "$source_dir/COPYING.LGPLv2.1" "$source_dir/debian/copyright" \
    "$prefix/share/licenses/ffmpeg/"
}

require_tools
version=$(ffmpeg_source_version)
upstream=${version#*:}
cache_root=${TRACKBEATS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/trackbeats}
prefix=$cache_root/ffmpeg-windows-x86_64-$upstream-$(cache_key)
if [ -d "$prefix" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache_root"
work=$(mktemp -d "$cache_root/.ffmpeg-windows-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
apt_dir=$work/apt
release=$(. /etc/os-release && echo "$VERSION_CODENAME")
started=$SECONDS

cd "$work"
fetch_source "$version"
dsc=$(echo "$work"/ffmpeg_*.dsc)
[ -f "$dsc" ] || fail "apt-get source left no .dsc in $work"
verify_against_dsc "$dsc"
# Unpacked with Debian's patches applied. Its checksums were checked above,
# and apt checked the .dsc against the signed source index.
logged "unpacking the source package" dpkg-source --no-check -x "$dsc" "$work/source"

say "building FFmpeg $upstream for Windows x86-64 (this takes a few minutes once)"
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
say "FFmpeg for Windows built in $((SECONDS - started)) s: $prefix"
echo "$prefix"
