#!/usr/bin/env bash
# `cmake --install` into a fresh prefix puts everything in place: the
# programs, the manual pages, Lockvane's license and the third-party
# licenses, and the relink kit, whose relink.sh gives working programs that
# the front ends accept.
#   check_install.sh BUILD_DIR [relink|no-relink]
# (no-relink for sanitizer builds, whose objects cannot be linked statically)
set -euo pipefail
build=$1
relink=${2:-relink}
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
echo "install tree complete; the relinked programs work"
