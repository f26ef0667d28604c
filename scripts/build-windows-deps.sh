#!/usr/bin/env bash
# Builds the libraries the Windows stub and merger link (zstd and libsodium)
# for x86_64-w64-mingw32, static, into PREFIX (lib/ and include/). Debian
# ships them only for Linux, so they are made from Debian's own source
# packages of the release in use (`apt-get source`, which needs a deb-src
# line: scripts/setup.sh adds one). Nothing third-party is kept in the
# repository.
#
# Usage: scripts/build-windows-deps.sh PREFIX
# Cached: when PREFIX already holds both libraries built from the source
# versions apt offers now, nothing is done.
# Each source package's debian/copyright is kept as
# PREFIX/share/doc/{zstd,libsodium}/copyright: the Windows programs contain
# these libraries, and an install carries their licenses from there.
set -euo pipefail

prefix=${1:?usage: build-windows-deps.sh PREFIX}
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
host=x86_64-w64-mingw32
cc=${host}-gcc-posix
ar=${host}-ar
ranlib=${host}-ranlib
jobs=${LOCKVANE_DEPS_JOBS:-2}

command -v "$cc" >/dev/null || { echo "build-windows-deps: $cc not found (g++-mingw-w64-x86-64-posix)" >&2; exit 1; }

# The source versions apt would give, so a newer Debian revision rebuilds.
version_of() { apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -n1; }
zstd_version=$(version_of zstd)
sodium_version=$(version_of libsodium)
if [ -z "$zstd_version" ] || [ -z "$sodium_version" ]; then
  echo "build-windows-deps: apt-get source cannot see zstd and libsodium (no deb-src line? run scripts/setup.sh)" >&2
  exit 1
fi
stamp="$prefix/.built-zstd-${zstd_version}-libsodium-${sodium_version}"
if [ -f "$stamp" ] && [ -f "$prefix/lib/libzstd.a" ] && [ -f "$prefix/lib/libsodium.a" ] &&
   [ -f "$prefix/share/doc/zstd/copyright" ] && [ -f "$prefix/share/doc/libsodium/copyright" ]; then
  exit 0
fi

src="$prefix/src"
rm -rf "$src"
mkdir -p "$src" "$prefix/lib" "$prefix/include"
cd "$src"
# As root apt cannot hand the download to its sandbox user; that is only a note.
apt-get source -q zstd libsodium 2>&1 | grep -v "^W: Download is performed unsandboxed" || true
zstd_dir=$(find . -maxdepth 1 -type d -name 'libzstd-*' -o -maxdepth 1 -type d -name 'zstd-*' | head -n1)
sodium_dir=$(find . -maxdepth 1 -type d -name 'libsodium-*' | head -n1)
[ -n "$zstd_dir" ] && [ -n "$sodium_dir" ] || { echo "build-windows-deps: apt-get source failed" >&2; exit 1; }

# zstd: the library's own Makefile, static only, no threads (the stub
# decompresses on one thread; format 2 compresses on the sending side only).
make -C "$zstd_dir/lib" -j"$jobs" libzstd.a CC="$cc" AR="$ar" RANLIB="$ranlib" \
  CFLAGS="-O2" ZSTD_LEGACY_SUPPORT=0 >/dev/null
cp "$zstd_dir/lib/libzstd.a" "$prefix/lib/"
cp "$zstd_dir/lib/zstd.h" "$zstd_dir/lib/zstd_errors.h" "$zstd_dir/lib/zdict.h" "$prefix/include/"

# libsodium: its configure for the mingw host, static only.
(
  cd "$sodium_dir"
  # Debian's source is upstream's git tree: configure is made here.
  [ -x configure ] || autoreconf -fi >/dev/null 2>&1
  ./configure -q --host="$host" CC="$cc" --prefix="$prefix" --disable-shared --enable-static \
    --disable-dependency-tracking >/dev/null
  make -j"$jobs" >/dev/null
  make install >/dev/null
)

mkdir -p "$prefix/share/doc/zstd" "$prefix/share/doc/libsodium"
cp "$zstd_dir/debian/copyright" "$prefix/share/doc/zstd/copyright"
cp "$sodium_dir/debian/copyright" "$prefix/share/doc/libsodium/copyright"

rm -f "$prefix"/.built-*
touch "$stamp"
rm -rf "$src"
echo "build-windows-deps: zstd $zstd_version and libsodium $sodium_version for $host in $prefix"
