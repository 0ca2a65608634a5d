#!/bin/sh
# Cross-builds, statically for 64-bit Windows, the two libraries kavrel-recover.exe needs beside
# the system's own: libjpeg-turbo (decoding, with its SIMD code) and libxml2 (the report).
# SHA-256 comes from Windows itself (bcrypt.dll), so no OpenSSL is built.
#
#   scripts/build-windows-deps.sh [FOLDER]    (FOLDER defaults to build-windows-deps)
#
# leaves the libraries and headers in FOLDER/prefix, for
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DKAVREL_WINDOWS_DEPS="$PWD/FOLDER/prefix"
#
# The sources are Debian's source packages, the same versions as the Linux build's libraries,
# fetched by apt-get source through a private apt configuration in FOLDER/apt: its own
# sources list (the system's archives, as deb-src entries), lists, cache and state. The system's
# sources, lists and cache are only read, never written. apt checks the archive's signed
# InRelease file against the system's keyring, the Sources index against the hashes in it,
# and each downloaded .dsc and tarball against the Sources index; dpkg-source then checks the
# tarballs against the .dsc's checksums as it unpacks them. (The uploader's own OpenPGP
# signature on the .dsc is checked only where the debian-keyring package is installed; the
# archive's signature already covers it.)
#
# Needs: apt-get and dpkg-source (dpkg-dev), the mingw-w64 compilers (gcc-mingw-w64-x86-64,
# g++-mingw-w64-x86-64), cmake, make and nasm (libjpeg-turbo's SIMD code). Runs as any user.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
folder=${1:-build-windows-deps}
mkdir -p "$folder"
folder=$(cd "$folder" && pwd)
prefix=$folder/prefix
apt=$folder/apt
jobs=$(nproc 2>/dev/null || echo 2)

for tool in apt-get dpkg-source x86_64-w64-mingw32-gcc-posix cmake make nasm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$0: $tool is missing; install dpkg-dev, gcc-mingw-w64-x86-64, g++-mingw-w64-x86-64," \
      "cmake, make and nasm (scripts/install-build-deps.sh does)" >&2
    exit 1
  fi
done

# The private apt configuration: every source of the system's own, deb822 (.sources) or
# one-line (.list), turned into a source-package entry for the same archive and suites.
rm -rf "$apt"
mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial" \
  "$apt/state" "$apt/preferences.d"
: >"$apt/sources.list"
for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$list" ] || continue
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$list" >>"$apt/sources.list"
done
for sources in /etc/apt/sources.list.d/*.sources; do
  [ -f "$sources" ] || continue
  sed 's/^Types:.*/Types: deb-src/' "$sources" >"$apt/sources.list.d/$(basename "$sources")"
done
cat >"$apt/apt.conf" <<CONF
Dir::Etc::SourceList "$apt/sources.list";
Dir::Etc::SourceParts "$apt/sources.list.d";
Dir::Etc::Preferences "$apt/preferences";
Dir::Etc::PreferencesParts "$apt/preferences.d";
Dir::State "$apt/state";
Dir::State::Lists "$apt/lists";
Dir::Cache "$apt/cache";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
Debug::NoLocking "true";
APT::Sandbox::User "$(id -un)";
CONF
export APT_CONFIG="$apt/apt.conf"

echo "== fetching the source packages"
apt-get -q update
rm -rf "$folder/src"
mkdir -p "$folder/src"
(cd "$folder/src" && apt-get -q source libjpeg-turbo libxml2)
jpeg_src=$(find "$folder/src" -mindepth 1 -maxdepth 1 -type d -name 'libjpeg-turbo-*')
xml_src=$(find "$folder/src" -mindepth 1 -maxdepth 1 -type d -name 'libxml2-*')

toolchain=$root/cmake/mingw-w64-x86_64.cmake
common="-DCMAKE_TOOLCHAIN_FILE=$toolchain -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$prefix"
rm -rf "$prefix" "$folder/build"

echo "== building libjpeg-turbo from $(basename "$jpeg_src")"
# shellcheck disable=SC2086
cmake -S "$jpeg_src" -B "$folder/build/jpeg" $common -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
  -DWITH_TURBOJPEG=OFF -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm >"$folder/jpeg.log"
cmake --build "$folder/build/jpeg" -j "$jobs" >>"$folder/jpeg.log"
cmake --install "$folder/build/jpeg" >>"$folder/jpeg.log"

echo "== building libxml2 from $(basename "$xml_src")"
# Only what a report writer needs: no network, compression, iconv (UTF-8 is built in) or
# Python; threads are Windows' own.
# shellcheck disable=SC2086
cmake -S "$xml_src" -B "$folder/build/xml" $common -DBUILD_SHARED_LIBS=OFF \
  -DLIBXML2_WITH_ICONV=OFF -DLIBXML2_WITH_ICU=OFF -DLIBXML2_WITH_LZMA=OFF \
  -DLIBXML2_WITH_ZLIB=OFF -DLIBXML2_WITH_PYTHON=OFF -DLIBXML2_WITH_HTTP=OFF \
  -DLIBXML2_WITH_FTP=OFF -DLIBXML2_WITH_PROGRAMS=OFF -DLIBXML2_WITH_TESTS=OFF \
  -DLIBXML2_WITH_LEGACY=OFF -DLIBXML2_WITH_MODULES=OFF >"$folder/xml.log"
cmake --build "$folder/build/xml" -j "$jobs" >>"$folder/xml.log"
cmake --install "$folder/build/xml" >>"$folder/xml.log"

echo "== done: $prefix"
