#!/usr/bin/env bash
# The quick start: installs what the build needs, builds all four programs,
# encrypts a sample folder with lockvane-cli, lets the archive itself give
# the files back, and shows that they came back unchanged.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"

demo=$(mktemp -d "${TMPDIR:-/tmp}/lockvane-demo.XXXXXX")
trap 'rm -rf "$demo"' EXIT
export LOCKVANE_REGISTRY="$demo/registry"   # leave the user's settings alone
export LOCKVANE_PASSPHRASE="demo passphrase"

mkdir -p "$demo/Sample/Letters" "$demo/Sample/Pictures" "$demo/out" "$demo/unsealed"
printf 'Dear reader,\nthis file was sealed by Lockvane.\n' > "$demo/Sample/Letters/hello.txt"
seq 1 20000 > "$demo/Sample/Letters/numbers.txt"
head -c 300000 /dev/urandom > "$demo/Sample/Pictures/noise.raw"
: > "$demo/Sample/empty file"

echo "== Encrypting $demo/Sample"
build/bin/lockvane-cli encrypt -d "$demo/out" "$demo/Sample"
ls -l "$demo/out"

echo "== What the archive holds (no passphrase needed to list)"
"$demo/out/EncryptionArchive.exe" --list

echo "== Unsealing with the archive itself"
"$demo/out/EncryptionArchive.exe" -C "$demo/unsealed"

if diff -r "$demo/Sample" "$demo/unsealed/Sample"; then
  echo "== Every file came back unchanged."
else
  echo "== The unsealed files differ!" >&2
  exit 1
fi
