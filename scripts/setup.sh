#!/usr/bin/env bash
# Installs every Debian package that the builds, tests and the demo need, and the extra
# packages named as arguments (the fuzzing and benchmark scripts name theirs).
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ca-certificates git
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64
  mingw-w64-tools libz-mingw-w64-dev
  libcurl4-openssl-dev libssl-dev libnghttp2-dev zlib1g-dev
  nlohmann-json3-dev libstb-dev
  googletest libgtest-dev libgmock-dev
  wine wine64 xvfb x11-apps xdotool imagemagick
  python3 openssl nginx-light tinyproxy acl
  zip unzip p7zip-full libarchive-tools
  clang-format
  python3-pil python3-numpy python3-pefile python3-cryptography
  "$@"
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
# The Wine tests run as this ordinary user (scripts/as_player.sh), as a player's account would.
if ! id -u kestrova-player >/dev/null 2>&1; then
  useradd --create-home --shell /bin/bash kestrova-player
fi
# nginx and tinyproxy come with services that the tests start themselves. A service is stopped
# only while its own pid file names a running process: without one, the init script's stop
# ends every process of that program, the servers of a test run under way among them (a
# benchmark started beside a run cut the Wine tests' proxy off).
for svc in nginx:/run/nginx.pid tinyproxy:/run/tinyproxy/tinyproxy.pid; do
  name=${svc%%:*} pidfile=${svc#*:}
  if command -v systemctl >/dev/null 2>&1; then systemctl disable --now "$name" >/dev/null 2>&1 || true; fi
  if [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
    service "$name" stop >/dev/null 2>&1 || true
  fi
done
