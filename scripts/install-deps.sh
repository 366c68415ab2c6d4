#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need on a fresh
# Debian 12 machine: Debian packages with apt-get, npm packages from the lock
# file. Safe to run again: both steps only add what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake pkg-config ninja-build
  libgtest-dev libgmock-dev libbenchmark-dev
  libsimdjson-dev zlib1g-dev libisal-dev libbrotli-dev brotli
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libsodium-dev
  glib-networking libarchive-dev openssl
  xvfb xauth dbus-daemon dbus-x11 libgl1-mesa-dri xdotool openbox wmctrl
  clang libclang-rt-14-dev
  fonts-dejavu-core libfreetype-dev
  poppler-utils mupdf-tools
)

missing=()
# The machine normally brings its own Node.js and npm; Debian's only where none is.
command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm: exactly what package-lock.json pins (PDFium runtime library, page libraries).
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
