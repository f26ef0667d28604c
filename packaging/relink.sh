#!/bin/sh
# Links Unsealer.exe and Joiner.exe again from the object code installed
# beside this script, statically, against the C library, the C++ library,
# libzstd and libsodium of the compiler and system it runs on: so that a
# changed or newer glibc (or libstdc++, zstd, libsodium) can be put into the
# programs Lockvane copies into every archive.
#
#   relink.sh [OUTPUT-DIR]      (default: the current directory)
#
# The kit of another system's programs (lib/lockvane/<system>/relink) is
# the same, for that system's compiler.
#
# CXX names the compiler driver (default @LOCKVANE_RELINK_CXX@, the one
# the programs were built with; on a machine of that system itself its own
# c++); ZSTD_LIB the static zstd library and SODIUM_LIB the static libsodium
# (default the libzstd.a and libsodium.a installed here, the ones the
# programs were linked with). The front ends use the new programs once they
# are copied over the installed ones (or, for the sender's own system,
# registered as ExePath and MergePath in the settings file); being of the
# same version, they pass the front ends' check.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
out=${1:-.}
cxx=${CXX:-@LOCKVANE_RELINK_CXX@}
zstd=${ZSTD_LIB:-$here/libzstd.a}
sodium=${SODIUM_LIB:-$here/libsodium.a}
mkdir -p "$out"

"$cxx" -static -Wl,--gc-sections -s -pthread -o "$out/Unsealer.exe" \
  "$here/Unsealer.main.o" \
  "$here/liblockvane_stub.a" "$here/liblockvane_format.a" "$here/liblockvane_platform.a" \
  "$here/liblockvane_cipher.a" "$sodium" "$zstd"

"$cxx" -static -Wl,--gc-sections -s -pthread -o "$out/Joiner.exe" \
  "$here/Joiner.main.o" \
  "$here/liblockvane_merger.a" "$here/liblockvane_format.a" "$here/liblockvane_platform.a" \
  "$here/liblockvane_cipher.a" "$sodium" "$zstd"

echo "$out/Unsealer.exe"
echo "$out/Joiner.exe"
