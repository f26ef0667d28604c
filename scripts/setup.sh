#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks use.
# Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config make
  libgtest-dev libgmock-dev libbenchmark-dev
  libzstd-dev zstd libsodium-dev age libcurl4-openssl-dev libcli11-dev libssl-dev
  qt6-base-dev qt6-base-dev-tools libqt6svg6 fonts-dejavu-core
  python3 python3-pyftpdlib python3-openssl openssl
  clang libclang-rt-14-dev
  xvfb xauth openbox xdotool x11-utils p7zip-full gnupg
  time linux-perf valgrind
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
