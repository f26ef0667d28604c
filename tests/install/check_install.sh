#!/usr/bin/env bash
# `cmake --install` into a fresh prefix puts everything in place: the
# programs, the manual pages, Lockvane's license and the third-party
# licenses, and the relink kit, whose relink.sh gives working programs that
# the front ends accept; and the same for every other system's programs the
# build made (their licenses, and for linux-aarch64 its own relink kit,
# whose stub is relinked and run under QEMU).
#   check_install.sh BUILD_DIR [relink|no-relink] [SYSTEM,SYSTEM...]
# (no-relink for sanitizer builds, whose objects cannot be linked statically;
# the systems are the other ones the build made)
set -euo pipefail
build=$1
relink=${2:-relink}
systems=${3:-}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

doc=$prefix/share/doc/lockvane
for f in bin/lockvane-cli lib/lockvane/Unsealer.exe lib/lockvane/Joiner.exe \
         share/man/man1/lockvane-cli.1 share/man/man1/lockvane-archive.1 \
         share/doc/lockvane/LICENSE share/doc/lockvane/THIRD-PARTY-NOTICES \
         lib/lockvane/relink/relink.sh lib/lockvane/relink/Unsealer.main.o lib/lockvane/relink/Joiner.main.o \
         lib/lockvane/relink/libzstd.a lib/lockvane/relink/libsodium.a; do
  [ -s "$prefix/$f" ] || fail "$f is not installed"
done
for lib in stub merger format platform cipher; do
  [ -s "$prefix/lib/lockvane/relink/liblockvane_$lib.a" ] || fail "liblockvane_$lib.a is not installed"
done
[ -x "$prefix/lib/lockvane/relink/relink.sh" ] || fail "relink.sh is not executable"
grep -q "Apache License" "$doc/LICENSE" || fail "LICENSE is not the Apache license"
# Each third-party text is the real one, not an empty or wrong file.
grep -qi "zstd\|Zstandard" "$doc/third-party/zstd.copyright" || fail "zstd.copyright"
grep -q "BSD" "$doc/third-party/zstd.copyright" || fail "zstd.copyright names no BSD license"
grep -qi "sodium" "$doc/third-party/libsodium.copyright" || fail "libsodium.copyright"
grep -q "ISC" "$doc/third-party/libsodium.copyright" || fail "libsodium.copyright names no ISC license"
grep -qi "GNU C Library\|glibc" "$doc/third-party/glibc.copyright" || fail "glibc.copyright"
grep -q "GCC RUNTIME LIBRARY EXCEPTION" "$doc/third-party/libstdc++.copyright" || fail "libstdc++.copyright"
grep -q "GNU LESSER GENERAL PUBLIC LICENSE" "$doc/third-party/LGPL-2.1" || fail "LGPL-2.1"
grep -q "Version 2.1" "$doc/third-party/LGPL-2.1" || fail "LGPL-2.1 version"
grep -q "Version 3" "$doc/third-party/GPL-3" || fail "GPL-3 version"

# Every other system's programs, their licenses and (for the Linux ones,
# which contain the GNU C library) their relink kit.
third=$doc/third-party
for system in ${systems//,/ }; do
  for p in Unsealer.exe Joiner.exe; do
    [ -s "$prefix/lib/lockvane/$system/$p" ] || fail "$system's $p is not installed"
  done
  grep -q "$system" "$doc/THIRD-PARTY-NOTICES" || fail "THIRD-PARTY-NOTICES does not cover $system"
  case $system in
    linux-aarch64)
      grep -q "BSD" "$third/$system/zstd.copyright" || fail "$system: zstd.copyright"
      grep -q "ISC" "$third/$system/libsodium.copyright" || fail "$system: libsodium.copyright"
      grep -q "GNU C Library" "$third/$system/glibc.copyright" || fail "$system: glibc.copyright"
      grep -q "Lesser General Public" "$third/$system/glibc.copyright" || fail "$system: glibc.copyright's LGPL"
      grep -q "GCC RUNTIME LIBRARY EXCEPTION" "$third/$system/libstdc++.copyright" || fail "$system: libstdc++.copyright"
      kit=$prefix/lib/lockvane/$system/relink
      for f in relink.sh Unsealer.main.o Joiner.main.o libzstd.a libsodium.a liblockvane_stub.a liblockvane_merger.a \
               liblockvane_format.a liblockvane_platform.a liblockvane_cipher.a; do
        [ -s "$kit/$f" ] || fail "$system's relink kit has no $f"
      done
      [ -x "$kit/relink.sh" ] || fail "$system's relink.sh is not executable"
      # The kit's objects are that system's, not this one's.
      if command -v readelf >/dev/null; then
        readelf -h "$kit/Unsealer.main.o" | grep -q "AArch64" || fail "$system's Unsealer.main.o is not AArch64 code"
      fi
      ;;
    windows-x86_64)
      # The mingw-w64 runtime (start-up code, winpthreads) and GCC's
      # libraries as built for Windows, and zstd and libsodium as built
      # from Debian's sources. No LGPL code: notices only, no relink kit.
      grep -q "ZPL-2.1" "$third/$system/mingw-w64.copyright" || fail "$system: mingw-w64.copyright"
      grep -q "winpthreads" "$third/$system/mingw-w64.copyright" || fail "$system: mingw-w64.copyright names no winpthreads"
      grep -q "GCC RUNTIME LIBRARY EXCEPTION" "$third/$system/libstdc++.copyright" || fail "$system: libstdc++.copyright"
      grep -q "Zstd" "$third/$system/zstd.copyright" && grep -q "BSD" "$third/$system/zstd.copyright" \
        || fail "$system: zstd.copyright"
      grep -q "ISC" "$third/$system/libsodium.copyright" || fail "$system: libsodium.copyright"
      [ ! -e "$prefix/lib/lockvane/$system/relink" ] || fail "$system has a relink kit it does not need"
      ;;
  esac
done

if [ "$relink" = no-relink ]; then
  echo "install tree complete (not relinked: sanitizer build)"
  exit 0
fi

# The relink kit links both programs again, and they work.
work=$prefix/relinked
"$prefix/lib/lockvane/relink/relink.sh" "$work" >/dev/null
for p in Unsealer.exe Joiner.exe; do
  [ -x "$work/$p" ] || fail "relink.sh made no $p"
  "$work/$p" --version | grep -q "(Lockvane)" || fail "the relinked $p does not run"
  # Static, as the ones the build made.
  if command -v readelf >/dev/null; then
    ! readelf -l "$work/$p" | grep -q "Requesting program interpreter" || fail "the relinked $p is not static"
  fi
done
# A relinked stub seals and unseals like the installed one, and the
# installed lockvane-cli accepts it as its stub (its marker came along).
mkdir -p "$prefix/in" "$prefix/out"
echo "relinked" >"$prefix/in/a.txt"
printf '[software\\Tessaly\\Lockvane]\n"ExePath"="%s"\n"MergePath"="%s"\n' "$work/Unsealer.exe" "$work/Joiner.exe" \
  >"$prefix/registry"
err=$(LOCKVANE_REGISTRY=$prefix/registry LOCKVANE_PASSPHRASE=relinked-pass \
  "$prefix/bin/lockvane-cli" encrypt -o "$prefix/out/a.exe" "$prefix/in/a.txt" 2>&1 >/dev/null) \
  || fail "sealing with the relinked stub: $err"
case $err in *"is not used"*) fail "the relinked stub was not accepted: $err" ;; esac
(cd "$prefix/out" && LOCKVANE_PASSPHRASE=relinked-pass ./a.exe -C back >/dev/null) || fail "the archive did not unseal"
cmp -s "$prefix/in/a.txt" "$prefix/out/back/a.txt" || fail "the unsealed file differs"

# The aarch64 kit links that system's programs again with its cross
# compiler; the relinked stub, put in place of the installed one, is sealed
# into an archive for an aarch64 recipient and unseals it under QEMU.
case ",$systems," in
  *,linux-aarch64,*)
    if ! command -v aarch64-linux-gnu-g++ >/dev/null || ! command -v qemu-aarch64-static >/dev/null; then
      echo "install tree complete; the relinked programs work (the aarch64 kit not relinked: no cross compiler or QEMU)"
      exit 0
    fi
    arm=$prefix/relinked-aarch64
    "$prefix/lib/lockvane/linux-aarch64/relink/relink.sh" "$arm" >/dev/null
    for p in Unsealer.exe Joiner.exe; do
      [ -x "$arm/$p" ] || fail "the aarch64 relink.sh made no $p"
      readelf -h "$arm/$p" | grep -q "AArch64" || fail "the relinked aarch64 $p is not AArch64 code"
      ! readelf -l "$arm/$p" | grep -q "Requesting program interpreter" || fail "the relinked aarch64 $p is not static"
      qemu-aarch64-static "$arm/$p" --version | grep -q "(Lockvane)" || fail "the relinked aarch64 $p does not run"
      cp "$arm/$p" "$prefix/lib/lockvane/linux-aarch64/$p"
    done
    printf '[software\\Tessaly\\Lockvane]\n"ExePath"="%s"\n"MergePath"="%s"\n' \
      "$prefix/lib/lockvane/Unsealer.exe" "$prefix/lib/lockvane/Joiner.exe" >"$prefix/registry"
    err=$(LOCKVANE_REGISTRY=$prefix/registry LOCKVANE_PASSPHRASE=relinked-pass \
      "$prefix/bin/lockvane-cli" encrypt --recipient linux-aarch64 -o "$prefix/out/arm.exe" "$prefix/in/a.txt" \
      2>&1 >/dev/null) || fail "sealing for linux-aarch64 with the relinked stub: $err"
    cmp -s -n "$(stat -c %s "$arm/Unsealer.exe")" "$arm/Unsealer.exe" "$prefix/out/arm.exe" \
      || fail "the aarch64 archive does not carry the relinked stub"
    (cd "$prefix/out" && LOCKVANE_PASSPHRASE=relinked-pass qemu-aarch64-static ./arm.exe -C back-arm >/dev/null) \
      || fail "the archive with the relinked aarch64 stub did not unseal under QEMU"
    cmp -s "$prefix/in/a.txt" "$prefix/out/back-arm/a.txt" || fail "the file unsealed under QEMU differs"
    echo "install tree complete; the relinked programs work (and the aarch64 ones under QEMU)"
    exit 0
    ;;
esac
echo "install tree complete; the relinked programs work"
