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
  # Recipients on other systems: the Windows stub and merger (mingw-w64, run
  # under Wine in the tests), the aarch64 ones (run under QEMU), their
  # libraries for arm64, and dpkg-dev for `apt-get source` of the libraries
  # the Windows build makes for itself (autotools: libsodium's source comes
  # without its configure script).
  g++-mingw-w64-x86-64-posix wine wine64 qemu-user-static
  g++-aarch64-linux-gnu libzstd-dev:arm64 libsodium-dev:arm64 dpkg-dev autoconf automake libtool
)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
need_update=0

# arm64 packages beside the native ones (multiarch) for the aarch64 stub.
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
  need_update=1
fi

# Source packages from the same mirror and release as the binary ones, so
# scripts/build-windows-deps.sh can `apt-get source` zstd and libsodium.
src_list=/etc/apt/sources.list.d/lockvane-deb-src.list
if ! grep -rqsE '^[[:space:]]*(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list 2>/dev/null |
             grep -v '^[[:space:]]*#' | grep -oE 'https?://[^ ]*/debian/?( |$)' | head -n1 | tr -d ' ' || true)
  mirror=${mirror:-http://deb.debian.org/debian}
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  echo "deb-src ${mirror%/} ${codename} main" | $sudo tee "$src_list" >/dev/null
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})) || ((need_update)); then
  $sudo apt-get update
fi
if ((${#missing[@]})); then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
