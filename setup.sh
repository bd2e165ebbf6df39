#!/bin/sh
# Installs the Debian 12 packages the project needs and builds it.
# Usage: ./setup.sh [build-dir] [extra cmake args...]
set -e
cd "$(dirname "$0")"
PKGS="build-essential cmake ninja-build pkg-config git \
  clang libclang-rt-14-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libprotobuf-dev protobuf-compiler \
  libboost-dev libboost-regex-dev \
  libopencv-dev libhpdf-dev \
  libavcodec-dev libavutil-dev libswscale-dev \
  libgif-dev libssl-dev openssl libdw-dev ncompress strace \
  poppler-utils poppler-data \
  libfreetype-dev fonts-wqy-zenhei libgtk-3-dev xvfb xauth"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "setup.sh: missing packages and no sudo; as root, run:" >&2
      echo "  apt-get update && apt-get install -y --no-install-recommends$missing" >&2
      echo "then run $0 again." >&2
      exit 1
    fi
    SUDO="sudo"
  fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends $missing
fi
BUILD="${1:-build}"
[ $# -gt 0 ] && shift
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$BUILD" -j"$(nproc)"
